#pragma once

// What the reading of a feed shares between its units.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/feed/engine.hpp"
#include "quorix/feed/sync.hpp"

namespace quorix::feed::detail {

// Outside text made fit for one log line: control characters and "\" as
// "\xNN", cut after `limit` bytes (with "...").
std::string printable(std::string_view text, std::size_t limit);

// decode_row(row, feed_id) over rows, on every core when there are enough of
// them (the admission and verification of a row read nothing of the store,
// so only applying them needs to go in order). Checkpoint rows are left
// undecoded (DecodedRow::checkpoint empty): only the newest of an issuer is
// read, once the rows are applied.
std::vector<std::optional<DecodedRow>> decode_rows(const std::vector<FeedRow>& rows, std::string_view feed_id);

}  // namespace quorix::feed::detail
