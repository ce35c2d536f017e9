#pragma once

// The content hash of a JSON value.

#include <cstddef>
#include <string>
#include <string_view>

#include "quorix/identity/json.hpp"

namespace quorix::canonical {

inline constexpr std::string_view kContentHashPrefix = "blake3:";
// "blake3:" and 64 hexadecimal digits.
inline constexpr std::size_t kContentHashLength = 71;

// "blake3:" followed by the BLAKE3 hash (unkeyed, 32 bytes) of the value's
// RFC 8785 canonical text, as 64 lower-case hexadecimal digits. Hashes exactly
// the value given; choosing the view of a document is the caller's business.
// Cannot fail: the value must have a canonical text (check_canonical_text),
// or the process stops in canonicalize.
std::string content_hash(const Json& value);

}  // namespace quorix::canonical
