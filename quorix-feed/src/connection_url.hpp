#pragma once

// Connection URLs as libpq reads them (a URI or a conninfo string), and the
// rule that no message carries a secret of theirs (a password, the password
// of an SSL key).

#include <string>
#include <string_view>
#include <vector>

#include "quorix/feed/engine.hpp"
#include "quorix/feed/error.hpp"

namespace quorix::feed {

// The keywords of libpq whose values are secrets: "password",
// "sslpassword" and "oauth_client_secret", and every other keyword that the
// libpq in use marks as one (PQconndefaults gives it the display character
// "*"), so that a secret keyword of a newer libpq is refused too.
const std::vector<std::string>& secret_keywords();

// The secrets a URL holds: each keyword given a value, and the values,
// wiped when this goes.
class UrlSecrets {
public:
    UrlSecrets() = default;
    UrlSecrets(const UrlSecrets&) = delete;
    UrlSecrets& operator=(const UrlSecrets&) = delete;
    UrlSecrets(UrlSecrets&&) = default;
    UrlSecrets& operator=(UrlSecrets&&) = default;
    ~UrlSecrets();

    void add(std::string keyword, std::string value);
    const std::vector<std::string>& keywords() const { return keywords_; }
    const std::vector<std::string>& values() const { return values_; }
    bool empty() const { return keywords_.empty(); }

private:
    std::vector<std::string> keywords_;
    std::vector<std::string> values_;
};

// The secrets `url` holds (none for a URL without any); InvalidArgument
// (naming libpq's reason, never a secret) when libpq cannot read it.
FeedResult<UrlSecrets> url_secrets(std::string_view url);

// Every occurrence of `secret` in `text` replaced by "***".
std::string without_secret(std::string text, std::string_view secret);

// A libpq message on one line, without the blanks around it.
std::string trimmed(std::string_view text);

}  // namespace quorix::feed
