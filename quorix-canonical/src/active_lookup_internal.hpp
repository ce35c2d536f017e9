#pragma once

// The steps of the active-grant lookup, shared with its tests.

#include <string_view>

namespace quorix::canonical::detail {

// Whether a JSON text could hold a string equal to `wanted`: it holds the
// bytes literally, or does once its escapes are decoded. False only when no
// string of the text, read as a JSON document, can equal `wanted`; true
// may be wrong (the bytes across two strings, or outside any).
bool may_hold_string(std::string_view text, std::string_view wanted);

}  // namespace quorix::canonical::detail
