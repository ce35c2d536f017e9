#pragma once

// The Content-Digest field of RFC 9530 with the sha-256 algorithm.

#include <string>
#include <string_view>

#include "quorix/request/error.hpp"

namespace quorix::request {

inline constexpr std::string_view kContentDigestField = "Content-Digest";

// "sha-256=:<base64 of SHA-256(body)>:".
std::string content_digest(std::string_view body);

// Checks a Content-Digest field value against the body: it must be a
// dictionary with a "sha-256" member holding the body's 32-byte SHA-256;
// other algorithms are ignored. The error says which of these failed.
RequestResult<void> check_content_digest(std::string_view field_value, std::string_view body);

}  // namespace quorix::request
