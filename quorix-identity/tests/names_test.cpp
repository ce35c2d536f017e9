// Identity names: the texts refused as names, the names that look alike, and
// every store operation that gives an identity a name applying both rules.

#include <algorithm>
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

namespace {

TEST(NameDistance, CountsCodePointEditsUpToTheLimit) {
    struct Case {
        std::string a, b;
        std::size_t limit;
        std::optional<std::size_t> distance;
    };
    const std::vector<Case> cases{
        {"alice", "alice", 2, 0},
        {"alice", "alce", 2, 1},
        {"alice", "Alice", 2, 1},
        {"alice", "ailce", 2, 2},  // a swap is two edits
        {"alice", "bob", 2, std::nullopt},
        {"zo\u00eb", "zoe", 2, 1},  // one code point, two bytes
        {"\u00e9\u00e9\u00e9", "eee", 2, std::nullopt},
        {"\u00e9\u00e9\u00e9", "eee", 3, 3},
        {"", "ab", 2, 2},
        {"", "abc", 2, std::nullopt},
        {"ab\xff", "ab", 2, 1},  // a byte that is no UTF-8 counts as one
        {std::string(100000, 'a'), std::string(99999, 'a') + "b", 2, 1},
        {std::string(100000, 'a'), std::string(1000, 'a'), 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.substr(0, 20) + " / " + c.b.substr(0, 20));
        EXPECT_EQ(quorix::identity::bounded_edit_distance(c.a, c.b, c.limit), c.distance);
        EXPECT_EQ(quorix::identity::bounded_edit_distance(c.b, c.a, c.limit), c.distance);
    }
}

// The banded distance against the whole table, over every pair of short
// texts of a small alphabet.
TEST(NameDistance, AgreesWithTheWholeTable) {
    const auto whole = [](const std::string& a, const std::string& b) {
        std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            for (std::size_t j = 1; j <= b.size(); ++j) {
                d[i][j] =
                    std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            }
        }
        return d[a.size()][b.size()];
    };
    std::vector<std::string> texts{""};
    for (std::size_t length = 1; length <= 4; ++length) {
        const std::size_t count = texts.size();
        for (std::size_t k = 0; k < count; ++k) {
            if (texts[k].size() + 1 != length) continue;
            for (char c : {'a', 'b', 'c'}) texts.push_back(texts[k] + c);
        }
    }
    for (const auto& a : texts) {
        for (const auto& b : texts) {
            for (std::size_t limit = 0; limit <= 3; ++limit) {
                const std::size_t expected = whole(a, b);
                const auto got = quorix::identity::bounded_edit_distance(a, b, limit);
                ASSERT_EQ(got, expected <= limit ? std::optional<std::size_t>(expected) : std::nullopt)
                    << a << " / " << b << " within " << limit;
            }
        }
    }
}

TEST(SimilarNames, KeepsTheNearestFewNamesNearestFirst) {
    struct Case {
        std::string wanted;
        std::vector<std::string> names;
        std::vector<std::string> similar;
    };
    const std::vector<Case> cases{
        {"alce", {"bob", "alice", "alicia"}, {"alice"}},
        {"alici", {"alicia", "bob", "alice"}, {"alice", "alicia"}},
        {"bobb", {"bobby", "bob", "bo", "b"}, {"bob", "bobby", "bo"}},
        {"abcd", {"abcx", "abxx", "abcg", "abcf", "abce"}, {"abce", "abcf", "abcg"}},
        {"x", {"y", "xy", "X"}, {}},  // a one-letter name suggests nothing
        {"ab", {"ac", "xy", "ab"}, {"ac"}},
        {"alice", {"alice", "alice"}, {}},
        {"alicee", {"alice", "alice"}, {"alice"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        quorix::identity::SimilarNames similar(c.wanted);
        for (const auto& name : c.names) similar.consider(name);
        EXPECT_EQ(similar.names(), c.similar);
    }
}

// Every lookup by name that finds nothing offers the store's nearest names,
// and a public record without a secret key says so when its key is asked for.
TEST(SimilarNames, ALookupByNameThatFindsNothingOffersTheNearestStoredNames) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const KeyPair keys = KeyPair::generate();
    ASSERT_TRUE(store.create_identity(make_identity("alice", keys), keys.secret()));
    const KeyPair bot_keys = KeyPair::generate();
    ASSERT_TRUE(store.create_identity(make_identity("build-bot", bot_keys), bot_keys.secret()));
    ASSERT_TRUE(store.add_public_identity(make_identity("bob", KeyPair::generate())));

    const std::vector<std::pair<std::string, std::function<IdentityResult<Identity>()>>> lookups{
        {"load_by_name", [&] { return store.load_by_name("alce"); }},
        {"delete_identity", [&] { return store.delete_identity("alce"); }},
        {"rename_identity", [&] { return store.rename_identity("alce", "carol"); }},
    };
    for (const auto& [what, lookup] : lookups) {
        SCOPED_TRACE(what);
        auto found = lookup();
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().kind(), Kind::NotFound);
        EXPECT_EQ(found.error().text(), "alce");
        EXPECT_EQ(found.error().similar(), std::vector<std::string>{"alice"});
        EXPECT_EQ(found.error().message(), "Identity not found: alce; did you mean 'alice'?");
    }
    EXPECT_EQ(store.load_by_name("zed").error(), IdentityError::not_found("zed"));
    EXPECT_EQ(stored_names(store), (std::vector<std::string>{"alice", "bob", "build-bot"}));

    auto bob = store.load_by_name("bob");
    ASSERT_TRUE(bob.has_value());
    auto secret = store.load_secret_key(*bob);
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error(), IdentityError::no_secret_key("bob"));
    EXPECT_EQ(secret.error().message(), "bob has no secret key here (public record only)");
}

}  // namespace
