#include "quorix/request/structured_fields.hpp"

#include <algorithm>
#include <span>

#include "quorix/identity/codec.hpp"

namespace quorix::request {

std::string quoted_text(std::string_view text, std::size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    const std::size_t shown = std::min(text.size(), limit);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    out += '"';
    if (shown < text.size()) {
        out += "...";
    }
    return out;
}

}  // namespace quorix::request

namespace quorix::request::sf {

namespace {

bool is_lcalpha(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_lcalpha(c) || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110 tchar.
bool is_tchar(char c) {
    if (is_alpha(c) || is_digit(c)) {
        return true;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    RequestResult<Dictionary> dictionary() {
        Dictionary out;
        skip_sp();
        if (at_end()) {
            return out;
        }
        while (true) {
            auto key = parse_key();
            if (!key) {
                return std::unexpected(key.error());
            }
            if (find(out, *key) != nullptr) {
                return error("duplicate member " + quoted_text(*key));
            }
            if (out.size() == kMaxMembers) {
                return error("more than " + std::to_string(kMaxMembers) + " members");
            }
            Member member;
            member.key = std::move(*key);
            if (peek() == '=') {
                ++pos_;
                if (peek() == '(') {
                    auto list = parse_inner_list();
                    if (!list) {
                        return std::unexpected(list.error());
                    }
                    member.is_inner_list = true;
                    member.list = std::move(*list);
                } else {
                    auto item = parse_item();
                    if (!item) {
                        return std::unexpected(item.error());
                    }
                    member.item = std::move(*item);
                }
            } else {
                auto parameters = parse_parameters();
                if (!parameters) {
                    return std::unexpected(parameters.error());
                }
                member.item.parameters = std::move(*parameters);
            }
            out.push_back(std::move(member));
            skip_ows();
            if (at_end()) {
                return out;
            }
            if (peek() != ',') {
                return error("expected \",\" after a member");
            }
            ++pos_;
            skip_ows();
            if (at_end()) {
                return error("a \",\" ends the field");
            }
        }
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    void skip_sp() {
        while (peek() == ' ') ++pos_;
    }
    void skip_ows() {
        while (peek() == ' ' || peek() == '\t') ++pos_;
    }

    std::unexpected<RequestError> error(const std::string& what) const {
        return fail("malformed structured field at byte " + std::to_string(pos_) + ": " + what);
    }

    RequestResult<std::string> parse_key() {
        if (!is_lcalpha(peek()) && peek() != '*') {
            return error("expected a key");
        }
        const std::size_t start = pos_;
        while (!at_end()) {
            const char c = peek();
            if (!is_lcalpha(c) && !is_digit(c) && c != '_' && c != '-' && c != '.' && c != '*') {
                break;
            }
            ++pos_;
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    RequestResult<InnerList> parse_inner_list() {
        ++pos_;  // "("
        InnerList list;
        while (!at_end()) {
            skip_sp();
            if (peek() == ')') {
                ++pos_;
                auto parameters = parse_parameters();
                if (!parameters) {
                    return std::unexpected(parameters.error());
                }
                list.parameters = std::move(*parameters);
                return list;
            }
            if (list.items.size() == kMaxInnerItems) {
                return error("more than " + std::to_string(kMaxInnerItems) + " items in an inner list");
            }
            auto item = parse_item();
            if (!item) {
                return std::unexpected(item.error());
            }
            list.items.push_back(std::move(*item));
            if (peek() != ' ' && peek() != ')') {
                return error("expected \" \" or \")\" in an inner list");
            }
        }
        return error("an inner list is not closed");
    }

    RequestResult<Item> parse_item() {
        auto value = parse_bare_item();
        if (!value) {
            return std::unexpected(value.error());
        }
        auto parameters = parse_parameters();
        if (!parameters) {
            return std::unexpected(parameters.error());
        }
        return Item{std::move(*value), std::move(*parameters)};
    }

    RequestResult<Parameters> parse_parameters() {
        Parameters out;
        while (peek() == ';') {
            ++pos_;
            skip_sp();
            auto key = parse_key();
            if (!key) {
                return std::unexpected(key.error());
            }
            if (find(out, *key) != nullptr) {
                return error("duplicate parameter " + quoted_text(*key));
            }
            if (out.size() == kMaxParameters) {
                return error("more than " + std::to_string(kMaxParameters) + " parameters");
            }
            BareItem value;
            if (peek() == '=') {
                ++pos_;
                auto bare = parse_bare_item();
                if (!bare) {
                    return std::unexpected(bare.error());
                }
                value = std::move(*bare);
            }
            out.emplace_back(std::move(*key), std::move(value));
        }
        return out;
    }

    RequestResult<BareItem> parse_bare_item() {
        const char c = peek();
        if (c == '-' || is_digit(c)) {
            return parse_integer();
        }
        if (c == '"') {
            return parse_string();
        }
        if (is_alpha(c) || c == '*') {
            return parse_token();
        }
        if (c == ':') {
            return parse_byte_sequence();
        }
        if (c == '?') {
            return parse_boolean();
        }
        return error("expected an item");
    }

    RequestResult<BareItem> parse_integer() {
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        if (!is_digit(peek())) {
            return error("expected a digit");
        }
        std::int64_t value = 0;
        std::size_t digits = 0;
        while (is_digit(peek())) {
            if (++digits > 15) {
                return error("an integer has more than 15 digits");
            }
            value = value * 10 + (peek() - '0');
            ++pos_;
        }
        if (peek() == '.') {
            return error("decimals are not accepted");
        }
        return BareItem::of_integer(negative ? -value : value);
    }

    RequestResult<BareItem> parse_string() {
        ++pos_;  // opening quote
        std::string out;
        while (!at_end()) {
            const char c = text_[pos_++];
            if (c == '\\') {
                if (at_end()) {
                    return error("a string ends in an escape");
                }
                const char next = text_[pos_++];
                if (next != '"' && next != '\\') {
                    return error("a string escapes a character other than \" or \\");
                }
                out += next;
            } else if (c == '"') {
                return BareItem::of_string(std::move(out));
            } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
                --pos_;
                return error("a string holds a character outside printable ASCII");
            } else {
                out += c;
            }
        }
        return error("a string is not closed");
    }

    RequestResult<BareItem> parse_token() {
        const std::size_t start = pos_;
        ++pos_;
        while (!at_end() && (is_tchar(peek()) || peek() == ':' || peek() == '/')) {
            ++pos_;
        }
        return BareItem::of_token(std::string(text_.substr(start, pos_ - start)));
    }

    RequestResult<BareItem> parse_byte_sequence() {
        ++pos_;  // opening ":"
        const std::size_t start = pos_;
        while (!at_end() && peek() != ':') {
            const char c = peek();
            if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '/' && c != '=') {
                return error("a byte sequence holds a character outside base64");
            }
            ++pos_;
        }
        if (at_end()) {
            return error("a byte sequence is not closed");
        }
        const std::string_view encoded = text_.substr(start, pos_ - start);
        ++pos_;  // closing ":"
        auto decoded = identity::codec::base64_decode(encoded);
        if (!decoded) {
            return fail("malformed structured field at byte " + std::to_string(start) +
                        ": a byte sequence is not canonical base64");
        }
        BareItem out;
        out.kind = BareItem::Kind::ByteSequence;
        out.text.assign(decoded->begin(), decoded->end());
        return out;
    }

    RequestResult<BareItem> parse_boolean() {
        ++pos_;  // "?"
        const char c = peek();
        if (c != '0' && c != '1') {
            return error("a boolean is neither ?0 nor ?1");
        }
        ++pos_;
        BareItem out;
        out.kind = BareItem::Kind::Boolean;
        out.boolean = c == '1';
        return out;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

BareItem BareItem::of_integer(std::int64_t value) {
    BareItem out;
    out.kind = Kind::Integer;
    out.integer = value;
    return out;
}

BareItem BareItem::of_string(std::string value) {
    BareItem out;
    out.kind = Kind::String;
    out.text = std::move(value);
    return out;
}

BareItem BareItem::of_token(std::string value) {
    BareItem out;
    out.kind = Kind::Token;
    out.text = std::move(value);
    return out;
}

RequestResult<Dictionary> parse_dictionary(std::string_view text) {
    if (text.size() > kMaxFieldLength) {
        return fail("a structured field of " + std::to_string(text.size()) + " bytes is longer than " +
                    std::to_string(kMaxFieldLength));
    }
    // Leading and trailing spaces belong to no member.
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return Parser(text).dictionary();
}

const Member* find(const Dictionary& dictionary, std::string_view key) {
    for (const auto& member : dictionary) {
        if (member.key == key) {
            return &member;
        }
    }
    return nullptr;
}

const BareItem* find(const Parameters& parameters, std::string_view key) {
    for (const auto& [name, value] : parameters) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

std::string serialize_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string serialize_bare_item(const BareItem& item) {
    switch (item.kind) {
        case BareItem::Kind::Integer: return std::to_string(item.integer);
        case BareItem::Kind::String: return serialize_string(item.text);
        case BareItem::Kind::Token: return item.text;
        case BareItem::Kind::ByteSequence: {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.text.data());
            std::string out(1, ':');
            out += identity::codec::base64_encode(std::span(bytes, item.text.size()));
            out += ':';
            return out;
        }
        case BareItem::Kind::Boolean: return item.boolean ? "?1" : "?0";
    }
    return {};
}

std::string serialize_parameters(const Parameters& parameters) {
    std::string out;
    for (const auto& [key, value] : parameters) {
        out += ';';
        out += key;
        if (value.kind != BareItem::Kind::Boolean || !value.boolean) {
            out += '=';
            out += serialize_bare_item(value);
        }
    }
    return out;
}

std::string serialize_item(const Item& item) {
    return serialize_bare_item(item.value) + serialize_parameters(item.parameters);
}

std::string serialize_inner_list(const InnerList& list) {
    std::string out = "(";
    for (std::size_t i = 0; i < list.items.size(); ++i) {
        if (i != 0) {
            out += ' ';
        }
        out += serialize_item(list.items[i]);
    }
    out += ')';
    out += serialize_parameters(list.parameters);
    return out;
}

}  // namespace quorix::request::sf
