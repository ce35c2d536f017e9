// The structured-field parser: what it reads, how it writes it back, and
// the inputs it refuses.

#include <gtest/gtest.h>

#include <string>

#include "quorix/request/grant_field.hpp"
#include "quorix/request/structured_fields.hpp"

namespace quorix::request::sf {
namespace {

TEST(StructuredFields, ReadsASignatureInputAndWritesItBack) {
    auto parsed = parse_dictionary(
        R"(  sig1=("@method" "@query-param";name="Pet" "content-digest");created=1618884473;keyid="a \"b\" \\ c";ok;tag=tok/en:x , sig2=:AAEC:;flag=?0 )");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 2u);
    const Member& first = (*parsed)[0];
    EXPECT_TRUE(first.is_inner_list);
    ASSERT_EQ(first.list.items.size(), 3u);
    EXPECT_EQ(first.list.items[1].value.text, "@query-param");
    EXPECT_EQ(find(first.list.parameters, "keyid")->text, R"(a "b" \ c)");
    EXPECT_EQ(find(first.list.parameters, "created")->integer, 1618884473);
    EXPECT_EQ(find(first.list.parameters, "ok")->kind, BareItem::Kind::Boolean);
    EXPECT_EQ(find(first.list.parameters, "tag")->kind, BareItem::Kind::Token);
    EXPECT_EQ(
        serialize_inner_list(first.list),
        R"(("@method" "@query-param";name="Pet" "content-digest");created=1618884473;keyid="a \"b\" \\ c";ok;tag=tok/en:x)");
    const Member& second = (*parsed)[1];
    EXPECT_FALSE(second.is_inner_list);
    EXPECT_EQ(second.item.value.text, std::string("\x00\x01\x02", 3));
    EXPECT_EQ(serialize_item(second.item), ":AAEC:;flag=?0");
}

TEST(StructuredFields, RefusesWhatItDoesNotRead) {
    const char* inputs[] = {
        "a=1.5",               // decimals
        "a=1, a=2",            // duplicate member
        "a=();b;b",            // duplicate parameter
        "a=1,",                // trailing comma
        "a=1 b=2",             // no comma
        "A=1",                 // upper-case key
        "a=\"\\n\"",           // escape of something else
        "a=\"x",               // unterminated string
        "a=\"\x01\"",          // control character in a string
        "a=\"\xc3\xa9\"",      // non-ASCII in a string
        "a=:AAE:",             // base64 without its padding
        "a=:AA=C:",            // padding inside
        "a=:AAEC",             // unterminated byte sequence
        "a=?",                 // boolean without value
        "a=(1 2",              // unclosed inner list
        "a=(1,2)",             // comma in an inner list
        "a=1234567890123456",  // 16 digits
        "a=-",                 // sign alone
        "a=@",                 // no item
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        auto parsed = parse_dictionary(input);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().message().find("malformed structured field"), std::string::npos)
            << parsed.error().message();
    }
}

TEST(StructuredFields, BoundsWhatItReads) {
    EXPECT_FALSE(parse_dictionary(std::string(kMaxFieldLength + 1, 'a')).has_value());
    std::string members;
    for (std::size_t i = 0; i <= kMaxMembers; ++i) {
        members += i == 0 ? "m" : ",m";
        members += std::to_string(i);
    }
    EXPECT_FALSE(parse_dictionary(members).has_value());
    std::string items = "a=(";
    for (std::size_t i = 0; i <= kMaxInnerItems; ++i) items += "1 ";
    items += ")";
    EXPECT_FALSE(parse_dictionary(items).has_value());
    std::string parameters = "a";
    for (std::size_t i = 0; i <= kMaxParameters; ++i) {
        parameters += ";p";
        parameters += std::to_string(i);
    }
    EXPECT_FALSE(parse_dictionary(parameters).has_value());
    // A deep nest of parentheses is no deeper than one inner list.
    EXPECT_FALSE(parse_dictionary("a=" + std::string(10000, '(')).has_value());
}

TEST(Base64Url, RoundTripsAndRefusesOtherAlphabets) {
    for (const std::string& text :
         {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\xfe\xfd\xfc", 4)}) {
        auto back = base64url_decode(base64url_encode(text));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, text);
    }
    EXPECT_EQ(base64url_encode("\xff\xfe"), "__4");
    for (const char* bad : {"a+b", "a/b", "Zm8=", "Z", "Zh"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64url_decode(bad).has_value());
    }
}

}  // namespace
}  // namespace quorix::request::sf
