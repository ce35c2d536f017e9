#pragma once

// What the command says: exit statuses, failures, output in readable or
// JSON form, and the escaping that keeps outside text from steering the
// terminal.

#include <expected>
#include <string>
#include <string_view>

#include "quorix/identity/json.hpp"

namespace quorix::cli {

// Exit statuses of the command.
inline constexpr int kExitOk = 0;        // success, or "allowed"
inline constexpr int kExitNegative = 1;  // denied, no active grant, verification or admission failed
inline constexpr int kExitUsage = 2;     // the command line is wrong
inline constexpr int kExitStore = 3;     // the store, a file or a stream failed

// Why a command stopped: the exit status and a one-line message (without the
// "quorix: " prefix).
struct Failure {
    int status = kExitStore;
    std::string message;
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(int status, std::string message) {
    return std::unexpected(Failure{status, std::move(message)});
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view text);

// The text with every control character (C0, DEL, C1) and every byte that is
// not part of well-formed UTF-8 written as an escape: "\n", "\r", "\t",
// "\x1B", "\u0085", "\xFF". Everything else is kept as it is. With
// keep_tabs, a horizontal tab stays a tab.
std::string printable(std::string_view text, bool keep_tabs = false);

// Where a command writes. In JSON mode every command writes exactly one JSON
// object to standard output; failures also go to standard error as one line.
class Output {
public:
    explicit Output(bool json) : json_(json) {}
    bool json() const noexcept { return json_; }

    // Readable text, written only in readable mode (a line break is added).
    // Control characters in it are escaped (tabs excepted), so text taken
    // from certificates and records can neither move the cursor nor forge
    // a line.
    void line(std::string_view text) const;
    // A document's exact text (canonical or storage form), written only in
    // readable mode, with a line break added.
    void document_text(std::string_view text) const;
    // The JSON object, written only in JSON mode.
    void object(const Json& value) const;
    // Writes the failure to standard error and, in JSON mode, an object
    // {"error": message, "status": status} (merged into `extra` when given)
    // to standard output. Returns the failure's status.
    int failure(const Failure& failure, Json extra = Json::object()) const;

private:
    bool json_;
};

// Prints "quorix: " + message on standard error, as one line with control
// characters escaped.
void print_error(std::string_view message);

// Flushes standard output before the program exits. Returns `status`, or
// kExitStore after printing "cannot write standard output: ..." when
// anything written to it was lost (a full disk, a closed descriptor).
int finish_output(int status);

}  // namespace quorix::cli
