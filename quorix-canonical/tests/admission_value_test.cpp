// admit_document builds its value while checking; it must be exactly the
// value the JSON reader gives for the same bytes, number types included.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "quorix/canonical/jcs.hpp"

namespace {

using quorix::Json;

// Equal values of equal types all the way down (Json's own == treats 1,
// 1u and 1.0 as equal, and 0.0 as equal to -0.0).
::testing::AssertionResult same(const Json& a, const Json& b, const std::string& path = "$") {
    if (a.type() != b.type())
        return ::testing::AssertionFailure() << path << ": type " << a.type_name() << " vs " << b.type_name();
    switch (a.type()) {
        case Json::value_t::array:
            if (a.size() != b.size()) return ::testing::AssertionFailure() << path << ": sizes differ";
            for (std::size_t i = 0; i < a.size(); ++i)
                if (auto r = same(a[i], b[i], path + "[" + std::to_string(i) + "]"); !r) return r;
            return ::testing::AssertionSuccess();
        case Json::value_t::object: {
            if (a.size() != b.size()) return ::testing::AssertionFailure() << path << ": sizes differ";
            auto ib = b.items().begin();
            for (const auto& [key, value] : a.items()) {
                if (key != ib.key())
                    return ::testing::AssertionFailure() << path << ": names " << key << " vs " << ib.key();
                if (auto r = same(value, ib.value(), path + "." + key); !r) return r;
                ++ib;
            }
            return ::testing::AssertionSuccess();
        }
        case Json::value_t::number_float: {
            const double x = a.get<double>();
            const double y = b.get<double>();
            if (x != y || std::signbit(x) != std::signbit(y))
                return ::testing::AssertionFailure() << path << ": " << x << " vs " << y;
            return ::testing::AssertionSuccess();
        }
        default:
            if (a != b) return ::testing::AssertionFailure() << path << ": " << a.dump() << " vs " << b.dump();
            return ::testing::AssertionSuccess();
    }
}

void expect_same_as_reader(const std::string& text) {
    auto admitted = quorix::canonical::admit_document(text);
    ASSERT_TRUE(admitted.has_value()) << text;
    EXPECT_TRUE(same(*admitted, Json::parse(text))) << text;
}

TEST(AdmissionValue, SameAsTheReader) {
    const char* samples[] = {
        "null",
        "true",
        "false",
        "0",
        "-0",
        "7",
        "-7",
        "9007199254740991",
        "-9007199254740991",
        "1.0",
        "-0.0",
        "1.50e1",
        "100e-2",
        "1E+2",
        "0e999999",
        "-0e-5",
        "12.000",
        "\"\"",
        "\"plain\"",
        R"("esc \" \\ \/ \b \f \n \r \t")",
        R"("\u0041\u00e9\u20ac\ud83d\ude00")",
        "\"raw \xC3\xA9 \xF0\x9F\x98\x80\"",
        "[]",
        "{}",
        "[[]]",
        "[{}]",
        "{\"a\":{}}",
        "[1,[2,[3,[4]]],{\"x\":[]}]",
        R"({"z":1,"a":2,"m":{"k":[true,false,null]}})",
        R"({"@context":"https://x.example/ns","@type":"AgentDelegation","scope":{"permissions":["record"],"max_changes":12}})",
        " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : \"c\" } \n",
        R"({"\u0061b":1,"b\u0000":2})",
    };
    for (const char* s : samples) expect_same_as_reader(s);
}

// Strings and member names of every length around the inline and the
// reused buffers' sizes, plain and with an escape at the start, the middle
// or the end, in one object whose names grow and shrink.
TEST(AdmissionValue, SameAsTheReaderForStringsOfEveryLength) {
    auto quoted = [](const std::string& text) { return std::string(1, '"').append(text).append(1, '"'); };
    for (std::size_t length = 0; length <= 70; ++length) {
        const std::string plain(length, 'x');
        const std::string half(length / 2, 'y');
        const std::string texts[] = {plain, std::string("\\n").append(plain), half + std::string("\\u00e9") + half,
                                     plain + std::string("\\t")};
        std::string document = "{";
        for (std::size_t i = 0; i < std::size(texts); ++i) {
            if (i != 0) document += ",";
            document += quoted(texts[i] + std::to_string(i));
            document += ":";
            document += quoted(texts[std::size(texts) - 1 - i]);
        }
        document += ",\"a\":[";
        document += quoted(plain);
        document += ",";
        document += quoted(texts[2]);
        document += "]}";
        expect_same_as_reader(document);
    }
}

// Pseudo-random documents of every kind of value, nested.
std::string random_value(std::mt19937_64& rng, int depth) {
    const int kind = static_cast<int>(rng() % (depth > 4 ? 5 : 7));
    switch (kind) {
        case 0: return "null";
        case 1: return rng() % 2 ? "true" : "false";
        case 2: {
            const std::int64_t v = static_cast<std::int64_t>(rng() % 9007199254740991ULL) * (rng() % 2 ? 1 : -1);
            return std::to_string(v);
        }
        case 3: return std::to_string(rng() % 1000) + ".0e" + std::to_string(rng() % 3);
        case 4: {
            static const char* pieces[] = {"a", "\\n", "\\u00e9", "\xC3\xA9", "\\ud83d\\ude00", "\\\"", " ", "z"};
            std::string s = "\"";
            for (int i = static_cast<int>(rng() % 6); i > 0; --i) s += pieces[rng() % 8];
            return s + "\"";
        }
        case 5: {
            std::string s = "[";
            for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
                s += random_value(rng, depth + 1);
                if (i > 1) s += ",";
            }
            return s + "]";
        }
        default: {
            std::string s = "{";
            const int n = static_cast<int>(rng() % 5);
            for (int i = 0; i < n; ++i) {
                s += "\"k" + std::to_string(n - i) + "\":" + random_value(rng, depth + 1);
                if (i + 1 < n) s += ",";
            }
            return s + "}";
        }
    }
}

TEST(AdmissionValue, SameAsTheReaderOnRandomDocuments) {
    std::mt19937_64 rng(20261215);
    for (int i = 0; i < 500; ++i) expect_same_as_reader(random_value(rng, 0));
}

TEST(AdmissionValue, RejectedInputGivesNoValue) {
    // Faults after a partly built value give the check's own error.
    for (const char* s : {"[1,2,", "{\"a\":1,\"a\":2}", "[1.5]", "{\"a\":[tru]}", "{\"a\":\"\\ud800\"}"}) {
        auto admitted = quorix::canonical::admit_document(std::string(s));
        ASSERT_FALSE(admitted.has_value()) << s;
        ASSERT_EQ(admitted.error().kind(), quorix::canonical::CanonicalError::Kind::Admission) << s;
        const auto checked = quorix::canonical::check_admission(s);
        ASSERT_FALSE(checked.has_value()) << s;
        EXPECT_EQ(*admitted.error().admission_error(), checked.error()) << s;
    }
}

}  // namespace
