// Connection URLs: what libpq reads in them, and keeping their secrets
// out of the store and out of every message.

#include "connection_url.hpp"

#include <libpq-fe.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix::feed {

namespace {

using Kind = FeedError::Kind;

// The secret keywords libpq documents; a libpq that knows others marks them
// with the display character "*".
constexpr const char* kDocumentedSecrets[] = {"password", "sslpassword", "oauth_client_secret"};

// A secret by libpq's documentation or by its own mark.
bool marked_secret(const PQconninfoOption& option) {
    if (option.dispchar != nullptr && std::strchr(option.dispchar, '*') != nullptr) return true;
    return std::any_of(std::begin(kDocumentedSecrets), std::end(kDocumentedSecrets),
                       [&](const char* k) { return std::strcmp(k, option.keyword) == 0; });
}

// Options as PQconninfoParse and PQconndefaults give them; the text of
// every secret is wiped before the array is freed.
struct ConninfoDeleter {
    void operator()(PQconninfoOption* options) const noexcept {
        for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
            if (o->val != nullptr && marked_secret(*o)) sodium_memzero(o->val, std::strlen(o->val));
        }
        PQconninfoFree(options);
    }
};
using ConninfoPtr = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;

// The value given to `keyword` at `at` in a conninfo string or a URI's
// query ("keyword = value", "keyword='quoted value'", "?keyword=value&"),
// or nothing when no "=" follows it there.
std::optional<std::string> value_after(std::string_view url, std::size_t at, std::string_view keyword) {
    std::size_t i = at + keyword.size();
    while (i < url.size() && (url[i] == ' ' || url[i] == '\t')) ++i;
    if (i >= url.size() || url[i] != '=') return std::nullopt;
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
    if (end <= i) return std::nullopt;
    return std::string(url.substr(i, end - i));
}

// What in `url` could be a secret, found without libpq (for when libpq
// cannot read the URL and quotes it back): the user information of a URI
// after its colon, and the value of every secret keyword.
std::vector<std::string> secret_candidates(std::string_view url) {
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
    for (const auto& keyword : secret_keywords()) {
        for (std::size_t at = url.find(keyword); at != std::string_view::npos; at = url.find(keyword, at + 1)) {
            if (auto value = value_after(url, at, keyword)) out.push_back(std::move(*value));
        }
    }
    return out;
}

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) text = without_secret(std::move(text), s);
    return text;
}

// The parsed options of `url`, or libpq's reason (without any secret).
FeedResult<ConninfoPtr> parse_url(std::string_view url) {
    std::string copy(url);
    char* error = nullptr;
    ConninfoPtr options(PQconninfoParse(copy.c_str(), &error));
    sodium_memzero(copy.data(), copy.size());
    if (!options) {
        std::string reason = error != nullptr ? trimmed(error) : "out of memory";
        if (error != nullptr) PQfreemem(error);
        auto candidates = secret_candidates(url);
        reason = without_secrets(std::move(reason), candidates);
        for (auto& c : candidates) sodium_memzero(c.data(), c.size());
        return feed_fail(Kind::InvalidArgument, "the connection URL cannot be read: " + reason);
    }
    return options;
}

}  // namespace

const std::vector<std::string>& secret_keywords() {
    static const std::vector<std::string> keywords = [] {
        std::vector<std::string> out(std::begin(kDocumentedSecrets), std::end(kDocumentedSecrets));
        // The defaults carry what the environment sets (PGPASSWORD): the
        // deleter wipes them.
        const ConninfoPtr defaults(PQconndefaults());
        for (const PQconninfoOption* o = defaults.get(); o != nullptr && o->keyword != nullptr; ++o) {
            if (o->dispchar != nullptr && std::strchr(o->dispchar, '*') != nullptr &&
                std::find(out.begin(), out.end(), o->keyword) == out.end()) {
                out.emplace_back(o->keyword);
            }
        }
        return out;
    }();
    return keywords;
}

UrlSecrets::~UrlSecrets() {
    for (auto& v : values_) sodium_memzero(v.data(), v.size());
}

void UrlSecrets::add(std::string keyword, std::string value) {
    keywords_.push_back(std::move(keyword));
    values_.push_back(std::move(value));
}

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
// carry a secret, even one libpq quoted back from its input.
std::string without_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
        at += 3;
    }
    return text;
}

FeedResult<UrlSecrets> url_secrets(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) {
        return feed_fail(Kind::InvalidArgument, "the connection URL holds a NUL character");
    }
    auto options = parse_url(url);
    if (!options) return std::unexpected(options.error());
    UrlSecrets secrets;
    for (const PQconninfoOption* o = options->get(); o != nullptr && o->keyword != nullptr; ++o) {
        if (o->val != nullptr && o->val[0] != '\0' && marked_secret(*o)) secrets.add(o->keyword, o->val);
    }
    return secrets;
}

FeedResult<void> check_connection_url(std::string_view url) {
    auto secrets = url_secrets(url);
    if (!secrets) return std::unexpected(secrets.error());
    if (secrets->empty()) return {};
    const auto& keywords = secrets->keywords();
    if (std::find(keywords.begin(), keywords.end(), "password") != keywords.end()) {
        return feed_fail(Kind::InvalidArgument,
                         "the connection URL holds a password; put it in ~/.pgpass (or PGPASSFILE) or a service file "
                         "instead");
    }
    return feed_fail(Kind::InvalidArgument, "the connection URL holds a secret (" + keywords.front() +
                                                "), which a store never records; put it in a service file "
                                                "(service=NAME in the URL) instead");
}

}  // namespace quorix::feed
