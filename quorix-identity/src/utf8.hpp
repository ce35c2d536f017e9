#pragma once

// Well-formed UTF-8, as the store and its TOML records require it: the
// records' text, file names listed from the store, certificate contents.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorix::identity::detail {

// The next code point of text starting at pos, advancing pos; -1 for an
// ill-formed sequence, of which the maximal ill-formed part is consumed.
std::int32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace quorix::identity::detail
