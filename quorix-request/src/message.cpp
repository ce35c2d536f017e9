#include "quorix/request/message.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quorix::request {

namespace {

bool is_token_char(char c) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte
// (a "%" not followed by two hexadecimal digits stays as it is).
std::string form_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Percent-encodes every byte but ASCII letters, digits and "*-._", as
// RFC 9421 asks for query parameter names and values.
std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        }
    }
    return out;
}

RequestResult<std::string> query_param(const TargetUri& target, std::string_view wanted) {
    std::optional<std::string> found;
    std::string_view rest = target.query;
    while (target.has_query) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        const std::string name = percent_encoded(form_decoded(pair.substr(0, eq)));
        if (name == wanted) {
            if (found) {
                return fail("the query parameter " + quoted_text(wanted) + " appears more than once");
            }
            found = percent_encoded(form_decoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(amp + 1);
    }
    if (!found) {
        return fail("the covered query parameter " + quoted_text(wanted) + " is absent");
    }
    return *found;
}

RequestResult<std::string> component_value(const HttpRequest& request, const TargetUri& target,
                                           const sf::Item& component) {
    if (component.value.kind != sf::BareItem::Kind::String) {
        return fail("a covered component is not a string");
    }
    const std::string& name = component.value.text;
    const bool query_param_component = name == "@query-param";
    for (const auto& [key, value] : component.parameters) {
        if (!(query_param_component && key == "name")) {
            return fail("the covered component " + quoted_text(name) + " has the parameter " + quoted_text(key) +
                        ", which is not supported");
        }
    }
    if (name.empty() || name.front() != '@') {
        if (name != lowered(name)) {
            return fail("the covered field name " + quoted_text(name) + " is not lower case");
        }
        return field_value(request, name);
    }
    if (name == "@method") return request.method;
    if (name == "@target-uri") return request.target_uri;
    if (name == "@authority") return target.authority;
    if (name == "@scheme") return target.scheme;
    if (name == "@path") return target.path;
    if (name == "@query") return "?" + target.query;
    if (name == "@request-target") return target.has_query ? target.path + "?" + target.query : target.path;
    if (query_param_component) {
        const sf::BareItem* wanted = sf::find(component.parameters, "name");
        if (wanted == nullptr || wanted->kind != sf::BareItem::Kind::String) {
            return fail("the covered component \"@query-param\" names no parameter");
        }
        return query_param(target, wanted->text);
    }
    return fail("the covered component " + quoted_text(name) + " is not supported");
}

bool is_control(unsigned char u) { return (u < 0x20 && u != '\t') || u == 0x7f; }

// Whether text holds a control character other than a tab, eight bytes at
// a time: the grant field is a few kilobytes in every request. A word with
// a byte below 0x20 or a DEL in it is looked at byte by byte (a tab is one
// such byte, and allowed).
bool holds_control_character(std::string_view text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
        const std::uint64_t del = word ^ (kOnes * 0x7f);
        const std::uint64_t has_del = (del - kOnes) & ~del & kHighs;
        if ((below_space | has_del) != 0) {
            for (std::size_t j = i; j < i + 8; ++j) {
                if (is_control(static_cast<unsigned char>(text[j]))) return true;
            }
        }
    }
    for (; i < text.size(); ++i) {
        if (is_control(static_cast<unsigned char>(text[i]))) return true;
    }
    return false;
}

}  // namespace

RequestResult<void> check_request_shape(const HttpRequest& request) {
    if (request.method.size() > kMaxMethodLength || !is_token(request.method)) {
        return fail("the method " + quoted_text(request.method) + " is not a token of at most " +
                    std::to_string(kMaxMethodLength) + " characters");
    }
    if (request.target_uri.size() > kMaxTargetUriLength) {
        return fail("the target URI is longer than " + std::to_string(kMaxTargetUriLength) + " bytes");
    }
    if (request.fields.size() > kMaxFields) {
        return fail("the request has more than " + std::to_string(kMaxFields) + " header fields");
    }
    std::size_t total = 0;
    for (const auto& field : request.fields) {
        if (field.name.size() > kMaxFieldNameLength || !is_token(field.name)) {
            return fail("the header field name " + quoted_text(field.name) + " is not a token of at most " +
                        std::to_string(kMaxFieldNameLength) + " characters");
        }
        if (field.value.size() > kMaxFieldValueLength) {
            return fail("the header field " + quoted_text(field.name) + " is longer than " +
                        std::to_string(kMaxFieldValueLength) + " bytes");
        }
        if (holds_control_character(field.value)) {
            return fail("the header field " + quoted_text(field.name) + " holds a control character");
        }
        total += field.name.size() + field.value.size();
    }
    if (total > kMaxFieldsLength) {
        return fail("the header fields are longer than " + std::to_string(kMaxFieldsLength) + " bytes together");
    }
    return {};
}

RequestResult<TargetUri> parse_target_uri(std::string_view text) {
    if (text.size() > kMaxTargetUriLength) {
        return fail("the target URI is longer than " + std::to_string(kMaxTargetUriLength) + " bytes");
    }
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) {
            return fail("the target URI holds a character that a URI cannot hold");
        }
    }
    TargetUri out;
    const std::size_t colon = text.find("://");
    if (colon == std::string_view::npos) {
        return fail("the target URI " + quoted_text(text) + " is not absolute");
    }
    out.scheme = lowered(text.substr(0, colon));
    if (out.scheme != "http" && out.scheme != "https") {
        return fail("the target URI " + quoted_text(text) + " is neither http nor https");
    }
    std::string_view rest = text.substr(colon + 3);
    if (rest.find('#') != std::string_view::npos) {
        return fail("the target URI " + quoted_text(text) + " has a fragment");
    }
    const std::size_t authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) {
        return fail("the target URI " + quoted_text(text) + " carries user information");
    }
    std::string_view host = authority;
    std::string_view port;
    const std::size_t host_end = authority.starts_with('[') ? authority.find(']') : 0;
    if (host_end == std::string_view::npos) {
        return fail("the target URI " + quoted_text(text) + " has an unclosed IPv6 host");
    }
    const std::size_t port_colon = authority.find(':', host_end);
    if (port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
        unsigned number = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) {
            return fail("the target URI " + quoted_text(text) + " has a port that is not a number");
        }
        if ((out.scheme == "http" && number == 80) || (out.scheme == "https" && number == 443)) {
            port = {};
        }
    }
    if (host.empty()) {
        return fail("the target URI " + quoted_text(text) + " has no host");
    }
    out.authority = lowered(host);
    if (!port.empty()) {
        out.authority += ':';
        out.authority += port;
    }
    const std::size_t question = rest.find('?');
    out.path = std::string(rest.substr(0, question));
    if (out.path.empty()) {
        out.path = "/";
    }
    if (question != std::string_view::npos) {
        out.has_query = true;
        out.query = std::string(rest.substr(question + 1));
    }
    return out;
}

RequestResult<std::string> field_value(const HttpRequest& request, std::string_view name) {
    std::string out;
    bool found = false;
    for (const auto& field : request.fields) {
        if (!equal_ignoring_case(field.name, name)) {
            continue;
        }
        if (found) {
            out += ", ";
        }
        out += trimmed(field.value);
        found = true;
    }
    if (!found) {
        return fail("the covered header field " + quoted_text(name) + " is absent");
    }
    return out;
}

RequestResult<std::string> signature_base(const HttpRequest& request, const TargetUri& target,
                                          const sf::InnerList& signature_params) {
    std::string base;
    const auto& covered = signature_params.items;
    for (std::size_t i = 0; i < covered.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (covered[j] == covered[i]) {
                return fail("the component " + quoted_text(sf::serialize_item(covered[i])) + " is covered twice");
            }
        }
        auto value = component_value(request, target, covered[i]);
        if (!value) {
            return std::unexpected(value.error());
        }
        base += sf::serialize_item(covered[i]);
        base += ": ";
        base += *value;
        base += '\n';
    }
    base += "\"@signature-params\": ";
    base += sf::serialize_inner_list(signature_params);
    return base;
}

}  // namespace quorix::request
