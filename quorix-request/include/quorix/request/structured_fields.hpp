#pragma once

// The part of RFC 8941 structured fields that message signatures use:
// dictionaries whose members are items or inner lists, with parameters, and
// the bare items integer, string, token, byte sequence and boolean. Written
// here because Debian packages no C++ structured-field parser; it is strict
// (no decimals, no duplicate keys, canonical base64) and bounded, so that a
// hostile field costs linear time and bounded memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/request/error.hpp"

namespace quorix::request::sf {

// Bounds on what parse_dictionary accepts.
inline constexpr std::size_t kMaxFieldLength = 16 * 1024;  // bytes of the field value
inline constexpr std::size_t kMaxMembers = 32;             // dictionary members
inline constexpr std::size_t kMaxInnerItems = 64;          // items of one inner list
inline constexpr std::size_t kMaxParameters = 32;          // parameters of one item or list

struct BareItem {
    enum class Kind { Integer, String, Token, ByteSequence, Boolean };
    Kind kind = Kind::Boolean;
    std::int64_t integer = 0;  // Integer
    std::string text;          // String, Token, and the decoded bytes of ByteSequence
    bool boolean = true;       // Boolean

    static BareItem of_integer(std::int64_t value);
    static BareItem of_string(std::string value);
    static BareItem of_token(std::string value);

    friend bool operator==(const BareItem&, const BareItem&) = default;
};

using Parameters = std::vector<std::pair<std::string, BareItem>>;

struct Item {
    BareItem value;
    Parameters parameters;

    friend bool operator==(const Item&, const Item&) = default;
};

struct InnerList {
    std::vector<Item> items;
    Parameters parameters;

    friend bool operator==(const InnerList&, const InnerList&) = default;
};

struct Member {
    std::string key;
    bool is_inner_list = false;
    Item item;       // when !is_inner_list
    InnerList list;  // when is_inner_list
};

using Dictionary = std::vector<Member>;

// Parses a dictionary field value (several field lines joined by ", "
// first). The error names the fault and its byte offset; a duplicate key,
// a decimal, non-canonical base64 or a value past the bounds above is an
// error too.
RequestResult<Dictionary> parse_dictionary(std::string_view text);

// The member named `key`, or nullptr.
const Member* find(const Dictionary& dictionary, std::string_view key);
// The parameter named `key`, or nullptr.
const BareItem* find(const Parameters& parameters, std::string_view key);

// RFC 8941 serialisations (section 4.1). A string must hold printable ASCII
// only; parse_dictionary never gives any other.
std::string serialize_string(std::string_view text);
std::string serialize_bare_item(const BareItem& item);
std::string serialize_parameters(const Parameters& parameters);
std::string serialize_item(const Item& item);
std::string serialize_inner_list(const InnerList& list);

}  // namespace quorix::request::sf
