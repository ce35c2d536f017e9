#pragma once

// Values taken from the command line: durations and stored identifiers.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace quorix::cli {

// "30m", "12h", "7d", "3600s": a positive whole number followed by one unit
// (s, m, h, d).
std::expected<std::chrono::seconds, std::string> parse_duration(std::string_view text);

// Identifier texts handed to the store as file names: no "/" or NUL. Any
// name a listing gives is one, hidden names (".hidden" for ".hidden.json")
// and the empty one (".json") included.
bool valid_stored_id(std::string_view id);

}  // namespace quorix::cli
