#include "quorix/identity/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace codec = quorix::identity::codec;
using codec::Base32Error;
using codec::Bytes;

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct TextVector {
    std::string plain;
    std::string encoded;
};

}  // namespace

// ---------------------------------------------------------------- base32

TEST(Base32, Rfc4648VectorsWithoutPadding) {
    const std::vector<TextVector> vectors = {
        {"", ""},
        {"f", "MY"},
        {"fo", "MZXQ"},
        {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(codec::base32_encode(bytes_of(v.plain)), v.encoded);
        auto decoded = codec::base32_decode(v.encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        EXPECT_EQ(*decoded, bytes_of(v.plain));
    }
}

TEST(Base32, ThirtyTwoBytesRoundTripIn52Characters) {
    Bytes bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 255);
    const std::string text = codec::base32_encode(bytes);
    EXPECT_EQ(text.size(), 52u);
    auto decoded = codec::base32_decode(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
}

TEST(Base32, DecodeErrors) {
    using K = Base32Error::Kind;
    struct Case {
        std::string text;
        Base32Error expected;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"mzxw6", {K::InvalidSymbol, 0}, "invalid symbol at 0"},
        {"MZXw6", {K::InvalidSymbol, 3}, "invalid symbol at 3"},
        {"MZXW6YQ=", {K::InvalidSymbol, 7}, "invalid symbol at 7"},
        {"MZ XW", {K::InvalidSymbol, 2}, "invalid symbol at 2"},
        {"MZX1", {K::InvalidSymbol, 3}, "invalid symbol at 3"},
        {"MZX8", {K::InvalidSymbol, 3}, "invalid symbol at 3"},
        {"M", {K::InvalidLength, 0}, "invalid length at 0"},
        {"MZX", {K::InvalidLength, 0}, "invalid length at 0"},
        {"MZXW6Y", {K::InvalidLength, 0}, "invalid length at 0"},
        {"MZXW6YTBM", {K::InvalidLength, 8}, "invalid length at 8"},
        {"MZXW6YTBOIMZXW", {K::InvalidLength, 8}, "invalid length at 8"},
        // The length is judged before the symbols.
        {"m", {K::InvalidLength, 0}, "invalid length at 0"},
        {"MZ", {K::NonZeroTrailingBits, 1}, "non-zero trailing bits at 1"},
        {"MZXR", {K::NonZeroTrailingBits, 3}, "non-zero trailing bits at 3"},
        {"MZXW7", {K::NonZeroTrailingBits, 4}, "non-zero trailing bits at 4"},
        {"MZXW6YR", {K::NonZeroTrailingBits, 6}, "non-zero trailing bits at 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = codec::base32_decode(c.text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.expected);
        EXPECT_EQ(decoded.error().message(), c.description);
    }
}

TEST(Base32, Last4BitsOf52CharactersMustBeZero) {
    std::string text = codec::base32_encode(Bytes(32, 0xAB));
    ASSERT_EQ(text.size(), 52u);
    for (char last : std::string("BCDEFGHIJKLMNOP")) {
        text.back() = last;
        auto decoded = codec::base32_decode(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error().message(), "non-zero trailing bits at 51");
    }
}

// ---------------------------------------------------------------- base58btc

TEST(Base58, KnownVectorsAndLeadingZeros) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{0x00}, "1"},
        {{0x00, 0x00, 0x01}, "112"},
        {{0x39}, "z"},
        {{0x3A}, "21"},
        {bytes_of("Hello World!"), "2NEpo7TZRRrLZSi2U"},
        {bytes_of("The quick brown fox jumps over the lazy dog."),
         "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
        {{0x00, 0x00, 0x28, 0x7F, 0xB4, 0xCD}, "11233QC4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(codec::base58_encode(c.bytes), c.text);
        auto decoded = codec::base58_decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(Base58, RoundTripsAllByteValues) {
    Bytes bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(255 - i));
    auto decoded = codec::base58_decode(codec::base58_encode(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
}

TEST(Base58, DecodeErrors) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"0", "provided string contained invalid character '0' at byte 0"},
        {"abc0", "provided string contained invalid character '0' at byte 3"},
        {"12O", "provided string contained invalid character 'O' at byte 2"},
        {"1I", "provided string contained invalid character 'I' at byte 1"},
        {"l", "provided string contained invalid character 'l' at byte 0"},
        {"z#key-1", "provided string contained invalid character '#' at byte 1"},
        {"ab c", "provided string contained invalid character ' ' at byte 2"},
        {"a'", "provided string contained invalid character '\\'' at byte 1"},
        {"a\n", "provided string contained invalid character '\\n' at byte 1"},
        {"a\x01", "provided string contained invalid character '\\u{1}' at byte 1"},
        {"ab\xC3\xA9", "provided string contained non-ascii character starting at byte 2"},
        {"\xFF", "provided string contained non-ascii character starting at byte 0"},
        // The first offending byte decides.
        {"a0\xC3\xA9", "provided string contained invalid character '0' at byte 1"},
        {"a\xC3\xA9"
         "0",
         "provided string contained non-ascii character starting at byte 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = codec::base58_decode(c.text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(Base58, LongInputDoesNotCrash) {
    const std::string text(4000, 'z');
    auto decoded = codec::base58_decode(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(codec::base58_encode(*decoded), text);
}

// The decoder takes several digits at a time; the number must be the one a
// digit-at-a-time decoding gives, for texts of every length and with any
// number of leading "1" digits.
Bytes base58_digit_by_digit(const std::string& text) {
    static const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    Bytes little;
    for (const char c : text) {
        std::uint32_t carry = static_cast<std::uint32_t>(alphabet.find(c));
        for (auto& b : little) {
            carry += static_cast<std::uint32_t>(b) * 58;
            b = static_cast<std::uint8_t>(carry & 0xFF);
            carry >>= 8;
        }
        for (; carry > 0; carry >>= 8) little.push_back(static_cast<std::uint8_t>(carry & 0xFF));
    }
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;
    Bytes out(ones, 0);
    out.insert(out.end(), little.rbegin(), little.rend());
    return out;
}

TEST(Base58, DecodesAsDigitByDigit) {
    static const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::size_t length = next() % 120;
        std::string text;
        const std::size_t ones = round % 4 == 0 ? next() % 5 : 0;
        for (std::size_t i = 0; i < length; ++i)
            text.push_back(i < ones ? '1' : alphabet[next() % (round % 3 == 0 ? 2 : alphabet.size())]);
        SCOPED_TRACE(text);
        auto decoded = codec::base58_decode(text);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        ASSERT_EQ(*decoded, base58_digit_by_digit(text));
    }
}

// ---------------------------------------------------------------- base64

TEST(Base64, Rfc4648Vectors) {
    const std::vector<TextVector> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(codec::base64_encode(bytes_of(v.plain)), v.encoded);
        auto decoded = codec::base64_decode(v.encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, bytes_of(v.plain));
    }
}

TEST(Base64, UsesPlusAndSlash) {
    const Bytes bytes = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(codec::base64_encode(bytes), "+/+/");
    auto decoded = codec::base64_decode("+/+/");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
}

TEST(Base64, RejectsNonCanonicalText) {
    const std::vector<std::string> bad = {
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Zm9v\n",    // trailing newline
        "Zm 9v",     // white space
        "Zh==",      // non-zero trailing bits
        "Zm9=",      // non-zero trailing bits
        "Z===",      // too much padding
        "Zg==Zg==",  // padding in the middle
        "Zm-_",      // URL-safe alphabet
        "Zg====",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        auto decoded = codec::base64_decode(text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_FALSE(decoded.error().empty());
    }
}
