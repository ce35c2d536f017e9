// Connection URLs: what libpq reads in them, and keeping their passwords
// out of every message.

#include "connection_url.hpp"

#include <libpq-fe.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix::feed {

namespace {

using Kind = FeedError::Kind;

// Options as PQconninfoParse gives them; the password's text is wiped
// before the array is freed.
struct ConninfoDeleter {
    void operator()(PQconninfoOption* options) const noexcept {
        for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
            if (o->val != nullptr && std::strcmp(o->keyword, "password") == 0) {
                sodium_memzero(o->val, std::strlen(o->val));
            }
        }
        PQconninfoFree(options);
    }
};
using ConninfoPtr = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;

// What in `url` could be a password, found without libpq (for when libpq
// cannot read the URL and quotes it back): the user information of a URI
// after its colon, and the value of a conninfo "password" keyword.
std::vector<std::string> password_candidates(std::string_view url) {
    std::vector<std::string> out;
    for (std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (url.starts_with(scheme)) {
            const std::string_view rest = url.substr(scheme.size());
            const auto at = rest.rfind('@', rest.find_first_of("/?"));
            if (at != std::string_view::npos) {
                const std::string_view userinfo = rest.substr(0, at);
                const auto colon = userinfo.find(':');
                if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
                    out.emplace_back(userinfo.substr(colon + 1));
                }
            }
        }
    }
    for (std::size_t at = url.find("password"); at != std::string_view::npos; at = url.find("password", at + 1)) {
        std::size_t i = at + 8;
        while (i < url.size() && (url[i] == ' ' || url[i] == '\t')) ++i;
        if (i >= url.size() || url[i] != '=') continue;
        ++i;
        while (i < url.size() && (url[i] == ' ' || url[i] == '\t')) ++i;
        std::size_t end = i;
        if (i < url.size() && url[i] == '\'') {
            end = url.find('\'', i + 1);
            if (end == std::string_view::npos) end = url.size();
            ++i;
        } else {
            while (end < url.size() && url[end] != ' ' && url[end] != '\t' && url[end] != '&') ++end;
        }
        if (end > i) out.emplace_back(url.substr(i, end - i));
    }
    return out;
}

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) text = without_secret(std::move(text), s);
    return text;
}

// The parsed options of `url`, or libpq's reason (without any password).
FeedResult<ConninfoPtr> parse_url(std::string_view url) {
    std::string copy(url);
    char* error = nullptr;
    ConninfoPtr options(PQconninfoParse(copy.c_str(), &error));
    sodium_memzero(copy.data(), copy.size());
    if (!options) {
        std::string reason = error != nullptr ? trimmed(error) : "out of memory";
        if (error != nullptr) PQfreemem(error);
        auto candidates = password_candidates(url);
        reason = without_secrets(std::move(reason), candidates);
        for (auto& c : candidates) sodium_memzero(c.data(), c.size());
        return feed_fail(Kind::InvalidArgument, "the connection URL cannot be read: " + reason);
    }
    return options;
}

const char* option_value(const PQconninfoOption* options, const char* keyword) {
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, keyword) == 0) return o->val;
    }
    return nullptr;
}

}  // namespace

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    std::string out(text.substr(first, last - first + 1));
    // libpq's messages may span lines ("DETAIL:", "HINT:"): one line each.
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// Every occurrence of `secret` in `text` replaced, so that no message can
// carry a password, even one libpq quoted back from its input.
std::string without_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
        at += 3;
    }
    return text;
}

FeedResult<std::string> url_password(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) {
        return feed_fail(Kind::InvalidArgument, "the connection URL holds a NUL character");
    }
    auto options = parse_url(url);
    if (!options) return std::unexpected(options.error());
    const char* password = option_value(options->get(), "password");
    return std::string(password != nullptr ? password : "");
}

FeedResult<void> check_connection_url(std::string_view url) {
    auto password = url_password(url);
    if (!password) return std::unexpected(password.error());
    const bool has_password = !password->empty();
    sodium_memzero(password->data(), password->size());
    if (has_password) {
        return feed_fail(Kind::InvalidArgument,
                         "the connection URL holds a password; put it in ~/.pgpass (or PGPASSFILE) or a service file "
                         "instead");
    }
    return {};
}

}  // namespace quorix::feed
