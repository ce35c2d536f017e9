#pragma once

// Conversions between Python values and the libraries' values: JSON values,
// UTC instants, document bytes, passwords and lists of texts.

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorix/identity/json.hpp"
#include "quorix/identity/time.hpp"

namespace quorix::python {

// Imports the datetime classes the conversions below use; called once when
// the extension is imported.
void import_time_classes();

// dict, list, str, int, bool and None for an admitted JSON value.
pybind11::object to_python(const Json& value);

// A timezone-aware datetime in UTC, to the microsecond (nanoseconds are
// truncated towards the past). TimeRangeError outside the years 1 to 9999.
pybind11::object to_datetime(identity::UtcInstant instant);

// A datetime.timedelta or a number of seconds, as whole microseconds.
// InvalidArgument for anything else.
std::chrono::microseconds to_duration(const pybind11::handle& value, const char* what);

// The bytes of a document argument: bytes, bytearray, memoryview or str
// (taken as UTF-8). TypeError for anything else.
std::string document_bytes(const pybind11::handle& value);

// The UTF-8 text of a str, or of bytes that are well-formed UTF-8.
// InvalidArgument for a str holding a lone surrogate or bytes that are not
// UTF-8; TypeError for anything else.
std::string text_arg(const pybind11::handle& value, const char* what);

// A text argument (str), or a list of them from any iterable of str; a single
// str counts as one item. InvalidArgument for a str holding a lone
// surrogate; TypeError for anything else.
std::vector<std::string> text_list(const pybind11::handle& value, const char* what);
std::optional<std::string> optional_text(const pybind11::handle& value, const char* what);

// A password held only as long as an operation needs it; its bytes are wiped
// when it is destroyed. The Python object it came from is not ours to wipe.
// The text lives on the heap and moves only as a pointer, so no copy is
// left behind in a moved-from object.
class Password {
public:
    Password(const char* data, std::size_t size) : text_(std::make_unique<std::string>(data, size)) {}
    Password(Password&&) noexcept = default;
    Password& operator=(Password&& other) noexcept;
    ~Password();

    std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }

private:
    void wipe() noexcept;
    std::unique_ptr<std::string> text_;
};

// None gives nothing; str (as UTF-8) or bytes-like a password. An empty
// password is an InvalidArgument.
std::optional<Password> read_password(const pybind11::handle& value);

}  // namespace quorix::python
