#pragma once

// The error of the feed library: what failed, in one sentence, and of which
// kind, so that a front-end can choose its exit status.

#include <expected>
#include <string>
#include <utility>

namespace quorix::feed {

class FeedError {
public:
    enum class Kind {
        InvalidArgument,  // a feed name, URL, duration or identity that cannot be used
        NotFound,         // no such feed, trusted issuer or stored document
        Exists,           // a feed or trusted issuer of that name is recorded already
        Connection,       // the database cannot be reached, or the connection broke
        Database,         // the database answered with an error, or with something unexpected
        Store,            // the local store failed
        Refused,          // a document from the feed was refused (see the message)
        Conflict,         // the feed holds another entry of that sequence: the chain would fork
    };

    FeedError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const noexcept { return kind_; }
    bool is(Kind k) const noexcept { return kind_ == k; }
    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const FeedError&, const FeedError&) = default;

private:
    Kind kind_;
    std::string message_;
};

template <class T>
using FeedResult = std::expected<T, FeedError>;

inline std::unexpected<FeedError> feed_fail(FeedError::Kind kind, std::string message) {
    return std::unexpected(FeedError{kind, std::move(message)});
}

}  // namespace quorix::feed
