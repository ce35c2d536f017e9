#include "quorix/identity/time.hpp"

#include <cstdio>
#include <ostream>

// RFC 3339 reading is written by hand: g++ 12 has no std::chrono::parse.
// Reading uses the C++20 calendar types (year_month_day, sys_days) for the
// date; writing converts days to a civil date here (civil_from_days), as an
// instant may lie outside the years those types cover.

namespace quorix::identity {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A forward-only reader over the text. Every fault is reported as a short
// description; nothing here reads past the end of the input.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const noexcept { return pos_ >= text_.size(); }
    char peek() const noexcept { return text_[pos_]; }
    void advance() noexcept { ++pos_; }

    // Exactly `count` decimal digits as a number.
    std::expected<int, std::string> digits(std::size_t count, const char* what) {
        if (text_.size() - pos_ < count) return std::unexpected(std::string("input is too short"));
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (!is_digit(c)) {
                return std::unexpected("expected " + std::to_string(count) + " digits for the " + what);
            }
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }

    std::expected<void, std::string> expect(char wanted, const char* fault) {
        if (at_end()) return std::unexpected(std::string("input is too short"));
        if (peek() != wanted) return std::unexpected(std::string(fault));
        advance();
        return {};
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct CivilTime {
    std::chrono::year_month_day date;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t nanos = 0;
};

}  // namespace

UtcInstant utc_now() { return UtcInstant(std::chrono::system_clock::now()); }

std::ostream& operator<<(std::ostream& out, const UtcInstant& instant) {
    return out << format_rfc3339_fraction(instant);
}

namespace {

// Leap seconds: RFC 3339 allows a seconds field of 60. A UtcInstant has no
// room for it, so such an instant is read as the last representable nanosecond of
// second 59 of the same minute (any fraction given with it is dropped). This
// keeps the order of instants and never moves a time into the next minute.
std::expected<UtcInstant, std::string> read_rfc3339(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("input is empty"));

    Reader in(text);
    CivilTime t;

    // full-date = date-fullyear "-" date-month "-" date-mday
    auto year = in.digits(4, "year");
    if (!year) return std::unexpected(year.error());
    if (auto r = in.expect('-', "expected '-' after the year"); !r) return std::unexpected(r.error());
    auto month = in.digits(2, "month");
    if (!month) return std::unexpected(month.error());
    if (*month < 1 || *month > 12) return std::unexpected(std::string("invalid month"));
    if (auto r = in.expect('-', "expected '-' after the month"); !r) return std::unexpected(r.error());
    auto day = in.digits(2, "day");
    if (!day) return std::unexpected(day.error());
    t.date = std::chrono::year{*year} / std::chrono::month{static_cast<unsigned>(*month)} /
             std::chrono::day{static_cast<unsigned>(*day)};
    if (*day < 1 || !t.date.ok()) return std::unexpected(std::string("invalid day of the month"));

    // "T", "t" or a space between date and time
    if (in.at_end()) return std::unexpected(std::string("input is too short"));
    if (const char c = in.peek(); c != 'T' && c != 't' && c != ' ') {
        return std::unexpected(std::string("expected 'T' between date and time"));
    }
    in.advance();

    // partial-time = time-hour ":" time-minute ":" time-second [time-secfrac]
    auto hour = in.digits(2, "hour");
    if (!hour) return std::unexpected(hour.error());
    if (*hour > 23) return std::unexpected(std::string("invalid hour"));
    if (auto r = in.expect(':', "expected ':' after the hour"); !r) return std::unexpected(r.error());
    auto minute = in.digits(2, "minute");
    if (!minute) return std::unexpected(minute.error());
    if (*minute > 59) return std::unexpected(std::string("invalid minute"));
    if (auto r = in.expect(':', "expected ':' after the minute"); !r) return std::unexpected(r.error());
    auto second = in.digits(2, "second");
    if (!second) return std::unexpected(second.error());
    if (*second > 60) return std::unexpected(std::string("invalid second"));
    t.hour = *hour;
    t.minute = *minute;
    t.second = *second;

    if (!in.at_end() && in.peek() == '.') {
        in.advance();
        if (in.at_end() || !is_digit(in.peek())) {
            return std::unexpected(std::string("expected digits after the decimal point"));
        }
        // Nanosecond resolution: digits beyond the ninth are read and dropped.
        int used = 0;
        while (!in.at_end() && is_digit(in.peek())) {
            if (used < 9) {
                t.nanos = t.nanos * 10 + (in.peek() - '0');
                ++used;
            }
            in.advance();
        }
        for (; used < 9; ++used) t.nanos *= 10;
    }
    if (t.second == 60) {
        t.second = 59;
        t.nanos = kNanosPerSecond - 1;
    }

    // time-offset = "Z" / time-numoffset
    if (in.at_end()) return std::unexpected(std::string("missing time zone offset"));
    std::int64_t offset_seconds = 0;
    const char sign = in.peek();
    if (sign == 'Z' || sign == 'z') {
        in.advance();
    } else if (sign == '+' || sign == '-') {
        in.advance();
        auto off_hour = in.digits(2, "offset hour");
        if (!off_hour) return std::unexpected(off_hour.error());
        if (auto r = in.expect(':', "expected ':' in the time zone offset"); !r) return std::unexpected(r.error());
        auto off_minute = in.digits(2, "offset minute");
        if (!off_minute) return std::unexpected(off_minute.error());
        if (*off_hour > 23 || *off_minute > 59) return std::unexpected(std::string("invalid time zone offset"));
        offset_seconds = (*off_hour * 3600 + *off_minute * 60) * (sign == '-' ? -1 : 1);
    } else {
        return std::unexpected(std::string("invalid time zone offset"));
    }
    if (!in.at_end()) return std::unexpected(std::string("trailing characters"));

    // Local clock time minus the offset is UTC. Every four-digit year fits
    // the seconds easily; only the offset can move the time past the years
    // that the text form covers.
    const std::int64_t day_count = std::chrono::sys_days(t.date).time_since_epoch().count();
    const std::int64_t secs = day_count * 86'400 + t.hour * 3'600 + t.minute * 60 + t.second - offset_seconds;
    const UtcInstant instant = UtcInstant::from_parts(secs, static_cast<std::int32_t>(t.nanos));
    if (!instant.in_rfc3339_range()) {
        return std::unexpected(std::string("time is out of the supported range (years 0000 to 9999)"));
    }
    return instant;
}

}  // namespace

IdentityResult<UtcInstant> parse_rfc3339(std::string_view text) {
    auto instant = read_rfc3339(text);
    if (!instant) return std::unexpected(IdentityError::invalid_time(std::move(instant.error())));
    return *instant;
}

namespace {

struct CivilDay {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date of a day count since 1970-01-01, for any
// count (H. Hinnant's civil_from_days, in 64-bit arithmetic): the calendar
// types of <chrono> stop at the years -32767 and 32767.
CivilDay civil_from_days(std::int64_t z) noexcept {
    z += 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;                                         // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                   // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                        // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string format_whole(std::int64_t unix_seconds) {
    std::int64_t days = unix_seconds / 86'400;
    std::int64_t in_day = unix_seconds % 86'400;
    if (in_day < 0) {
        in_day += 86'400;
        days -= 1;
    }
    const CivilDay date = civil_from_days(days);
    const int hour = static_cast<int>(in_day / 3'600);
    const int minute = static_cast<int>(in_day / 60 % 60);
    const int second = static_cast<int>(in_day % 60);
    // A negative year only arises by arithmetic outside the text's range; it
    // keeps four digits after its sign.
    const unsigned long long year_digits =
        date.year < 0 ? 0ULL - static_cast<unsigned long long>(date.year) : static_cast<unsigned long long>(date.year);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%04llu-%02u-%02uT%02d:%02d:%02d", date.year < 0 ? "-" : "", year_digits,
                  date.month, date.day, hour, minute, second);
    return buf;
}

}  // namespace

std::string format_rfc3339_seconds(UtcInstant instant) { return format_whole(instant.unix_seconds()) + "Z"; }

std::string format_rfc3339_fraction(UtcInstant instant) {
    std::int64_t nanos = instant.subsec_nanos();
    std::string out = format_whole(instant.unix_seconds());
    if (nanos != 0) {
        int width = 9;
        if (nanos % 1'000'000 == 0) {
            nanos /= 1'000'000;
            width = 3;
        } else if (nanos % 1'000 == 0) {
            nanos /= 1'000;
            width = 6;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, ".%0*lld", width, static_cast<long long>(nanos));
        out += buf;
    }
    out += 'Z';
    return out;
}

std::int64_t unix_seconds_floor(UtcInstant instant) { return instant.unix_seconds(); }

}  // namespace quorix::identity
