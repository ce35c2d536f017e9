#pragma once

// What the reading of a feed shares between its units.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorix::feed::detail {

// Outside text made fit for one log line: control characters and "\" as
// "\xNN", cut after `limit` bytes (with "...").
std::string printable(std::string_view text, std::size_t limit);

}  // namespace quorix::feed::detail
