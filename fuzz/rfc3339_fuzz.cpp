// libFuzzer target: the RFC 3339 reader. An accepted instant must survive
// both writers: the fraction form reads back to the same instant, the
// whole-seconds form to the same second.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quorix/identity/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace qi = quorix::identity;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto instant = qi::parse_rfc3339(text);
    if (!instant) {
        QUORIX_FUZZ_CHECK(!instant.error().text().empty(), "error has a description");
        return 0;
    }
    const std::string full = qi::format_rfc3339_fraction(*instant);
    const auto again = qi::parse_rfc3339(full);
    QUORIX_FUZZ_CHECK(again && *again == *instant, "fraction form reads back to the same instant");

    const std::string seconds = qi::format_rfc3339_seconds(*instant);
    const auto whole = qi::parse_rfc3339(seconds);
    QUORIX_FUZZ_CHECK(whole.has_value(), "whole-seconds form reads back");
    QUORIX_FUZZ_CHECK(qi::unix_seconds_floor(*whole) == qi::unix_seconds_floor(*instant),
                      "whole-seconds form keeps the second");
    return 0;
}
