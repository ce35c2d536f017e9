#include "quorix/identity/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using quorix::identity::format_rfc3339_fraction;
using quorix::identity::format_rfc3339_seconds;
using quorix::identity::parse_rfc3339;
using quorix::identity::unix_seconds_floor;
using quorix::identity::utc_now;
using quorix::identity::UtcInstant;

UtcInstant at(year_month_day date, nanoseconds since_midnight) { return UtcInstant(sys_days(date)) + since_midnight; }

constexpr UtcInstant kEpoch{};
constexpr UtcInstant kMin = UtcInstant::min();  // 0000-01-01T00:00:00Z
constexpr UtcInstant kMax = UtcInstant::max();  // 9999-12-31T23:59:59.999999999Z
// The ends of what a 64-bit count of nanoseconds since 1970 holds.
const UtcInstant kNanosMin = at(1677y / September / 21, 12min + 43s + 145'224'192ns);
const UtcInstant kNanosMax = at(2262y / April / 11, 23h + 47min + 16s + 854'775'807ns);

struct ParseCase {
    std::string text;
    UtcInstant expected;
};

TEST(ParseRfc3339, AcceptsValidDateTimes) {
    const auto base = 2025y / March / 4;
    const std::vector<ParseCase> cases = {
        {"2025-03-04T05:06:07Z", at(base, 5h + 6min + 7s)},
        {"2025-03-04T05:06:07+02:00", at(base, 3h + 6min + 7s)},
        {"2025-03-04T05:06:07-00:30", at(base, 5h + 36min + 7s)},
        {"2025-03-04T05:06:07-00:00", at(base, 5h + 6min + 7s)},
        {"2025-03-04T05:06:07+23:59", at(2025y / March / 3, 5h + 7min + 7s)},
        {"2025-03-04t05:06:07z", at(base, 5h + 6min + 7s)},
        {"2025-03-04 05:06:07Z", at(base, 5h + 6min + 7s)},
        {"2025-01-01T00:30:00+01:00", at(2024y / December / 31, 23h + 30min)},
        {"2024-02-29T12:00:00Z", at(2024y / February / 29, 12h)},
        {"2000-02-29T00:00:00Z", at(2000y / February / 29, 0s)},
        {"1969-12-31T23:59:59.999999999Z", kEpoch - 1ns},
        {"1970-01-01T00:00:00Z", kEpoch},
        // Leap second: the last nanosecond of second 59.
        {"2016-12-31T23:59:60Z", at(2016y / December / 31, 23h + 59min + 59s + 999'999'999ns)},
        {"2016-12-31T23:59:60.5Z", at(2016y / December / 31, 23h + 59min + 59s + 999'999'999ns)},
        // The whole RFC 3339 range, across the ends of a nanosecond count.
        {"1677-09-21T00:12:43.145224192Z", kNanosMin},
        {"1677-09-21T00:12:43.145224191Z", kNanosMin - 1ns},
        {"2262-04-11T23:47:16.854775807Z", kNanosMax},
        {"2262-04-11T23:47:16.854775808Z", kNanosMax + 1ns},
        {"2262-04-12T01:47:16.854775807+02:00", kNanosMax},
        {"0000-01-01T00:00:00Z", kMin},
        {"0000-01-01T00:00:00.000000001Z", kMin + 1ns},
        {"0000-01-01T01:00:00+01:00", kMin},
        {"0000-02-29T12:00:00Z", at(0y / February / 29, 12h)},
        {"0001-01-01T00:00:00Z", at(1y / January / 1, 0s)},
        {"1600-02-29T23:59:59.5Z", at(1600y / February / 29, 23h + 59min + 59s + 500ms)},
        {"2300-01-01T00:00:00-00:01", at(2300y / January / 1, 1min)},
        {"9999-12-31T23:59:59Z", at(9999y / December / 31, 23h + 59min + 59s)},
        {"9999-12-31T23:59:59.999999999Z", kMax},
        {"9999-12-31T23:59:60Z", kMax},
        {"9999-12-31T22:59:59.999999999-01:00", kMax},
        {"9999-12-31T23:59:59.999999999+23:59", kMax - 23h - 59min},
        {"9999-12-31T00:00:00-23:59", at(9999y / December / 31, 23h + 59min)},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(ParseRfc3339, KeepsFractionsOfAnyLengthToTheNanosecond) {
    const std::string digits = "123456789987";
    const auto whole = at(2025y / March / 4, 5h + 6min + 7s);
    for (std::size_t n = 1; n <= digits.size(); ++n) {
        const std::string text = "2025-03-04T05:06:07." + digits.substr(0, n) + "Z";
        std::int64_t nanos = 0;
        for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? digits[i] - '0' : 0);
        auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, whole + nanoseconds(nanos)) << text;
    }
}

TEST(ParseRfc3339, ReadsAVeryLongFraction) {
    const std::string text = "2025-03-04T05:06:07." + std::string(1'000'000, '7') + "+01:00";
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, at(2025y / March / 4, 4h + 6min + 7s + 777'777'777ns));
}

struct BadCase {
    std::string text;
    std::string message;
};

TEST(ParseRfc3339, RejectsMalformedTextWithADescription) {
    const std::string range = "time is out of the supported range (years 0000 to 9999)";
    const std::vector<BadCase> cases = {
        {"", "input is empty"},
        {"2025", "input is too short"},
        {"2025-03-04", "input is too short"},
        {"2025-03-04T05:06", "input is too short"},
        {"2025-03-04T05:06:07", "missing time zone offset"},
        {"2025-03-04T05:06:07.25", "missing time zone offset"},
        {"2025-03-04T05:06:07+02", "input is too short"},
        {"2025-03-04T05:06:07+0200", "expected ':' in the time zone offset"},
        {"2025-03-04T05:06:07+24:00", "invalid time zone offset"},
        {"2025-03-04T05:06:07+02:60", "invalid time zone offset"},
        {"2025-03-04T05:06:07 Z", "invalid time zone offset"},
        {"2025-03-04T05:06:07UTC", "invalid time zone offset"},
        {"2025-03-04T05:06:07.Z", "expected digits after the decimal point"},
        {"2025-03-04T05:06:07.", "expected digits after the decimal point"},
        {"2025-03-04T05:06:07Zjunk", "trailing characters"},
        {"2025-03-04T05:06:07+02:00 ", "trailing characters"},
        {"2025-02-30T00:00:00Z", "invalid day of the month"},
        {"2025-02-29T00:00:00Z", "invalid day of the month"},
        {"1900-02-29T00:00:00Z", "invalid day of the month"},
        {"2025-04-31T00:00:00Z", "invalid day of the month"},
        {"2025-03-00T00:00:00Z", "invalid day of the month"},
        {"2025-13-01T00:00:00Z", "invalid month"},
        {"2025-00-01T00:00:00Z", "invalid month"},
        {"2025-03-04T24:00:00Z", "invalid hour"},
        {"2025-03-04T05:60:00Z", "invalid minute"},
        {"2025-03-04T05:06:61Z", "invalid second"},
        {"2025-03-04X05:06:07Z", "expected 'T' between date and time"},
        {"2025/03/04T05:06:07Z", "expected '-' after the year"},
        {"25-03-04T05:06:07Z", "expected 4 digits for the year"},
        {"2025-3-04T05:06:07Z", "expected 2 digits for the month"},
        {"2025-03-04T5:06:07Z", "expected 2 digits for the hour"},
        {"2025-03-04T05:06:07+2:00", "expected 2 digits for the offset hour"},
        {"not a time at all", "expected 4 digits for the year"},
        {"\xff\xfe\xfd\xfc", "expected 4 digits for the year"},
        {"2025-03-04T05:06:\xc3\xa9Z", "expected 2 digits for the second"},
        {std::string("2025-03-04T05:06:07\0Z", 21), "invalid time zone offset"},
        // Offsets that move a time across the ends of the range.
        {"0000-01-01T00:00:00+00:01", range},
        {"0000-01-01T00:59:59.999999999+01:00", range},
        {"0000-01-01T00:00:00.5+23:59", range},
        {"9999-12-31T23:59:59-00:01", range},
        {"9999-12-31T23:00:00-01:00", range},
        {"9999-12-31T00:01:00-23:59", range},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), quorix::identity::IdentityError::invalid_time(c.message)) << c.text;
        EXPECT_EQ(parsed.error().message(), "Invalid time: " + std::string(c.message)) << c.text;
    }
}

TEST(ParseRfc3339, RejectsLongGarbage) {
    EXPECT_FALSE(parse_rfc3339(std::string(1'000'000, 'x')).has_value());
    EXPECT_EQ(parse_rfc3339("2025-03-04T05:06:07Z" + std::string(100'000, 'Z')).error().text(), "trailing characters");
}

struct FormatCase {
    UtcInstant instant;
    std::string seconds;
    std::string fraction;
    std::int64_t floor;
};

TEST(FormatRfc3339, WritesWholeSecondsAndTheShortestExactFraction) {
    const auto t = at(2025y / March / 4, 5h + 6min + 7s);
    const std::int64_t t_secs = 1'741'064'767;
    const std::vector<FormatCase> cases = {
        {t, "2025-03-04T05:06:07Z", "2025-03-04T05:06:07Z", t_secs},
        {t + 500ms, "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.500Z", t_secs},
        {t + 120ms, "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.120Z", t_secs},
        {t + 1us, "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.000001Z", t_secs},
        {t + 1500us, "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.001500Z", t_secs},
        {t + 1ns, "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.000000001Z", t_secs},
        {t + 999'999'999ns, "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.999999999Z", t_secs},
        {kEpoch, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0},
        {kEpoch - 1ns, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z", -1},
        {kEpoch - 1s, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", -1},
        {kEpoch - 1500ms, "1969-12-31T23:59:58Z", "1969-12-31T23:59:58.500Z", -2},
        {kEpoch - 1s + 250ms, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.250Z", -1},
        {kEpoch - 86'400s - 1ns, "1969-12-30T23:59:59Z", "1969-12-30T23:59:59.999999999Z", -86'401},
        {kNanosMin, "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z", -9'223'372'037},
        {kNanosMin - 1ns, "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224191Z", -9'223'372'037},
        {kNanosMax, "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z", 9'223'372'036},
        {kNanosMax + 1ns, "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775808Z", 9'223'372'036},
        {kMin, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", -62'167'219'200},
        {kMin + 1500us, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.001500Z", -62'167'219'200},
        {at(1y / January / 1, 59min + 59s + 1ns), "0001-01-01T00:59:59Z", "0001-01-01T00:59:59.000000001Z",
         -62'135'593'201},
        {at(1600y / February / 29, 0s), "1600-02-29T00:00:00Z", "1600-02-29T00:00:00Z", -11'670'998'400},
        {at(2300y / January / 1, 0s), "2300-01-01T00:00:00Z", "2300-01-01T00:00:00Z", 10'413'792'000},
        {kMax, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999999999Z", 253'402'300'799},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_seconds(c.instant), c.seconds) << c.fraction;
        EXPECT_EQ(format_rfc3339_fraction(c.instant), c.fraction);
        EXPECT_EQ(unix_seconds_floor(c.instant), c.floor) << c.fraction;
    }
}

TEST(FormatRfc3339, RoundTripsThroughTheReader) {
    const std::vector<UtcInstant> instants = {
        utc_now(),
        kEpoch,
        kEpoch - 1ns,
        kEpoch - 1500ms,
        kMin,
        kMax,
        kMin + 1ns,
        kMax - 1ns,
        kNanosMin,
        kNanosMin - 1ns,
        kNanosMax,
        kNanosMax + 1ns,
        at(1600y / March / 1, 7s + 30ms),
        at(2025y / March / 4, 5h + 6min + 7s + 250us),
        at(1999y / December / 31, 23h + 59min + 59s + 7ns),
    };
    for (const auto& instant : instants) {
        const std::string full = format_rfc3339_fraction(instant);
        auto back = parse_rfc3339(full);
        ASSERT_TRUE(back.has_value()) << full << ": " << back.error().message();
        EXPECT_EQ(*back, instant) << full;

        const std::string whole = format_rfc3339_seconds(instant);
        auto floored = parse_rfc3339(whole);
        ASSERT_TRUE(floored.has_value()) << whole << ": " << floored.error().message();
        EXPECT_EQ(*floored, instant.floor_seconds()) << whole;
    }
}

// Arithmetic outside the text's range never fails to format: the year is
// written in as many digits as it takes, with a sign before year 0.
TEST(FormatRfc3339, WritesInstantsOutsideTheTextRange) {
    EXPECT_FALSE((kMin - 1ns).in_rfc3339_range());
    EXPECT_FALSE((kMax + 1ns).in_rfc3339_range());
    EXPECT_TRUE(kMin.in_rfc3339_range());
    EXPECT_TRUE(kMax.in_rfc3339_range());
    EXPECT_EQ(format_rfc3339_fraction(kMin - 1ns), "-0001-12-31T23:59:59.999999999Z");
    EXPECT_EQ(format_rfc3339_seconds(kMax + 1ns), "10000-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339_seconds(UtcInstant::from_parts(INT64_MAX, 999'999'999)), "292277026596-12-04T15:30:07Z");
    EXPECT_EQ(format_rfc3339_seconds(UtcInstant::from_parts(INT64_MIN, 0)), "-292277022657-01-27T08:29:52Z");
    EXPECT_FALSE(parse_rfc3339(format_rfc3339_fraction(kMin - 1ns)).has_value());
    EXPECT_FALSE(parse_rfc3339(format_rfc3339_fraction(kMax + 1ns)).has_value());
}

// Seconds and nanoseconds: floored seconds with a non-negative fraction,
// ordered by both, and arithmetic in any std::chrono unit that carries and
// borrows across whole seconds (before 1970 included) and spans longer than
// a nanosecond count holds.
TEST(UtcInstantValue, PartsOrderAndArithmetic) {
    struct Case {
        UtcInstant instant;
        std::int64_t seconds;
        std::int32_t nanos;
    };
    const std::vector<Case> cases = {
        {kEpoch, 0, 0},
        {kEpoch - 1ns, -1, 999'999'999},
        {kEpoch - 1s - 250ms, -2, 750'000'000},
        {kEpoch + 1s + 250ms - 500ms, 0, 750'000'000},
        {UtcInstant(-1500ms), -2, 500'000'000},
        {UtcInstant(sys_days(1969y / December / 31)) + 12h + 1ns, -43'200, 1},
        {UtcInstant(sys_seconds(-5s)), -5, 0},
        {UtcInstant::from_parts(-1, 1'999'999'999), 0, 999'999'999},
        {UtcInstant::from_parts(3, -1), 2, 999'999'999},
        {kEpoch + hours(24 * 366 * 9'000), 284'601'600'000, 0},
        {kMax - (kMax.unix_seconds() - kMin.unix_seconds()) * 1s, -62'167'219'200, 999'999'999},
        {kMin + 1ns - 1ns, -62'167'219'200, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(c.instant.unix_seconds(), c.seconds);
        EXPECT_EQ(c.instant.subsec_nanos(), c.nanos);
        EXPECT_EQ(c.instant, UtcInstant::from_parts(c.seconds, c.nanos));
        EXPECT_EQ(c.instant.floor_seconds(), UtcInstant::from_parts(c.seconds, 0));
    }
    EXPECT_LT(kEpoch - 1ns, kEpoch);
    EXPECT_LT(kMin, kNanosMin);
    EXPECT_LT(kNanosMax, kMax);
    EXPECT_LT(UtcInstant::from_parts(-1, 999'999'999), UtcInstant::from_parts(0, 0));
    EXPECT_GT(UtcInstant::from_parts(5, 1), UtcInstant::from_parts(5, 0));
    UtcInstant t = kEpoch;
    t += 1500ms;
    t -= 2s;
    EXPECT_EQ(t, UtcInstant(-500ms));
    EXPECT_EQ(UtcInstant{}, UtcInstant(sys_days(1970y / January / 1)));
}

// Near the ends of the 64-bit seconds, arithmetic in any unit (and the
// carry of from_parts) stops at earliest() or latest() instead of wrapping
// around; short of the ends it stays exact.
TEST(UtcInstantValue, ArithmeticSaturatesAtTheEnds) {
    const UtcInstant first = UtcInstant::earliest();
    const UtcInstant last = UtcInstant::latest();
    EXPECT_EQ(first, UtcInstant::from_parts(INT64_MIN, 0));
    EXPECT_EQ(last, UtcInstant::from_parts(INT64_MAX, 999'999'999));
    EXPECT_EQ(last.unix_seconds(), INT64_MAX);
    EXPECT_EQ(last.subsec_nanos(), 999'999'999);
    EXPECT_EQ(first.unix_seconds(), INT64_MIN);
    EXPECT_EQ(first.subsec_nanos(), 0);
    using Thirds = duration<std::int64_t, std::ratio<1, 3>>;
    using Eras = duration<std::int64_t, std::ratio<INT64_MAX, 1>>;
    struct Case {
        const char* name;
        UtcInstant got;
        UtcInstant expected;
    };
    const std::vector<Case> cases = {
        {"last + 1ns", last + 1ns, last},
        {"last + 1s", last + 1s, last},
        {"last + 1ns + 1ns", (last + 1ns) + 1ns, last},
        {"1ns + last", 1ns + last, last},
        {"last - (-1s)", last - (-1s), last},
        {"first - 1ns", first - 1ns, first},
        {"first - 1s", first - 1s, first},
        {"first + (-1ns)", first + (-1ns), first},
        {"epoch + seconds::max", kEpoch + seconds::max(), UtcInstant::from_parts(INT64_MAX, 0)},
        {"epoch + seconds::max + 1s", kEpoch + seconds::max() + 1s, last},
        {"epoch + seconds::min", kEpoch + seconds::min(), first},
        {"epoch - seconds::min", kEpoch - seconds::min(), last},
        {"1s - seconds::max", UtcInstant(1s) - seconds::max(), UtcInstant::from_parts(INT64_MIN + 2, 0)},
        {"last - seconds::max", last - seconds::max(), UtcInstant::from_parts(0, 999'999'999)},
        {"first - seconds::min", first - seconds::min(), UtcInstant::from_parts(0, 0)},
        {"epoch + hours::max", kEpoch + hours::max(), last},
        {"epoch + hours::min", kEpoch + hours::min(), first},
        {"epoch - hours::min", kEpoch - hours::min(), last},
        {"first + years::max", first + years::max(), last},
        {"epoch + 2 eras", kEpoch + Eras(2), last},
        {"epoch - 2 eras", kEpoch - Eras(2), first},
        {"epoch + nanoseconds::max", kEpoch + nanoseconds::max(), kNanosMax},
        {"epoch + nanoseconds::min", kEpoch + nanoseconds::min(), kNanosMin},
        {"epoch - nanoseconds::min", kEpoch - nanoseconds::min(), kNanosMax + 1ns},
        {"unsigned seconds max", UtcInstant(duration<std::uint64_t>(UINT64_MAX)), last},
        {"last - 1ns", last - 1ns, UtcInstant::from_parts(INT64_MAX, 999'999'998)},
        {"first + 1ns", first + 1ns, UtcInstant::from_parts(INT64_MIN, 1)},
        {"epoch - 1 third", kEpoch - Thirds(1), UtcInstant::from_parts(-1, 666'666'666)},
        {"epoch + 4 thirds", kEpoch + Thirds(4), UtcInstant::from_parts(1, 333'333'333)},
        {"from_parts carry past the last", UtcInstant::from_parts(INT64_MAX, 1'999'999'999), last},
        {"from_parts borrow past the first", UtcInstant::from_parts(INT64_MIN, -1), first},
        {"floor of the last", last.floor_seconds(), UtcInstant::from_parts(INT64_MAX, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
    static_assert(UtcInstant::latest() + 1ns == UtcInstant::latest());
    static_assert(UtcInstant::earliest() - hours::max() == UtcInstant::earliest());
}

TEST(UtcNow, FollowsTheSystemClock) {
    const auto before = floor<nanoseconds>(system_clock::now());
    const auto now = utc_now();
    const auto after = floor<nanoseconds>(system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
