// Base32 and base58btc are written by hand rather than taken from a library:
// the error texts and positions they report (for example "invalid symbol at 3"
// or "provided string contained invalid character '0' at byte 7") reach users
// verbatim, so the codec has to produce exactly those. Base64 is plain enough
// to do by hand as well, with strictly canonical decoding.

#include "quorix/identity/codec.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace quorix::identity::codec {

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;

// Reverse table of an alphabet: symbol byte -> value, kInvalid elsewhere.
template <std::size_t N>
constexpr std::array<std::uint8_t, 256> reverse_table(const char (&alphabet)[N]) {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (std::size_t i = 0; i + 1 < N; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto kBase32Values = reverse_table(kBase32Alphabet);
constexpr auto kBase58Values = reverse_table(kBase58Alphabet);
constexpr auto kBase64Values = reverse_table(kBase64Alphabet);

// A character as shown inside single quotes in base58 error texts: printable
// ASCII as itself, the usual escapes for quote, backslash and whitespace
// controls, and \u{..} for the remaining control characters.
std::string quoted_char(unsigned char c) {
    switch (c) {
        case '\0': return "\\0";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\'': return "\\'";
        case '\\': return "\\\\";
        default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        return buf;
    }
    return std::string(1, static_cast<char>(c));
}

}  // namespace

// ---------------------------------------------------------------- base32

std::string Base32Error::message() const {
    const char* what = "";
    switch (kind) {
        case Kind::InvalidSymbol: what = "invalid symbol"; break;
        case Kind::InvalidLength: what = "invalid length"; break;
        case Kind::NonZeroTrailingBits: what = "non-zero trailing bits"; break;
    }
    return std::string(what) + " at " + std::to_string(position);
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kBase32Alphabet[(buffer >> bits) & 0x1F]);
        }
        buffer &= (1u << bits) - 1;
    }
    if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1F]);
    return out;
}

std::expected<Bytes, Base32Error> base32_decode(std::string_view text) {
    using Kind = Base32Error::Kind;
    const std::size_t len = text.size();
    const std::size_t rem = len % 8;
    if (rem == 1 || rem == 3 || rem == 6) return std::unexpected(Base32Error{Kind::InvalidLength, len - rem});

    Bytes out;
    out.reserve(len * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t v = kBase32Values[static_cast<unsigned char>(text[i])];
        if (v == kInvalid) return std::unexpected(Base32Error{Kind::InvalidSymbol, i});
        buffer = (buffer << 5) | v;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    // Fewer than 8 bits remain; they are padding and must be zero.
    if (buffer != 0) return std::unexpected(Base32Error{Kind::NonZeroTrailingBits, len - 1});
    return out;
}

// ---------------------------------------------------------------- base58btc

std::string base58_encode(std::span<const std::uint8_t> bytes) {
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

    // Base-58 digits, least significant first. log(256)/log(58) < 1.37.
    std::vector<std::uint8_t> digits;
    digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        std::uint32_t carry = bytes[i];
        for (auto& d : digits) {
            carry += static_cast<std::uint32_t>(d) << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }

    std::string out(zeros, '1');
    out.reserve(zeros + digits.size());
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
    return out;
}

std::expected<Bytes, std::string> base58_decode(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80)
            return std::unexpected("provided string contained non-ascii character starting at byte " +
                                   std::to_string(i));
        if (kBase58Values[c] == kInvalid)
            return std::unexpected("provided string contained invalid character '" + quoted_char(c) + "' at byte " +
                                   std::to_string(i));
    }

    // The number, in 32-bit limbs, least significant first; it takes up to
    // five digits at a time (58^5 < 2^32), so that a signature's 88 digits
    // cost 18 passes over the limbs rather than one per digit.
    std::vector<std::uint32_t> limbs;
    limbs.reserve(text.size() / 5 + 2);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t take = std::min<std::size_t>(5, text.size() - i);
        std::uint32_t chunk = 0;
        std::uint32_t scale = 1;
        for (std::size_t j = 0; j < take; ++j, ++i) {
            chunk = chunk * 58 + kBase58Values[static_cast<unsigned char>(text[i])];
            scale *= 58;
        }
        std::uint64_t carry = chunk;
        for (auto& limb : limbs) {
            const std::uint64_t t = std::uint64_t{limb} * scale + carry;
            limb = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));  // carry < scale < 2^32
    }

    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;

    // Leading "1" digits are zero bytes; then the number, most significant
    // byte first, without leading zeros.
    Bytes out(ones, 0);
    out.reserve(ones + limbs.size() * 4);
    bool started = false;
    for (std::size_t l = limbs.size(); l-- > 0;) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            const auto byte = static_cast<std::uint8_t>(limbs[l] >> shift);
            if (!started && byte == 0) continue;
            started = true;
            out.push_back(byte);
        }
    }
    return out;
}

// ---------------------------------------------------------------- base64

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[(n >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(n >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(n >> 6) & 0x3F]);
        out.push_back(kBase64Alphabet[n & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out.push_back(kBase64Alphabet[(n >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(n >> 12) & 0x3F]);
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(kBase64Alphabet[(n >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(n >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(n >> 6) & 0x3F]);
        out.push_back('=');
    }
    return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected("invalid base64 length " + std::to_string(text.size()));
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    const std::size_t data_len = text.size() - pad;

    Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        const std::uint8_t v = kBase64Values[static_cast<unsigned char>(text[i])];
        if (v == kInvalid) return std::unexpected("invalid base64 symbol at " + std::to_string(i));
        buffer = (buffer << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    if (buffer != 0) return std::unexpected("non-zero trailing bits in base64 at " + std::to_string(data_len - 1));
    return out;
}

}  // namespace quorix::identity::codec
