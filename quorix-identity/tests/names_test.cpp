// Identity names: the texts refused as names, the names that look alike, and
// every store operation that gives an identity a name applying both rules.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/names.hpp"
#include "quorix/identity/store.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix::identity;
using Kind = IdentityError::Kind;
using quorix_test::open_store;
using quorix_test::TempDir;

struct Refused {
    std::string name;
    std::string says;
};

// Names a listing would show like another name, or that break a line of it.
const std::vector<Refused> kRefused{
    {"", "non-empty name"},
    {"alice\u200B", "invisible characters"},  // zero width space
    {"al\u00ADice", "invisible characters"},  // soft hyphen
    {"ali\u2060ce", "invisible characters"},  // word joiner
    {"alice\uFEFF", "invisible characters"},  // zero width no-break space
    {"alice ", "begin or end with white space"},
    {" alice", "begin or end with white space"},
    {"alice\u3000", "begin or end with white space"},  // ideographic space
    {"evil\nname", "control characters"},
    {std::string("a\0b", 3), "control characters"},
    {"bo\tb", "control characters"},
    {"c1\xC2\x85", "control characters"},
    {"eve\x7F", "control characters"},
    {"caf\xE9", "well-formed UTF-8"},
    {"\xED\xA0\x80", "well-formed UTF-8"},  // an encoded surrogate
};

Identity make_identity(std::string name, const KeyPair& keys) {
    auto built = Identity::builder(std::move(name)).public_key(keys.public_key()).build();
    EXPECT_TRUE(built.has_value());
    return *built;
}

std::vector<std::string> stored_names(const IdentityStore& store) {
    std::vector<std::string> names;
    auto all = store.list_identities();
    EXPECT_TRUE(all.has_value());
    if (all) {
        for (const auto& who : *all) names.push_back(who.name);
    }
    return names;
}

TEST(IdentityNames, RefusedNamesSayWhichRuleTheyBreak) {
    for (const auto& c : kRefused) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        auto checked = check_identity_name(c.name);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind(), Kind::InvalidName);
        EXPECT_NE(checked.error().text().find(c.says), std::string::npos) << checked.error().message();
    }
    for (const std::string name : {"alice", "work laptop", "\u0430lice", "Zo\u00EB", "a", "build-bot_2"}) {
        EXPECT_TRUE(check_identity_name(name)) << name;
    }
}

TEST(IdentityNames, LookAlikesAreFoundAndInvisibleCharactersDoNotHideThem) {
    struct Case {
        std::string name;
        std::vector<std::string> others;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases{
        {"\u0430lice", {"bob", "alice"}, "alice"},  // Cyrillic a
        {"a1ice", {"alice"}, "alice"},
        {"aIice", {"alice"}, "alice"},
        // Names stored before invisible characters were refused still count.
        {"alice", {"alice\u200B"}, "alice\u200B"},
        {"alice", {"al\u00ADice"}, "al\u00ADice"},
        {"alice", {"ali\u2060ce"}, "ali\u2060ce"},
        {"alice", {"alice", "bob"}, std::nullopt},  // the name itself is no look-alike
        {"carol", {"alice", "bob"}, std::nullopt},
        {"alice", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name) + " among " + testing::PrintToString(c.others));
        auto found = find_confusable_name(c.name, c.others);
        ASSERT_TRUE(found.has_value()) << found.error().message();
        EXPECT_EQ(*found, c.found);
    }
    EXPECT_EQ(name_skeleton("ali\u2060ce"), name_skeleton("alice"));
    auto ill_formed = find_confusable_name("caf\xE9", {});
    ASSERT_FALSE(ill_formed.has_value());
    EXPECT_EQ(ill_formed.error().kind(), Kind::InvalidName);
}

// Creating with a secret key, adding a public identity, renaming and asking
// beforehand: each refuses every ill-formed name and a look-alike name, and
// leaves the store as it was.
TEST(IdentityNames, EveryStorePathAppliesTheRules) {
    using Name = std::function<IdentityResult<void>(const IdentityStore&, const std::string&, NameCheck)>;
    const std::vector<std::pair<std::string, Name>> paths{
        {"create_identity",
         [](const IdentityStore& store, const std::string& name, NameCheck names) {
             const KeyPair keys = KeyPair::generate();
             return store.create_identity(make_identity(name, keys), keys.secret(), std::nullopt, names);
         }},
        {"add_public_identity",
         [](const IdentityStore& store, const std::string& name, NameCheck names) {
             return store.add_public_identity(make_identity(name, KeyPair::generate()), names);
         }},
        {"rename_identity",
         [](const IdentityStore& store, const std::string& name, NameCheck names) -> IdentityResult<void> {
             auto renamed = store.rename_identity("bob", name, names);
             if (!renamed) return std::unexpected(renamed.error());
             return {};
         }},
        {"check_new_name",  // answers as creation would, creating nothing
         [](const IdentityStore& store, const std::string& name, NameCheck names) {
             return store.check_new_name(name, names);
         }},
    };
    for (const auto& [path, give_name] : paths) {
        SCOPED_TRACE(path);
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        for (const std::string name : {"alice", "bob"}) {
            const KeyPair keys = KeyPair::generate();
            ASSERT_TRUE(store.create_identity(make_identity(name, keys), keys.secret()));
        }
        const std::vector<std::string> before{"alice", "bob"};
        for (const auto& c : kRefused) {
            SCOPED_TRACE(testing::PrintToString(c.name));
            for (const auto names : {NameCheck::RefuseConfusable, NameCheck::AllowConfusable}) {
                auto given = give_name(store, c.name, names);
                ASSERT_FALSE(given.has_value());
                EXPECT_EQ(given.error().kind(), Kind::InvalidName);
                EXPECT_NE(given.error().text().find(c.says), std::string::npos) << given.error().message();
            }
        }
        auto look_alike = give_name(store, "\u0430lice", NameCheck::RefuseConfusable);
        ASSERT_FALSE(look_alike.has_value());
        EXPECT_EQ(look_alike.error().kind(), Kind::ConfusableName);
        EXPECT_EQ(look_alike.error().message(),
                  "Confusable name: '\u0430lice' can be confused with the identity 'alice'");
        EXPECT_EQ(stored_names(store), before);

        ASSERT_TRUE(give_name(store, "\u0430lice", NameCheck::AllowConfusable));
        const bool adds = path == "create_identity" || path == "add_public_identity";
        EXPECT_EQ(stored_names(store).size(), adds ? 3u : 2u);
    }
}

TEST(IdentityNames, ARenamedIdentityMayLookLikeItsOldName) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const KeyPair keys = KeyPair::generate();
    ASSERT_TRUE(store.create_identity(make_identity("alice", keys), keys.secret()));
    auto renamed = store.rename_identity("alice", "a1ice");
    ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
    EXPECT_EQ(stored_names(store), std::vector<std::string>{"a1ice"});
}

}  // namespace
