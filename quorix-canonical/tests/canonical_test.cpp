#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorix/canonical/jcs.hpp"

namespace quorix::canonical {
namespace {

// RFC 8785, section 3.2.2: the sample input and its canonical text.
TEST(Canonical, RfcSampleDocument) {
    const std::string input = R"({
  "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
  "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
  "literals": [null, true, false]
})";
    const std::string want =
        "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
        "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}";
    EXPECT_EQ(canonicalize(Json::parse(input)), want);
}

// RFC 8785, section 3.2.3: member names sorted by UTF-16 code units.
TEST(Canonical, RfcSortingSample) {
    const std::string input = R"({
  "\u20ac": "Euro Sign",
  "\r": "Carriage Return",
  "\ufb33": "Hebrew Letter Dalet With Dagesh",
  "1": "One",
  "\ud83d\ude00": "Emoji: Grinning Face",
  "\u0080": "Control",
  "\u00f6": "Latin Small Letter O With Diaeresis"
})";
    const std::string want =
        "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
        "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
        "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}";
    EXPECT_EQ(canonicalize(Json::parse(input)), want);
}

TEST(Canonical, Utf16OrderAroundThePrivateUseArea) {
    Json v = Json::object();
    v["\xEE\x80\x80"] = 1;      // U+E000
    v["\xF4\x8F\xBF\xBD"] = 2;  // U+10FFFD
    v["\xED\x9F\xBF"] = 3;      // U+D7FF
    v["\xEF\xBF\xBD"] = 4;      // U+FFFD
    v["\xF0\x90\x80\x80"] = 5;  // U+10000
    v["a\xEE\x80\x80"] = 6;
    v["a\xF0\x90\x80\x80"] = 7;
    v["a"] = 8;
    EXPECT_EQ(canonicalize(v),
              "{\"a\":8,\"a\xF0\x90\x80\x80\":7,\"a\xEE\x80\x80\":6,\"\xED\x9F\xBF\":3,\"\xF0\x90\x80\x80\":5,"
              "\"\xF4\x8F\xBF\xBD\":2,\"\xEE\x80\x80\":1,\"\xEF\xBF\xBD\":4}");
}

TEST(Canonical, StringEscapes) {
    std::string all_controls;
    for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
    EXPECT_EQ(canonicalize(Json(all_controls)),
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
              "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
              "\\u001e\\u001f\"");
    EXPECT_EQ(canonicalize(Json("q\"b\\s/ \x7F \xE2\x80\xA8 \xF0\x9F\x98\x80")),
              "\"q\\\"b\\\\s/ \x7F \xE2\x80\xA8 \xF0\x9F\x98\x80\"");
    EXPECT_EQ(canonicalize(Json::object({{"k\n", "v"}})), "{\"k\\n\":\"v\"}");
}

// Characters that are written differently, or begin a multi-byte sequence,
// at every place within and across eight-byte runs of plain characters.
TEST(Canonical, StringEscapesAtEveryOffset) {
    struct Special {
        std::string raw;
        std::string written;
    };
    const Special specials[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\n", "\\n"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x1F", "\\u001f"},
        {"\x7F", "\x7F"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {" ", " "},
    };
    for (const auto& special : specials) {
        for (std::size_t at = 0; at <= 19; ++at) {
            const std::string before(at, 'a');
            const std::string after(19 - at, 'z');
            EXPECT_EQ(canonicalize(Json(before + special.raw + after)), "\"" + before + special.written + after + "\"")
                << "at " << at << ": " << special.written;
        }
    }
}

TEST(Canonical, StructureWithoutWhiteSpace) {
    const Json v = Json::parse(R"({ "b" : [ 1 , { "d" : null , "c" : true } ] , "a" : { } , "e" : [ ] })");
    EXPECT_EQ(canonicalize(v), R"({"a":{},"b":[1,{"c":true,"d":null}],"e":[]})");
}

TEST(Canonical, Integers) {
    EXPECT_EQ(canonicalize(Json(std::int64_t{-9007199254740991})), "-9007199254740991");
    EXPECT_EQ(canonicalize(Json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
    EXPECT_EQ(canonicalize(Json(std::int64_t{std::numeric_limits<std::int64_t>::min()})), "-9223372036854775808");
    EXPECT_EQ(canonicalize(Json(0)), "0");
}

struct NumberCase {
    double value;
    const char* text;
};

class NumberLayout : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberLayout, FollowsEcmaScript) { EXPECT_EQ(canonicalize(Json(GetParam().value)), GetParam().text); }

double bits(std::uint64_t b) { return std::bit_cast<double>(b); }

INSTANTIATE_TEST_SUITE_P(
    Table, NumberLayout,
    ::testing::Values(
        NumberCase{0.0, "0"}, NumberCase{-0.0, "0"}, NumberCase{1.0, "1"}, NumberCase{100.0, "100"},
        NumberCase{-15.0, "-15"}, NumberCase{4.35, "4.35"}, NumberCase{0.1 + 0.2, "0.30000000000000004"},
        NumberCase{1e21, "1e+21"}, NumberCase{1e20, "100000000000000000000"},
        NumberCase{123456789012345680000.0, "123456789012345680000"}, NumberCase{1.5e21, "1.5e+21"},
        NumberCase{1e-7, "1e-7"}, NumberCase{1.5e-7, "1.5e-7"}, NumberCase{1e-6, "0.000001"},
        NumberCase{0.000001234, "0.000001234"}, NumberCase{-0.5, "-0.5"}, NumberCase{123.456, "123.456"},
        NumberCase{5e-324, "5e-324"}, NumberCase{1.7976931348623157e308, "1.7976931348623157e+308"},
        NumberCase{-1e300, "-1e+300"},
        // RFC 8785, appendix B.
        NumberCase{bits(0x0000000000000000), "0"}, NumberCase{bits(0x8000000000000000), "0"},
        NumberCase{bits(0x0000000000000001), "5e-324"}, NumberCase{bits(0x8000000000000001), "-5e-324"},
        NumberCase{bits(0x7fefffffffffffff), "1.7976931348623157e+308"},
        NumberCase{bits(0xffefffffffffffff), "-1.7976931348623157e+308"},
        NumberCase{bits(0x4340000000000000), "9007199254740992"},
        NumberCase{bits(0xc340000000000000), "-9007199254740992"},
        NumberCase{bits(0x4430000000000000), "295147905179352830000"},
        NumberCase{bits(0x44b52d02c7e14af5), "9.999999999999997e+22"}, NumberCase{bits(0x44b52d02c7e14af6), "1e+23"},
        NumberCase{bits(0x44b52d02c7e14af7), "1.0000000000000001e+23"},
        NumberCase{bits(0x444b1ae4d6e2ef4e), "999999999999999700000"},
        NumberCase{bits(0x444b1ae4d6e2ef4f), "999999999999999900000"}, NumberCase{bits(0x444b1ae4d6e2ef50), "1e+21"},
        NumberCase{bits(0x3eb0c6f7a0b5ed8c), "9.999999999999997e-7"}, NumberCase{bits(0x3eb0c6f7a0b5ed8d), "0.000001"},
        NumberCase{bits(0x41b3de4355555553), "333333333.3333332"},
        NumberCase{bits(0x41b3de4355555554), "333333333.33333325"},
        NumberCase{bits(0x41b3de4355555555), "333333333.3333333"},
        NumberCase{bits(0x41b3de4355555556), "333333333.3333334"},
        NumberCase{bits(0x41b3de4355555557), "333333333.33333343"},
        NumberCase{bits(0xbecbf647612f3696), "-0.0000033333333333333333"},
        NumberCase{bits(0x43143ff3c1cb0959), "1424953923781206.2"}));

TEST(CanonicalDeath, NonFiniteNumberStopsTheProcess) {
    EXPECT_DEATH(canonicalize(Json(std::numeric_limits<double>::infinity())), "canonicalizing a Value is infallible");
    EXPECT_DEATH(canonicalize(Json::array({std::numeric_limits<double>::quiet_NaN()})),
                 "canonicalizing a Value is infallible");
}

TEST(CanonicalDeath, InvalidUtf8StopsTheProcess) {
    EXPECT_DEATH(canonicalize(Json(std::string("a\xFF"))), "canonicalizing a Value is infallible");
    EXPECT_DEATH(canonicalize(Json::object({{std::string("\xC0\xAF"), 1}})), "canonicalizing a Value is infallible");
}

// Generated and mutated texts: whatever is admitted is read by the JSON
// reader, and its canonical text is admitted again and reads back equal.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        value(out, 0);
        return out;
    }

    std::string mutate(std::string text) {
        const int edits = 1 + pick(3);
        for (int i = 0; i < edits && !text.empty(); ++i) {
            const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
            switch (pick(4)) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, interesting()); break;
                case 2: text[at] = interesting(); break;
                default: text.insert(at, text.substr(pick(static_cast<int>(text.size())), 1 + pick(6))); break;
            }
        }
        return text;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    char interesting() {
        static constexpr char kBytes[] = "{}[],:\"\\ -+.eE0123456789ntfu\t\x7F\xC3\xA9\xEF\xBF\xBE\xF0\x9F";
        return kBytes[pick(sizeof kBytes - 1)];
    }

    void ws(std::string& out) {
        static constexpr const char* kWs[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
        out += kWs[pick(7)];
    }

    void string(std::string& out) {
        static constexpr const char* kPieces[] = {"a",
                                                  "b",
                                                  "key",
                                                  "\\n",
                                                  "\\\"",
                                                  "\\\\",
                                                  "\\/",
                                                  "\\u0041",
                                                  "\\u00e9",
                                                  "\xC3\xA9",
                                                  "\xE2\x82\xAC",
                                                  "\\u20AC",
                                                  "\xF0\x9F\x98\x80",
                                                  "\\uD83D\\uDE00",
                                                  "\\u001f",
                                                  "\x7F",
                                                  "\xEF\xAC\xB3",
                                                  "\\ufb33",
                                                  "\xEE\x80\x80"};
        out += '"';
        const int n = pick(4);
        for (int i = 0; i < n; ++i) out += kPieces[pick(sizeof kPieces / sizeof kPieces[0])];
        out += '"';
    }

    void number(std::string& out) {
        static constexpr const char* kNumbers[] = {"0",
                                                   "-0",
                                                   "1",
                                                   "-1",
                                                   "42",
                                                   "1.0",
                                                   "1.50e1",
                                                   "100e-2",
                                                   "9007199254740991",
                                                   "-9007199254740991",
                                                   "1e15",
                                                   "0.0e-9",
                                                   "12E+2",
                                                   "123456",
                                                   "7e0",
                                                   "2.5",
                                                   "1e16"};
        out += kNumbers[pick(sizeof kNumbers / sizeof kNumbers[0])];
    }

    void value(std::string& out, int depth) {
        const int kind = depth > 4 ? pick(5) : pick(7);
        switch (kind) {
            case 0: out += "null"; break;
            case 1: out += pick(2) ? "true" : "false"; break;
            case 2: number(out); break;
            case 3:
            case 4: string(out); break;
            case 5: {
                out += '[';
                const int n = pick(4);
                for (int i = 0; i < n; ++i) {
                    if (i) out += ',';
                    ws(out);
                    value(out, depth + 1);
                    ws(out);
                }
                out += ']';
                break;
            }
            default: {
                out += '{';
                const int n = pick(4);
                for (int i = 0; i < n; ++i) {
                    if (i) out += ',';
                    ws(out);
                    string(out);
                    ws(out);
                    out += ':';
                    value(out, depth + 1);
                }
                ws(out);
                out += '}';
                break;
            }
        }
    }

    std::mt19937 rng_;
};

TEST(CanonicalProperty, AdmittedTextsRoundTripThroughCanonicalForm) {
    Generator gen(20261215);
    int admitted = 0;
    int rejected = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string text = gen.document();
        if (i % 2 == 1) text = gen.mutate(text);
        const auto checked = check_admission(text);
        const auto doc = admit_document(text);
        ASSERT_EQ(checked.has_value(), doc.has_value()) << text;
        if (!doc) {
            ++rejected;
            ASSERT_TRUE(doc.error().is(CanonicalError::Kind::Admission)) << text << ": " << doc.error().message();
            continue;
        }
        ++admitted;
        const std::string canonical = canonicalize(*doc);
        const auto again = admit_document(canonical);
        ASSERT_TRUE(again.has_value()) << text << " -> " << canonical << ": " << again.error().message();
        EXPECT_EQ(*again, *doc) << text << " -> " << canonical;
        EXPECT_EQ(canonicalize(*again), canonical) << text;
    }
    // Both outcomes must actually be exercised.
    EXPECT_GT(admitted, 1000);
    EXPECT_GT(rejected, 500);
}

}  // namespace
}  // namespace quorix::canonical
