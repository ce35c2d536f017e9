#include "arguments.hpp"

#include <charconv>
#include <cstdint>

namespace quorix::cli {

std::expected<std::chrono::seconds, std::string> parse_duration(std::string_view text) {
    if (text.size() < 2) {
        return std::unexpected("invalid duration '" + std::string(text) + "' (expected e.g. 30m, 12h, 7d, 3600s)");
    }
    const char unit = text.back();
    std::int64_t factor = 0;
    switch (unit) {
        case 's': factor = 1; break;
        case 'm': factor = 60; break;
        case 'h': factor = 3600; break;
        case 'd': factor = 86400; break;
        default:
            return std::unexpected("invalid duration '" + std::string(text) + "' (expected e.g. 30m, 12h, 7d, 3600s)");
    }
    const std::string_view digits = text.substr(0, text.size() - 1);
    std::int64_t count = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-' || digits.front() == '+') {
        return std::unexpected("invalid duration '" + std::string(text) + "' (expected e.g. 30m, 12h, 7d, 3600s)");
    }
    if (count <= 0) {
        return std::unexpected("duration '" + std::string(text) + "' is not positive");
    }
    // No longer than the ten thousand years that RFC 3339 text spans (the
    // expiry itself is checked against that range where it is computed).
    constexpr std::int64_t kMaxSeconds = 10'000LL * 366 * 86400;
    if (count > kMaxSeconds / factor) {
        return std::unexpected("duration '" + std::string(text) + "' is too long");
    }
    return std::chrono::seconds(count * factor);
}

bool valid_stored_id(std::string_view id) {
    return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace quorix::cli
