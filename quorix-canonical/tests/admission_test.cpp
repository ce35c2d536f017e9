#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quorix/canonical/jcs.hpp"

namespace quorix::canonical {
namespace {

using Kind = AdmissionError::Kind;

AdmissionError syntax(std::size_t offset, std::string reason) {
    AdmissionError e;
    e.kind = Kind::Syntax;
    e.offset = offset;
    e.reason = std::move(reason);
    return e;
}

AdmissionError not_scalar(std::size_t offset, std::string reason) {
    AdmissionError e;
    e.kind = Kind::StringNotScalar;
    e.offset = offset;
    e.reason = std::move(reason);
    return e;
}

AdmissionError trailing(std::size_t offset) {
    AdmissionError e;
    e.kind = Kind::TrailingContent;
    e.offset = offset;
    return e;
}

AdmissionError duplicate(std::string name, std::size_t offset) {
    AdmissionError e;
    e.kind = Kind::DuplicateMember;
    e.name = std::move(name);
    e.offset = offset;
    return e;
}

AdmissionError token(Kind kind, std::string text) {
    AdmissionError e;
    e.kind = kind;
    e.token = std::move(text);
    return e;
}

AdmissionError too_deep(std::size_t offset) {
    AdmissionError e;
    e.kind = Kind::TooDeep;
    e.limit = 128;
    e.offset = offset;
    return e;
}

struct RejectCase {
    std::string input;
    AdmissionError expected;
};

class Rejected : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Rejected, ReportsTheFirstFault) {
    const auto& c = GetParam();
    const auto r = check_admission(c.input);
    ASSERT_FALSE(r.has_value()) << "admitted: " << c.input;
    EXPECT_EQ(r.error(), c.expected) << "input: " << c.input << "\n got: " << r.error().message()
                                     << "\n want: " << c.expected.message();
    // admit_document wraps the same error unchanged.
    const auto doc = admit_document(c.input);
    ASSERT_FALSE(doc.has_value());
    ASSERT_TRUE(doc.error().is(CanonicalError::Kind::Admission));
    EXPECT_EQ(*doc.error().admission_error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rejected,
    ::testing::Values(
        // grammar
        RejectCase{"", syntax(0, "expected a JSON value, found end of input")},
        RejectCase{" \t\r\n", syntax(4, "expected a JSON value, found end of input")},
        RejectCase{"[1,", syntax(3, "expected a JSON value, found end of input")},
        RejectCase{"{\"a\":", syntax(5, "expected a JSON value, found end of input")},
        RejectCase{"+1", syntax(0, "expected a JSON value")}, RejectCase{".5", syntax(0, "expected a JSON value")},
        RejectCase{"\xEF\xBB\xBF{}", syntax(0, "expected a JSON value")},
        RejectCase{"[1,]", syntax(3, "expected a JSON value")}, RejectCase{"[1, ]", syntax(4, "expected a JSON value")},
        RejectCase{"[,1]", syntax(1, "expected a JSON value")}, RejectCase{"'a'", syntax(0, "expected a JSON value")},
        RejectCase{"nul", syntax(0, "expected one of null, true, false")},
        RejectCase{"[True]", syntax(1, "expected a JSON value")},
        RejectCase{"[tru]", syntax(1, "expected one of null, true, false")},
        RejectCase{"fals", syntax(0, "expected one of null, true, false")},
        RejectCase{"nan", syntax(0, "expected one of null, true, false")},
        RejectCase{"[1 2]", syntax(3, "expected ',' or ']' in array")},
        RejectCase{"[1", syntax(2, "expected ',' or ']' in array")},
        RejectCase{"[01]", syntax(2, "expected ',' or ']' in array")},
        RejectCase{"[1}", syntax(2, "expected ',' or ']' in array")},
        RejectCase{"{\"a\":1,}", syntax(7, "object member name must be a string")},
        RejectCase{"{,}", syntax(1, "object member name must be a string")},
        RejectCase{"{a:1}", syntax(1, "object member name must be a string")},
        RejectCase{"{1:1}", syntax(1, "object member name must be a string")},
        RejectCase{"{", syntax(1, "object member name must be a string")},
        RejectCase{"{\"a\" 1}", syntax(5, "expected ':' after an object member name")},
        RejectCase{"{\"a\"", syntax(4, "expected ':' after an object member name")},
        RejectCase{"{\"a\":1 \"b\":2}", syntax(7, "expected ',' or '}' in object")},
        RejectCase{"{\"a\":1", syntax(6, "expected ',' or '}' in object")},
        RejectCase{"{\"a\":1]", syntax(6, "expected ',' or '}' in object")},
        RejectCase{"-", syntax(1, "expected a digit in a number")},
        RejectCase{"-a", syntax(1, "expected a digit in a number")},
        RejectCase{"[- 1]", syntax(2, "expected a digit in a number")},
        RejectCase{"1.", syntax(2, "expected a digit after the decimal point")},
        RejectCase{"1.e3", syntax(2, "expected a digit after the decimal point")},
        RejectCase{"1e", syntax(2, "expected a digit in the exponent")},
        RejectCase{"1E+", syntax(3, "expected a digit in the exponent")},
        RejectCase{"[1e-x]", syntax(4, "expected a digit in the exponent")},
        RejectCase{"\"a\\x\"", syntax(4, "unknown escape sequence")},
        RejectCase{"\"\\U0041\"", syntax(3, "unknown escape sequence")},
        RejectCase{"\"\\'\"", syntax(3, "unknown escape sequence")},
        // trailing content
        RejectCase{"{}{}", trailing(2)}, RejectCase{"1 2", trailing(2)}, RejectCase{"01", trailing(1)},
        RejectCase{"-01", trailing(2)}, RejectCase{"null x", trailing(5)}, RejectCase{"truefalse", trailing(4)},
        RejectCase{"[] \xEF\xBB\xBF", trailing(3)}, RejectCase{"\"a\"\"b\"", trailing(3)},
        // strings
        RejectCase{"\"abc", not_scalar(0, "unterminated string literal")},
        RejectCase{"[\"a\\n", not_scalar(1, "unterminated string literal")},
        RejectCase{"\"a\tb\"", not_scalar(2, "raw control character in string")},
        RejectCase{"\"a\nb\"", not_scalar(2, "raw control character in string")},
        RejectCase{std::string("\"\0\"", 3), not_scalar(1, "raw control character in string")},
        RejectCase{"\"ab\xFF\"", not_scalar(1, "invalid UTF-8")},
        RejectCase{"\"\\n\xC3\"", not_scalar(3, "invalid UTF-8")},                              // truncated sequence
        RejectCase{"\"x\xC0\xAF\"", not_scalar(1, "invalid UTF-8")},                            // overlong
        RejectCase{"\"x\xE0\x80\xAF\"", not_scalar(1, "invalid UTF-8")},                        // overlong
        RejectCase{"\"x\xED\xA0\x80\"", not_scalar(1, "invalid UTF-8")},                        // encoded surrogate
        RejectCase{"\"x\xF4\x90\x80\x80\"", not_scalar(1, "invalid UTF-8")},                    // above U+10FFFF
        RejectCase{"\"x\x80\"", not_scalar(1, "invalid UTF-8")},                                // stray continuation
        RejectCase{"\"x\xE2\x82", not_scalar(1, "invalid UTF-8")},                              // cut off by the end
        RejectCase{"\"ok\\t\xEF\xBF\xBE!\"", not_scalar(5, "Unicode noncharacter in string")},  // U+FFFE raw
        RejectCase{"\"\xEF\xB7\x90\"", not_scalar(1, "Unicode noncharacter in string")},        // U+FDD0 raw
        RejectCase{"\"\xF4\x8F\xBF\xBF\"", not_scalar(1, "Unicode noncharacter in string")},    // U+10FFFF raw
        RejectCase{"\"\xF0\x9F\xBF\xBE\"", not_scalar(1, "Unicode noncharacter in string")},    // U+1FFFE raw
        RejectCase{"\"a\\uFFFE\"", not_scalar(2, "Unicode noncharacter in string")},
        RejectCase{"\"a\\ufdd0\"", not_scalar(2, "Unicode noncharacter in string")},
        RejectCase{"\"a\\uFDEF\"", not_scalar(2, "Unicode noncharacter in string")},
        RejectCase{"\"a\\uDBFF\\uDFFF\"", not_scalar(2, "Unicode noncharacter in string")},  // U+10FFFF
        RejectCase{"\"a\\", not_scalar(2, "unterminated escape sequence")},
        RejectCase{"\"a\\u12G4\"", not_scalar(2, "malformed \\u escape")},
        RejectCase{"\"a\\u12\" ", not_scalar(2, "malformed \\u escape")},
        RejectCase{"\"a\\u12\"", not_scalar(2, "truncated \\u escape")},
        RejectCase{"\"a\\u12", not_scalar(2, "truncated \\u escape")},
        RejectCase{"\"a\\u123", not_scalar(2, "truncated \\u escape")},
        RejectCase{"\"\\uDC00\"", not_scalar(1, "unpaired low surrogate escape")},
        RejectCase{"\"\\uD800\"", not_scalar(1, "unpaired high surrogate escape")},
        RejectCase{"\"\\uD800x\\uDC00\"", not_scalar(1, "unpaired high surrogate escape")},
        RejectCase{"\"\\uD800\\n\"", not_scalar(1, "unpaired high surrogate escape")},
        RejectCase{"\"\\uD800\\u0041\"", not_scalar(1, "high surrogate escape not followed by a low surrogate escape")},
        RejectCase{"\"\\uD800\\uD800\"", not_scalar(1, "high surrogate escape not followed by a low surrogate escape")},
        RejectCase{"\"\\uD800\\u00\" ", not_scalar(7, "malformed \\u escape")},
        RejectCase{"\"\\uD800\\u00\"", not_scalar(7, "truncated \\u escape")},
        // duplicate members
        RejectCase{"{\"a\":1,\"a\":2}", duplicate("a", 7)},
        RejectCase{"{\"ab\":1, \"\\u0061b\":2}", duplicate("ab", 9)},
        RejectCase{"{\"a\":{\"a\":1},\"b\":[{\"b\":1}],\"b\":2}", duplicate("b", 27)},
        RejectCase{"{\"\\u00e9\":1,\"\xC3\xA9\":2}", duplicate("\xC3\xA9", 12)},
        RejectCase{"{\"a\":1,\"a\":}", duplicate("a", 7)},  // found before the value is read
        // numbers
        RejectCase{"9007199254740992", token(Kind::UnsafeInteger, "9007199254740992")},
        RejectCase{"-9007199254740992", token(Kind::UnsafeInteger, "-9007199254740992")},
        RejectCase{"9007199254740993", token(Kind::UnsafeInteger, "9007199254740993")},
        RejectCase{"10000000000000000", token(Kind::UnsafeInteger, "10000000000000000")},
        RejectCase{"1e16", token(Kind::UnsafeInteger, "1e16")},
        RejectCase{"9.007199254740992E15", token(Kind::UnsafeInteger, "9.007199254740992E15")},
        RejectCase{"1e9223372036854775807", token(Kind::UnsafeInteger, "1e9223372036854775807")},
        RejectCase{"1e99999999999999999999", token(Kind::UnsafeInteger, "1e99999999999999999999")},
        RejectCase{"[0.5]", token(Kind::NonIntegerNumber, "0.5")},
        RejectCase{"1.5", token(Kind::NonIntegerNumber, "1.5")},
        RejectCase{"1e-1", token(Kind::NonIntegerNumber, "1e-1")},
        RejectCase{"-1e-400", token(Kind::NonIntegerNumber, "-1e-400")},
        RejectCase{"1e-400", token(Kind::NonIntegerNumber, "1e-400")},
        RejectCase{"1.25e1", token(Kind::NonIntegerNumber, "1.25e1")},
        // not integral wins over size
        RejectCase{"123456789012345678901234.5", token(Kind::NonIntegerNumber, "123456789012345678901234.5")},
        RejectCase{"1e-99999999999999999999", token(Kind::NonIntegerNumber, "1e-99999999999999999999")},
        // first fault wins
        RejectCase{"[1.5, \"\\x\"]", token(Kind::NonIntegerNumber, "1.5")},
        RejectCase{"{\"a\":1,\"a\":1.5}", duplicate("a", 7)}));

struct AdmitCase {
    std::string input;
    std::string canonical;
};

class Admitted : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(Admitted, ReadsTheValue) {
    const auto& c = GetParam();
    const auto r = check_admission(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message();
    const auto doc = admit_document(c.input);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(canonicalize(*doc), c.canonical);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Admitted,
    ::testing::Values(AdmitCase{"9007199254740991", "9007199254740991"},
                      AdmitCase{"-9007199254740991", "-9007199254740991"}, AdmitCase{"1e15", "1000000000000000"},
                      AdmitCase{"9.007199254740991e15", "9007199254740991"},
                      AdmitCase{"90071992547409910e-1", "9007199254740991"}, AdmitCase{"1.0", "1"},
                      AdmitCase{"1.50e1", "15"}, AdmitCase{"100e-2", "1"}, AdmitCase{"-0", "0"},
                      AdmitCase{"-0.0e-5", "0"}, AdmitCase{"0e99999999999999999999", "0"}, AdmitCase{"0.000e-400", "0"},
                      AdmitCase{"[100E+0, 2e0, 1E1]", "[100,2,10]"}, AdmitCase{" \"top\" ", "\"top\""},
                      AdmitCase{"\t[ true , false , null ]\r\n", "[true,false,null]"}, AdmitCase{"{}", "{}"},
                      AdmitCase{"{ }", "{}"}, AdmitCase{"[]", "[]"}, AdmitCase{"\"a\\tb\"", "\"a\\tb\""},
                      AdmitCase{"\"a\x7F"
                                "b\"",
                                "\"a\x7F"
                                "b\""},
                      AdmitCase{"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
                      AdmitCase{"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
                      AdmitCase{"\"\xEF\xBF\xBD\xEF\xB7\x8F\xEF\xB7\xB0\"",
                                "\"\xEF\xBF\xBD\xEF\xB7\x8F\xEF\xB7\xB0\""},  // FFFD FDCF FDF0
                      AdmitCase{"\"\\u0000\\/\\\"\"", "\"\\u0000/\\\"\""},
                      AdmitCase{"{\"a\":{\"a\":1},\"b\":[{\"a\":2},{\"a\":3}]}",
                                "{\"a\":{\"a\":1},\"b\":[{\"a\":2},{\"a\":3}]}"},
                      AdmitCase{"{\"b\":1,\"a\":2,\"A\":3}", "{\"A\":3,\"a\":2,\"b\":1}"}));

TEST(Admission, TooLargeBeforeAnythingElse) {
    const std::string big(kMaxDocumentSize + 1, '[');
    const auto r = check_admission(big);
    ASSERT_FALSE(r.has_value());
    AdmissionError want;
    want.kind = Kind::TooLarge;
    want.len = 20971521;
    want.limit = 20971520;
    EXPECT_EQ(r.error(), want);
}

TEST(Admission, InputOfExactlyTheLimitIsExamined) {
    // A string filling the whole limit is admitted ...
    std::string doc(kMaxDocumentSize, 'x');
    doc.front() = '"';
    doc.back() = '"';
    EXPECT_TRUE(check_admission(doc).has_value());
    // ... and one of the same size with a fault gets that fault.
    doc[10] = '\t';
    const auto r = check_admission(doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), not_scalar(10, "raw control character in string"));
}

TEST(Admission, DepthLimit) {
    const std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(check_admission(ok).has_value());
    EXPECT_TRUE(admit_document(ok).has_value());

    const std::string deep = std::string(129, '[') + std::string(129, ']');
    const auto r = check_admission(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), too_deep(128));

    // Objects count the same, and white space shifts the offset.
    std::string mixed;
    for (int i = 0; i < 64; ++i) mixed += "{\"k\": [";
    mixed += " {}";
    const auto m = check_admission(mixed);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), too_deep(mixed.size() - 2));
}

TEST(Admission, HugeRunOfOpeningBracketsStopsAtTheLimit) {
    const std::string brackets(kMaxDocumentSize, '[');
    const auto r = check_admission(brackets);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), too_deep(128));
}

TEST(Admission, LongStringsAndManyMembers) {
    std::string doc = "{";
    for (int i = 0; i < 100000; ++i) {
        if (i) doc += ',';
        doc += "\"member" + std::to_string(i) + "\":" + std::to_string(i);
    }
    doc += "}";
    const auto value = admit_document(doc);
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(value->size(), 100000u);

    // The same names again later in the object are found.
    std::string dup = doc;
    dup.back() = ',';
    dup += "\"member99999\":0}";
    const auto r = check_admission(dup);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), duplicate("member99999", doc.size()));

    // Many objects at the same level after a big one each start empty.
    std::string many = "[" + doc;
    for (int i = 0; i < 1000; ++i) many += ",{\"member1\":1}";
    many += "]";
    EXPECT_TRUE(check_admission(many).has_value());
}

TEST(Admission, TopLevelScalars) {
    const auto s = admit_document("\"hello\"");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, Json("hello"));
    const auto n = admit_document("42");
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, Json(42));
    const auto neg = admit_document("-7");
    ASSERT_TRUE(neg.has_value());
    EXPECT_EQ(neg->get<std::int64_t>(), -7);
}

TEST(Admission, ByteSpanOverload) {
    const std::string text = "{\"a\":[1,2]}";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto v = admit_document(bytes);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["a"][1], Json(2));
}

}  // namespace
}  // namespace quorix::canonical
