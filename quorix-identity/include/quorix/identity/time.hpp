#pragma once

// UTC instants at nanosecond resolution and their RFC 3339 text forms.
// g++ 12 has no std::chrono::parse, so reading is written here on the C++20
// calendar types.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

#include "quorix/identity/error.hpp"

namespace quorix::identity {

// A UTC instant: whole seconds since 1970-01-01T00:00:00Z (64-bit, rounded
// towards negative infinity) and the nanoseconds past that second. It holds
// every instant RFC 3339 text can name, 0000-01-01T00:00:00Z to
// 9999-12-31T23:59:59.999999999Z (min() and max()), at full precision, and
// arithmetic with std::chrono durations may step outside that span (the
// readers never produce such an instant; in_rfc3339_range() tells). Nothing
// steps past the 64-bit seconds: arithmetic and from_parts() saturate at
// earliest() and latest().
// The default value is 1970-01-01T00:00:00Z.
class UtcInstant {
public:
    using duration = std::chrono::nanoseconds;

    constexpr UtcInstant() noexcept = default;

    // The instant `since_epoch` after 1970-01-01T00:00:00Z (negative before).
    template <class Rep, class Period>
    requires std::is_integral_v<Rep>
    constexpr explicit UtcInstant(std::chrono::duration<Rep, Period> since_epoch) noexcept { *this += since_epoch; }

    // From a system-clock time point: sys_days, sys_seconds, the clock's own
    // time points and anything else of integral ticks.
    template <class Rep, class Period>
    requires std::is_integral_v<Rep>
    constexpr UtcInstant(std::chrono::sys_time<std::chrono::duration<Rep, Period>> point) noexcept
        : UtcInstant(point.time_since_epoch()) {}

    // Seconds since the epoch, rounded towards negative infinity, and the
    // nanoseconds past them (0 to 999,999,999, also before 1970). Nanoseconds
    // outside that span carry into the seconds, saturating at the ends.
    static constexpr UtcInstant from_parts(std::int64_t unix_seconds, std::int32_t nanoseconds) noexcept {
        UtcInstant out;
        out.assign(unix_seconds, nanoseconds);
        return out;
    }

    constexpr std::int64_t unix_seconds() const noexcept { return seconds_; }
    constexpr std::int32_t subsec_nanos() const noexcept { return nanos_; }

    // The instant with its sub-second part dropped (towards the past).
    constexpr UtcInstant floor_seconds() const noexcept { return from_parts(seconds_, 0); }

    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z.
    static constexpr UtcInstant min() noexcept { return from_parts(-62'167'219'200, 0); }
    static constexpr UtcInstant max() noexcept { return from_parts(253'402'300'799, 999'999'999); }

    constexpr bool in_rfc3339_range() const noexcept { return min() <= *this && *this <= max(); }

    // The first and the last instant of 64-bit seconds, where arithmetic
    // stops.
    static constexpr UtcInstant earliest() noexcept { return from_parts(INT64_MIN, 0); }
    static constexpr UtcInstant latest() noexcept { return from_parts(INT64_MAX, 999'999'999); }

    // The instant `d` later (or earlier, for -=), saturating at earliest()
    // and latest(); exact in any std::chrono unit of integral ticks.
    template <class Rep, class Period>
    requires std::is_integral_v<Rep>
    constexpr UtcInstant& operator+=(std::chrono::duration<Rep, Period> d) noexcept {
        add<Period>(static_cast<Wide>(d.count()));
        return *this;
    }

    template <class Rep, class Period>
    requires std::is_integral_v<Rep>
    constexpr UtcInstant& operator-=(std::chrono::duration<Rep, Period> d) noexcept {
        add<Period>(-static_cast<Wide>(d.count()));
        return *this;
    }

    template <class Rep, class Period>
    requires std::is_integral_v<Rep>
    friend constexpr UtcInstant operator+(UtcInstant t, std::chrono::duration<Rep, Period> d) noexcept {
        t += d;
        return t;
    }
    template <class Rep, class Period>
    requires std::is_integral_v<Rep>
    friend constexpr UtcInstant operator+(std::chrono::duration<Rep, Period> d, UtcInstant t) noexcept {
        t += d;
        return t;
    }
    template <class Rep, class Period>
    requires std::is_integral_v<Rep>
    friend constexpr UtcInstant operator-(UtcInstant t, std::chrono::duration<Rep, Period> d) noexcept {
        t -= d;
        return t;
    }

    friend constexpr bool operator==(const UtcInstant&, const UtcInstant&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const UtcInstant&, const UtcInstant&) noexcept = default;

private:
    // Wide enough for any tick count of a 64-bit duration times its period's
    // numerator, so that nothing overflows before the result is saturated.
    __extension__ using Wide = __int128;
    static constexpr Wide kNanosPerSecond = 1'000'000'000;

    // Adds `count` ticks of Period seconds: the floored whole seconds and
    // the nanoseconds below them, exactly, then carries and saturates.
    template <class Period>
    constexpr void add(Wide count) noexcept {
        constexpr Wide num = Period::num;
        constexpr Wide den = Period::den;
        // Beyond every 64-bit second count, and small enough to add to one.
        constexpr Wide kBeyond = Wide{1} << 66;
        // count = q * den + r with 0 <= r < den: q * num whole seconds, and
        // r * num / den seconds more (r * num < den * num < 2^126).
        Wide q = count / den;
        Wide r = count % den;
        if (r < 0) {
            r += den;
            q -= 1;
        }
        Wide seconds = seconds_;
        if (q > kBeyond / num) {
            seconds = kBeyond;
        } else if (q < -kBeyond / num) {
            seconds = -kBeyond;
        } else {
            seconds += q * num;
        }
        const Wide rest = r * num;
        seconds += rest / den;
        assign(seconds, nanos_ + rest % den * kNanosPerSecond / den);
    }

    // Stores seconds and nanoseconds, carrying the nanoseconds into the
    // seconds and saturating at earliest() and latest().
    constexpr void assign(Wide seconds, Wide nanos) noexcept {
        seconds += nanos / kNanosPerSecond;
        nanos %= kNanosPerSecond;
        if (nanos < 0) {
            seconds -= 1;
            nanos += kNanosPerSecond;
        }
        if (seconds > INT64_MAX) {
            seconds = INT64_MAX;
            nanos = kNanosPerSecond - 1;
        } else if (seconds < INT64_MIN) {
            seconds = INT64_MIN;
            nanos = 0;
        }
        seconds_ = static_cast<std::int64_t>(seconds);
        nanos_ = static_cast<std::int32_t>(nanos);
    }

    // Compared in this order: seconds first, then the nanoseconds.
    std::int64_t seconds_ = 0;
    std::int32_t nanos_ = 0;
};

// format_rfc3339_fraction of the instant (test output and diagnostics).
std::ostream& operator<<(std::ostream& out, const UtcInstant& instant);

// The system wall clock at full precision.
UtcInstant utc_now();

// Reads an RFC 3339 date-time with a mandatory offset ("Z", "z" or +hh:mm /
// -hh:mm) and any number of fraction digits, converted to UTC. The "T" may
// also be written "t" or a space. The error is InvalidTime, whose text is a
// short description of the fault, e.g. "missing time zone offset"; a text
// whose offset moves it before year 0000 or after year 9999 is "time is out
// of the supported range (years 0000 to 9999)".
IdentityResult<UtcInstant> parse_rfc3339(std::string_view text);

// "2025-03-04T05:06:07Z": whole seconds, any sub-second part truncated
// towards the past. Never fails: an instant outside the years 0000 to 9999
// (only reachable by arithmetic) is written with its proleptic Gregorian
// year in as many digits as it needs, with a sign when negative.
std::string format_rfc3339_seconds(UtcInstant instant);

// "2025-03-04T05:06:07Z", "...07.500Z", "...07.000001Z", "...07.000000001Z":
// the fraction only when non-zero, with 3, 6 or 9 digits, the fewest that
// hold it exactly.
std::string format_rfc3339_fraction(UtcInstant instant);

// Whole seconds since 1970-01-01T00:00:00Z, rounded towards negative infinity.
std::int64_t unix_seconds_floor(UtcInstant instant);

}  // namespace quorix::identity
