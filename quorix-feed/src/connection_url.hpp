#pragma once

// Connection URLs as libpq reads them (a URI or a conninfo string), and the
// rule that no message carries a password.

#include <string>
#include <string_view>

#include "quorix/feed/engine.hpp"
#include "quorix/feed/error.hpp"

namespace quorix::feed {

// The password `url` holds, "" when none; InvalidArgument (naming libpq's
// reason, never the password) when libpq cannot read it. The caller wipes
// what it is given.
FeedResult<std::string> url_password(std::string_view url);

// Every occurrence of `secret` in `text` replaced by "***".
std::string without_secret(std::string text, std::string_view secret);

// A libpq message on one line, without the blanks around it.
std::string trimmed(std::string_view text);

}  // namespace quorix::feed
