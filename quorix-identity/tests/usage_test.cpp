#include "quorix/identity/usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorix::identity::IdentityUsage;
using quorix::identity::unicode_lower;
using Kind = IdentityUsage::Kind;

struct ParseCase {
    std::string text;
    IdentityUsage expected;
    std::string display;
};

TEST(IdentityUsage, ParsesKeywordsLettersAndCustomTexts) {
    const std::vector<ParseCase> cases = {
        {"personal", IdentityUsage::personal(), "personal"},
        {"PERSONAL", IdentityUsage::personal(), "personal"},
        {"PerSoNal", IdentityUsage::personal(), "personal"},
        {"p", IdentityUsage::personal(), "personal"},
        {"P", IdentityUsage::personal(), "personal"},
        {"work", IdentityUsage::work(), "work"},
        {"w", IdentityUsage::work(), "work"},
        {"W", IdentityUsage::work(), "work"},
        {"Community", IdentityUsage::community(), "community"},
        {"c", IdentityUsage::community(), "community"},
        {"BOT", IdentityUsage::bot(), "bot"},
        {"b", IdentityUsage::bot(), "bot"},
        {"Ops Team", IdentityUsage::custom("ops team"), "ops team"},
        {"", IdentityUsage::custom(""), ""},
        {"bots", IdentityUsage::custom("bots"), "bots"},
        {" personal", IdentityUsage::custom(" personal"), " personal"},
        {"x", IdentityUsage::custom("x"), "x"},
        {"ΣΑΣ", IdentityUsage::custom("σας"), "σας"},
        {"İSTANBUL", IdentityUsage::custom("i\xcc\x87stanbul"), "i\xcc\x87stanbul"},
    };
    for (const auto& c : cases) {
        const IdentityUsage parsed = IdentityUsage::parse(c.text);
        EXPECT_EQ(parsed, c.expected) << c.text;
        EXPECT_EQ(parsed.to_string(), c.display) << c.text;
    }
}

TEST(IdentityUsage, DefaultIsPersonal) {
    EXPECT_EQ(IdentityUsage(), IdentityUsage::personal());
    EXPECT_EQ(IdentityUsage().kind(), Kind::Personal);
    EXPECT_EQ(IdentityUsage().custom_text(), "");
}

TEST(IdentityUsage, DisplayedTextParsesBack) {
    const std::vector<IdentityUsage> values = {
        IdentityUsage::personal(),         IdentityUsage::work(),
        IdentityUsage::community(),        IdentityUsage::bot(),
        IdentityUsage::custom("ops team"), IdentityUsage::custom(""),
        IdentityUsage::custom("σας"),
    };
    for (const auto& value : values) {
        EXPECT_EQ(IdentityUsage::parse(value.to_string()), value) << value.to_string();
    }
}

TEST(UnicodeLower, MapsFullyAndReplacesIllFormedBytes) {
    EXPECT_EQ(unicode_lower("ΣΑΣ ΟΔΟΣ"), "σας οδος");
    EXPECT_EQ(unicode_lower("ÀÉÎ"), "àéî");
    EXPECT_EQ(unicode_lower("ABC\xff"
                            "D"),
              "abc\xef\xbf\xbd"
              "d");
    EXPECT_EQ(unicode_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

}  // namespace
