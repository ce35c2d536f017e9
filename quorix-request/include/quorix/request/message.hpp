#pragma once

// An HTTP request as message signatures see it, without any HTTP library:
// the method, the absolute target URI, the header fields and the body. And
// what RFC 9421 makes of it: the values of covered components and the
// signature base.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/request/error.hpp"
#include "quorix/request/structured_fields.hpp"

namespace quorix::request {

// Bounds on a request taken from outside.
inline constexpr std::size_t kMaxFields = 128;
inline constexpr std::size_t kMaxFieldNameLength = 256;
inline constexpr std::size_t kMaxFieldValueLength = 64 * 1024;
inline constexpr std::size_t kMaxFieldsLength = 256 * 1024;  // all names and values together
inline constexpr std::size_t kMaxTargetUriLength = 8 * 1024;
inline constexpr std::size_t kMaxMethodLength = 32;

struct HttpField {
    std::string name;  // any letter case
    std::string value;

    friend bool operator==(const HttpField&, const HttpField&) = default;
};

struct HttpRequest {
    std::string method;      // "POST"
    std::string target_uri;  // absolute: "https://example.com/foo?x=1"
    std::vector<HttpField> fields;
    std::string body;
};

// Checks the request against the bounds above and that the method is a
// token, every field name a token and no field value holds a line break or
// another control character than tab. The error names the faulty part.
RequestResult<void> check_request_shape(const HttpRequest& request);

// The parts of an absolute "http" or "https" target URI. A URI with user
// information, a fragment, an empty host or a port that is not a number is
// refused.
struct TargetUri {
    std::string scheme;     // lower case
    std::string authority;  // host lower case, the scheme's default port dropped
    std::string path;       // "/" when empty
    std::string query;      // without "?"
    bool has_query = false;

    // "https://example.com" or "http://example.com:8080".
    std::string origin() const { return scheme + "://" + authority; }
};
RequestResult<TargetUri> parse_target_uri(std::string_view text);

// The value of one field: its field lines' values, each without leading and
// trailing spaces and tabs, joined by ", "; an error when the request has
// no line of that name (compared without regard to letter case).
RequestResult<std::string> field_value(const HttpRequest& request, std::string_view name);

// The signature base of RFC 9421 section 2.5 for the covered components and
// signature parameters of `signature_params`: each component's line, then
// the "@signature-params" line. Derived components: @method, @target-uri,
// @authority, @scheme, @request-target, @path, @query and @query-param
// (with its "name"); any other name is a field name, lower case, without
// parameters. A component named twice, an unknown derived component, a
// component parameter other than @query-param's name, or a field that is
// absent is an error.
RequestResult<std::string> signature_base(const HttpRequest& request, const TargetUri& target,
                                          const sf::InnerList& signature_params);

}  // namespace quorix::request
