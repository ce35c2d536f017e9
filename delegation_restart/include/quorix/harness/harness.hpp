// A small runner of named scenarios.
//
// A program hands a constant table of `Scenario` entries to `run`, which reads
// the command line, selects entries, runs the selected bodies (concurrently on
// several threads), prints one verdict line per entry and a summary, and
// returns the process exit status: 0 when no selected scenario failed, 101
// otherwise or when the command line is not accepted.
//
// Command line:
//   FILTER...              select names containing FILTER; with several
//                          filters a name is selected when any one matches
//   --exact                a filter must equal the whole name
//   --ignored              run only the entries marked ignored
//   --include-ignored      run ignored and not ignored entries
//   --nocapture            scenario output goes straight to stdout/stderr
//   --list                 print "NAME: test" for each selected entry, exit 0
//   --test-threads=N       run on N threads (also "--test-threads N"), N >= 1
//   --help, -h             print usage, exit 0
//   --                     every later argument is a filter
// Any other argument starting with '-' is refused (message on stderr, 101).
//
// Output discipline: a scenario writes through `out()` and `err()`. Without
// --nocapture that text is kept in a per-scenario buffer and printed only if
// the scenario fails. With --nocapture it reaches the process's standard
// output / standard error line by line: every complete line is written whole
// and flushed at once, and an unfinished last line is completed with a line
// feed when the scenario ends. The runner itself only ever writes whole lines,
// so a scenario's line always starts at the beginning of a line and is never
// mixed with the runner's text.
#pragma once

#include <concepts>
#include <optional>
#include <ostream>
#include <source_location>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorix::harness {

// One named scenario. `body` passes by returning and fails by throwing
// (normally through `fail` or one of the checks). With `expects_failure` the
// verdict is reversed: the scenario passes only when its body fails.
struct Scenario {
    std::string_view name;
    bool ignored = false;
    std::optional<std::string_view> ignore_reason = std::nullopt;
    bool expects_failure = false;
    void (*body)() = nullptr;
};

// Runs the scenarios of `table` as the command line asks; returns 0 or 101.
int run(std::span<const Scenario> table, int argc, char** argv);

// Exit statuses returned by `run`.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 101;

// What a failing scenario throws.
struct Failure {
    std::string message;
    std::source_location location = std::source_location::current();
};

// Stops the current scenario with `message`.
[[noreturn]] void fail(std::string message, std::source_location location = std::source_location::current());

// The current scenario's standard output and standard error (see above).
// Called outside a running scenario they are std::cout and std::cerr.
std::ostream& out();
std::ostream& err();

// Fails with `message` unless `condition` holds.
void check(bool condition, std::string_view message, std::source_location location = std::source_location::current());

namespace detail {

template <class T>
concept Printable = requires(std::ostream& os, const T& value) {
    os << value;
};

// Only the standard text types are quoted; other types convertible to text
// (a JSON value, for one) print through their own operator<<.
template <class T>
concept TextLike = std::same_as<T, std::string> || std::same_as<T, std::string_view> || std::same_as < std::decay_t<T>,
const char* > || std::same_as<std::decay_t<T>, char*>;

// Integers other than bool and the character types compare by value, so that
// mixing signed and unsigned operands is safe and warning free.
template <class T>
concept PlainInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// Text of a text-like value; nothing for a null character pointer.
template <TextLike T>
std::optional<std::string_view> as_text(const T& value) {
    if constexpr (std::is_pointer_v<T>) {
        if (value == nullptr) return std::nullopt;
    }
    return std::string_view(value);
}

template <class T>
std::string describe(const T& value) {
    std::ostringstream os;
    if constexpr (std::same_as<T, std::nullptr_t>) {
        os << "nullptr";
    } else if constexpr (TextLike<T>) {
        const auto text = as_text(value);
        if (!text) return "nullptr";
        os << '"';
        for (char c : *text) {
            switch (c) {
                case '"': os << "\\\""; break;
                case '\\': os << "\\\\"; break;
                case '\n': os << "\\n"; break;
                case '\r': os << "\\r"; break;
                case '\t': os << "\\t"; break;
                default: os << c; break;
            }
        }
        os << '"';
    } else if constexpr (std::same_as<T, bool>) {
        os << (value ? "true" : "false");
    } else if constexpr (std::same_as<T, char>) {
        os << '\'' << value << '\'';
    } else if constexpr (std::is_enum_v<T> && !Printable<T>) {
        os << static_cast<long long>(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (Printable<T>) {
        os << value;
    } else {
        os << "<value without operator<<>";
    }
    return std::move(os).str();
}

template <class L, class R>
bool equal(const L& left, const R& right) {
    if constexpr (PlainInteger<L> && PlainInteger<R>) {
        return std::cmp_equal(left, right);
    } else if constexpr (TextLike<L> && TextLike<R>) {
        return as_text(left) == as_text(right);
    } else {
        return left == right;
    }
}

// "assertion `left OP right` failed[: MESSAGE]\n  left: L\n right: R"
std::string assertion_message(std::string_view op, std::string_view message, const std::string& left,
                              const std::string& right);

}  // namespace detail

// Fails, reporting both values, unless `left == right`.
template <class L, class R>
void check_eq(const L& left, const R& right, std::string_view message = {},
              std::source_location location = std::source_location::current()) {
    if (!detail::equal(left, right)) {
        fail(detail::assertion_message("==", message, detail::describe(left), detail::describe(right)), location);
    }
}

// Fails, reporting both values, if `left == right`.
template <class L, class R>
void check_ne(const L& left, const R& right, std::string_view message = {},
              std::source_location location = std::source_location::current()) {
    if (detail::equal(left, right)) {
        fail(detail::assertion_message("!=", message, detail::describe(left), detail::describe(right)), location);
    }
}

}  // namespace quorix::harness
