#pragma once

// Text codecs shared by the whole system. Base32 and base58btc are written by
// hand because their exact error texts and positions are part of what the
// system reports; base64 uses OpenSSL.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::identity::codec {

using Bytes = std::vector<std::uint8_t>;

// RFC 4648 base32, alphabet "A".."Z" "2".."7", upper case only, no padding,
// most significant bit first; the bits left over after the last whole byte
// must be zero.
struct Base32Error {
    enum class Kind { InvalidSymbol, InvalidLength, NonZeroTrailingBits };
    Kind kind;
    std::size_t position;  // character position, counted from 0

    // "invalid symbol at 3", "invalid length at 0", "non-zero trailing bits at 51"
    std::string message() const;
    [[deprecated("use message()")]] std::string describe() const { return message(); }
    friend bool operator==(const Base32Error&, const Base32Error&) = default;
};

std::string base32_encode(std::span<const std::uint8_t> bytes);
std::expected<Bytes, Base32Error> base32_decode(std::string_view text);

// base58btc (Bitcoin alphabet, no checksum). Decoding errors are the texts
// "provided string contained invalid character 'X' at byte N" and
// "provided string contained non-ascii character starting at byte N".
std::string base58_encode(std::span<const std::uint8_t> bytes);
std::expected<Bytes, std::string> base58_decode(std::string_view text);

// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: canonical padded form only; the error is a short description.
std::expected<Bytes, std::string> base64_decode(std::string_view text);

}  // namespace quorix::identity::codec
