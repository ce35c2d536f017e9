#pragma once

// The error of the request library: one sentence saying what failed.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorix::request {

class RequestError {
public:
    explicit RequestError(std::string message) : message_(std::move(message)) {}

    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const RequestError&, const RequestError&) = default;

private:
    std::string message_;
};

template <class T>
using RequestResult = std::expected<T, RequestError>;

inline std::unexpected<RequestError> fail(std::string message) {
    return std::unexpected(RequestError{std::move(message)});
}

// `text` as it may appear in a message: at most `limit` bytes, printable
// ASCII only (anything else written \xNN), in double quotes with `"` and
// `\` escaped, so that nothing a request carries reaches a reader unescaped.
std::string quoted_text(std::string_view text, std::size_t limit = 80);

}  // namespace quorix::request
