#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/identity/delegation.hpp"

namespace {

using quorix::Json;
using quorix::identity::check_asked_name;
using quorix::identity::DelegationPermission;
using quorix::identity::DelegationScope;
using quorix::identity::IdentityError;
using quorix::identity::implies;
using quorix::identity::kAllPermissions;
using quorix::identity::matches_any;
using quorix::identity::matches_pattern;
using quorix::identity::normalize_server_url;
using quorix::identity::permission_from_string;
using quorix::identity::to_string;
using P = DelegationPermission;

// ---------------------------------------------------------------------------
// Permissions

TEST(Permission, NamesRoundTrip) {
    const std::array<std::pair<P, std::string_view>, 8> names{{
        {P::Read, "read"},
        {P::Record, "record"},
        {P::Push, "push"},
        {P::Pull, "pull"},
        {P::ManageViews, "manage_views"},
        {P::ManageTags, "manage_tags"},
        {P::Admin, "admin"},
        {P::Full, "full"},
    }};
    for (const auto& [permission, name] : names) {
        EXPECT_EQ(std::string_view(to_string(permission)), name);
        EXPECT_EQ(permission_from_string(name), permission) << name;
    }
    for (std::string_view bad : {"", "Read", "READ", "manage-views", "managetags", "read ", "fly"}) {
        EXPECT_EQ(permission_from_string(bad), std::nullopt) << bad;
    }
}

TEST(Permission, ImplicationTruthTable) {
    // Rows: held; columns: requested. Order Read, Record, Push, Pull,
    // ManageViews, ManageTags, Admin, Full.
    constexpr bool kTable[8][8] = {
        {1, 0, 0, 0, 0, 0, 0, 0},  // Read
        {0, 1, 0, 0, 0, 0, 0, 0},  // Record
        {0, 0, 1, 0, 0, 0, 0, 0},  // Push
        {0, 0, 0, 1, 0, 0, 0, 0},  // Pull
        {0, 0, 0, 0, 1, 0, 0, 0},  // ManageViews
        {0, 0, 0, 0, 0, 1, 0, 0},  // ManageTags
        {1, 0, 0, 0, 1, 1, 1, 0},  // Admin
        {1, 1, 1, 1, 1, 1, 1, 1},  // Full
    };
    for (std::size_t held = 0; held < 8; ++held) {
        for (std::size_t requested = 0; requested < 8; ++requested) {
            EXPECT_EQ(implies(kAllPermissions[held], kAllPermissions[requested]), kTable[held][requested])
                << to_string(kAllPermissions[held]) << " -> " << to_string(kAllPermissions[requested]);
        }
    }
}

TEST(Permission, HasPermission) {
    struct Case {
        std::vector<P> held;
        std::vector<P> granted;  // everything else must be refused
    };
    const std::vector<Case> cases{
        {{}, {}},
        {{P::Read}, {P::Read}},
        {{P::Record}, {P::Record}},
        {{P::Admin}, {P::Read, P::ManageViews, P::ManageTags, P::Admin}},
        {{P::Full}, {P::Read, P::Record, P::Push, P::Pull, P::ManageViews, P::ManageTags, P::Admin, P::Full}},
        {{P::Push, P::Pull}, {P::Push, P::Pull}},
        {{P::Record, P::Admin}, {P::Read, P::Record, P::ManageViews, P::ManageTags, P::Admin}},
    };
    for (const Case& c : cases) {
        DelegationScope scope;
        scope.permissions = c.held;
        for (P requested : kAllPermissions) {
            const bool expected = std::find(c.granted.begin(), c.granted.end(), requested) != c.granted.end();
            EXPECT_EQ(scope.has_permission(requested), expected)
                << "held " << c.held.size() << " permissions, requested " << to_string(requested);
        }
    }
}

TEST(Scope, DefaultAndFull) {
    const DelegationScope def = DelegationScope::default_scope();
    EXPECT_EQ(def.permissions, std::vector<P>{P::Read});
    EXPECT_TRUE(def.servers.empty());
    EXPECT_TRUE(def.workspaces.empty());
    EXPECT_TRUE(def.projects.empty());
    EXPECT_TRUE(def.views.empty());
    EXPECT_EQ(def.max_changes, std::nullopt);
    EXPECT_EQ(def.description, std::nullopt);
    EXPECT_TRUE(def.allows_server("https://anything.example"));
    EXPECT_TRUE(def.allows_project("any/project"));
    EXPECT_TRUE(def.allows_view(""));

    DelegationScope full = DelegationScope::full();
    EXPECT_EQ(full.permissions, std::vector<P>{P::Full});
    full.permissions = def.permissions;
    EXPECT_EQ(full, def);  // everything but the permissions is the same
}

// ---------------------------------------------------------------------------
// Builder

TEST(Builder, FallsBackToReadWithoutPermissions) {
    const DelegationScope scope = DelegationScope::builder().server("https://a/").project("p/*").view("v").build();
    EXPECT_EQ(scope.permissions, std::vector<P>{P::Read});
    EXPECT_EQ(scope.servers, std::vector<std::string>{"https://a/"});
    EXPECT_EQ(scope.projects, std::vector<std::string>{"p/*"});
    EXPECT_EQ(scope.views, std::vector<std::string>{"v"});
}

TEST(Builder, PermissionsAreDeduplicatedFirstPositionWins) {
    EXPECT_EQ(
        DelegationScope::builder().permission(P::Record).permission(P::Record).permission(P::Push).build().permissions,
        (std::vector<P>{P::Record, P::Push}));
    EXPECT_EQ(
        DelegationScope::builder().permission(P::Push).permission(P::Record).permission(P::Push).build().permissions,
        (std::vector<P>{P::Push, P::Record}));
}

TEST(Builder, TextsAreAppendedUnchanged) {
    const DelegationScope scope = DelegationScope::builder()
                                      .permission(P::Pull)
                                      .server(" HTTPS://X/ ")
                                      .server(" HTTPS://X/ ")
                                      .project("[")
                                      .project("[")
                                      .view("")
                                      .workspace("ws")
                                      .workspace("ws")
                                      .max_changes(7)
                                      .description("why")
                                      .build();
    EXPECT_EQ(scope.permissions, std::vector<P>{P::Pull});
    EXPECT_EQ(scope.servers, (std::vector<std::string>{" HTTPS://X/ ", " HTTPS://X/ "}));
    EXPECT_EQ(scope.projects, (std::vector<std::string>{"[", "["}));
    EXPECT_EQ(scope.views, std::vector<std::string>{""});
    EXPECT_EQ(scope.workspaces, (std::vector<std::string>{"ws", "ws"}));
    EXPECT_EQ(scope.max_changes, 7u);
    EXPECT_EQ(scope.description, "why");
}

// ---------------------------------------------------------------------------
// Server URLs

TEST(ServerUrl, Normalisation) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://example.com", "https://example.com"},
        {"HTTPS://Example.COM/", "https://example.com"},
        {"  https://example.com/  ", "https://example.com"},
        {"\t\n https://example.com \r", "https://example.com"},
        {"\u3000https://example.com/\u3000", "https://example.com"},       // ideographic space
        {"\u00a0\u2003https://example.com\u2028", "https://example.com"},  // NBSP, em space, line separator
        {"https://example.com///", "https://example.com"},
        {"a/ /", "a/ "},  // white space is trimmed only before the slashes
        {"/", ""},
        {"", ""},
        {"   ", ""},
        {"https://x.org/ä", "https://x.org/ä"},
        {"HTTPS://ÄÖÜ.EXAMPLE/", "https://äöü.example"},
        {"https://x.org/\u0130", "https://x.org/i\u0307"},  // full mapping, not one-to-one
        {"x\u200by", "x\u200by"},                           // zero-width space is not white space
        {"https://x.org/path/?q=A", "https://x.org/path/?q=a"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_server_url(input), expected) << "input: " << input;
    }
}

TEST(ServerUrl, AllowsServer) {
    DelegationScope scope = DelegationScope::default_scope();
    EXPECT_TRUE(scope.allows_server("anything at all"));

    scope.servers = {"HTTPS://QUORIX.EXAMPLE.COM/"};
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://quorix.example.com", true},
        {"https://quorix.example.com/", true},
        {"HTTPS://QUORIX.EXAMPLE.COM/", true},
        {"  https://quorix.example.com  ", true},
        {"\u3000https://quorix.example.com/\u3000", true},
        {"https://quorix.example.com:443", false},
        {"http://quorix.example.com", false},
        {"https://quorix.example.com/api", false},
        {"https://quorix.example.org", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(scope.allows_server(url), expected) << "url: " << url;
    }

    scope.servers = {"https://one.example", "  https://TWO.example// "};
    EXPECT_TRUE(scope.allows_server("https://two.example"));
    EXPECT_TRUE(scope.allows_server("https://one.example/"));
    EXPECT_FALSE(scope.allows_server("https://three.example"));
}

// Bytes that are not well-formed UTF-8 are compared exactly: nothing merges
// two distinct ones (nor one with U+FFFD), while the well-formed text around
// them is still trimmed and lower-cased.
TEST(ServerUrl, IllFormedBytesStayDistinct) {
    const std::vector<std::pair<std::string, std::string>> normalised{
        {"https://a.example/\xfe", "https://a.example/\xfe"},
        {"HTTPS://A.EXAMPLE/\xff/ ", "https://a.example/\xff"},
        {" \xc3 ", "\xc3"},
        {"\xe2\x82X\xc0\xafY", "\xe2\x82x\xc0\xafy"},
        {"\xce\x91\xce\xa3\xff\xce\xa3", "\xce\xb1\xcf\x82\xff\xcf\x83"},  // each stretch is mapped on its own
        {"\xef\xbf\xbd"
         "A",
         "\xef\xbf\xbd"
         "a"},
    };
    for (const auto& [input, expected] : normalised) {
        EXPECT_EQ(normalize_server_url(input), expected) << "input: " << input;
    }

    DelegationScope scope = DelegationScope::default_scope();
    scope.servers = {"https://a.example/\xfe"};
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://a.example/\xfe", true},      {" HTTPS://A.Example/\xfe// ", true},
        {"https://a.example/\xff", false},     {"https://a.example/\xef\xbf\xbd", false},
        {"https://a.example/\xfe\xfe", false}, {"https://a.example/", false},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(scope.allows_server(url), expected) << "url: " << url;
    }
}

// ---------------------------------------------------------------------------
// Glob patterns

TEST(Glob, Table) {
    struct Case {
        std::string pattern;
        std::string value;
        bool expected;
    };
    const std::vector<Case> cases{
        {"*", "", true},
        {"*", "anything/at/all", true},
        {"**", "", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"abc", "abc", true},
        {"abc", "abC", false},
        {"a?c", "abc", true},
        {"a?c", "a/c", true},
        {"a?c", "a\u00e9c", true},
        {"a?c", "ac", false},
        {"a?c", "abbc", false},
        {"a?c", "abd", false},
        {"?", "\u00e9", true},  // one code point, two bytes
        {"??", "\u00e9", false},
        {"?", "\u20ac", true},      // three bytes
        {"?", "\U0001f600", true},  // four bytes
        {"?", "", false},
        {"\u00e9", "\u00e9", true},
        {"\u00e9", "e\u0301", false},  // no normalisation
        {"review/*", "review/", true},
        {"review/*", "review/x", true},
        {"review/*", "review/a/b", true},
        {"review/*", "release/main", false},
        {"review/*", "review", false},
        {"review/*", "Review/x", false},
        {"*.rs", "src/lib.rs", true},
        {"*.rs", "src/lib.rs.bak", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "acb", false},
        {"*a*", "bab", true},
        {"*ab", "aab", true},
        {"*ab", "aaba", false},
        {"a*", "b", false},
        {"\\*", "\\anything", true},  // backslash is an ordinary character
        {"\\*", "*", false},
        {"[ab]", "a", false},
        {"[ab]", "[ab]", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matches_pattern(c.pattern, c.value), c.expected)
            << "pattern '" << c.pattern << "' value '" << c.value << "'";
    }
}

TEST(Glob, IllFormedBytesCountAsOneUnitEach) {
    EXPECT_TRUE(matches_pattern("?", "\xff"));
    EXPECT_TRUE(matches_pattern("??", "\xe2\x82"));  // truncated three-byte sequence
    EXPECT_FALSE(matches_pattern("?", "\xe2\x82"));
    EXPECT_TRUE(matches_pattern("a?", "a\xc3"));
    EXPECT_TRUE(matches_pattern("\xff", "\xff"));
    EXPECT_FALSE(matches_pattern("\xff", "\xfe"));
    EXPECT_FALSE(matches_pattern("\xef\xbf\xbd", "\xff"));  // not the same as a real U+FFFD
    EXPECT_TRUE(matches_pattern("*\x80", "abc\x80"));
}

// The defining recursion, written out for comparison over small alphabets.
bool reference_match(std::string_view p, std::string_view v) {
    if (p.empty()) return v.empty();
    if (p[0] == '*') return reference_match(p.substr(1), v) || (!v.empty() && reference_match(p, v.substr(1)));
    if (v.empty()) return false;
    if (p[0] == '?' || p[0] == v[0]) return reference_match(p.substr(1), v.substr(1));
    return false;
}

void all_strings(std::string_view alphabet, std::size_t max_length, std::vector<std::string>& out) {
    std::vector<std::string> level{""};
    out.push_back("");
    for (std::size_t n = 1; n <= max_length; ++n) {
        std::vector<std::string> next;
        for (const std::string& s : level) {
            for (char c : alphabet) next.push_back(s + c);
        }
        out.insert(out.end(), next.begin(), next.end());
        level = std::move(next);
    }
}

TEST(Glob, AgreesWithDefiningRecursionExhaustively) {
    std::vector<std::string> patterns;
    std::vector<std::string> values;
    all_strings("ab*?", 5, patterns);
    all_strings("ab", 6, values);
    std::size_t disagreements = 0;
    for (const std::string& p : patterns) {
        for (const std::string& v : values) {
            if (matches_pattern(p, v) != reference_match(p, v)) {
                if (++disagreements <= 10) ADD_FAILURE() << "pattern '" << p << "' value '" << v << "'";
            }
        }
    }
    EXPECT_EQ(disagreements, 0u);
}

TEST(Glob, ManyStarsAgainstLongValueComplete) {
    std::string pattern;
    for (int i = 0; i < 1000; ++i) pattern += "*a";
    const std::string as(5000, 'a');
    EXPECT_TRUE(matches_pattern(pattern, as));
    EXPECT_FALSE(matches_pattern(pattern, as + "b"));
    EXPECT_FALSE(matches_pattern(pattern, std::string(999, 'a')));
    EXPECT_FALSE(matches_pattern(pattern + "b", as));
    EXPECT_TRUE(matches_pattern(pattern + "*b", as + "b"));
}

TEST(Glob, MatchesAnyAndScopeQuestions) {
    EXPECT_TRUE(matches_any({}, "whatever"));
    EXPECT_TRUE(matches_any({"x", "y*"}, "yes"));
    EXPECT_FALSE(matches_any({"x", "y*"}, "no"));

    DelegationScope scope = DelegationScope::default_scope();
    scope.projects = {"acme/project"};
    scope.views = {"review/*"};
    EXPECT_TRUE(scope.allows_project("acme/project"));
    EXPECT_FALSE(scope.allows_project("acme/other"));
    EXPECT_FALSE(scope.allows_project("acme/project/sub"));
    EXPECT_TRUE(scope.allows_view("review/a/b"));
    EXPECT_FALSE(scope.allows_view("review"));
    EXPECT_TRUE(scope.allows_view("review/"));
    EXPECT_FALSE(scope.allows_view("Review/x"));
    // Projects and views are separate lists.
    EXPECT_FALSE(scope.allows_project("review/x"));
    EXPECT_FALSE(scope.allows_view("acme/project"));
}

// ---------------------------------------------------------------------------
// JSON form

DelegationScope every_field_scope() {
    return DelegationScope::builder()
        .permission(P::Record)
        .permission(P::Push)
        .server("https://quorix.example.com")
        .workspace("main")
        .project("acme/*")
        .project("other")
        .view("review/*")
        .max_changes(5)
        .description("nightly agent")
        .build();
}

TEST(ScopeJson, WritesEveryFieldAsObject) {
    const Json expected = {
        {"permissions", {"record", "push"}},
        {"servers", {"https://quorix.example.com"}},
        {"workspaces", {"main"}},
        {"projects", {"acme/*", "other"}},
        {"views", {"review/*"}},
        {"max_changes", 5u},
        {"description", "nightly agent"},
    };
    EXPECT_EQ(every_field_scope().to_json(), expected);
    EXPECT_TRUE(every_field_scope().to_json()["max_changes"].is_number_unsigned());
}

TEST(ScopeJson, OmitsAbsentOptionalsKeepsEmptyLists) {
    const Json json = DelegationScope::default_scope().to_json();
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.size(), 5u);
    EXPECT_EQ(json.at("permissions"), Json::array({"read"}));
    for (const char* key : {"servers", "workspaces", "projects", "views"}) {
        ASSERT_TRUE(json.contains(key)) << key;
        EXPECT_EQ(json.at(key), Json::array()) << key;
    }
    EXPECT_FALSE(json.contains("max_changes"));
    EXPECT_FALSE(json.contains("description"));
}

TEST(ScopeJson, TextKeepsFieldOrder) {
    EXPECT_EQ(every_field_scope().to_json_text(),
              R"({"permissions":["record","push"],"servers":["https://quorix.example.com"],"workspaces":["main"],)"
              R"("projects":["acme/*","other"],"views":["review/*"],"max_changes":5,"description":"nightly agent"})");
    EXPECT_EQ(DelegationScope::full().to_json_text(),
              R"({"permissions":["full"],"servers":[],"workspaces":[],"projects":[],"views":[]})");
}

TEST(ScopeJson, RoundTrips) {
    DelegationScope empty_permissions;
    DelegationScope big = every_field_scope();
    big.max_changes = std::numeric_limits<std::uint64_t>::max();
    big.description = "\u00e9t\u00e9 \"quoted\" \\ \n";
    DelegationScope zero = DelegationScope::default_scope();
    zero.max_changes = 0;
    zero.description = "";
    for (const DelegationScope& scope : {DelegationScope::default_scope(), DelegationScope::full(), every_field_scope(),
                                         empty_permissions, big, zero}) {
        const auto from_object = DelegationScope::from_json(scope.to_json());
        ASSERT_TRUE(from_object.has_value()) << from_object.error().message();
        EXPECT_EQ(*from_object, scope);
        const auto from_text = DelegationScope::from_json(Json::parse(scope.to_json_text()));
        ASSERT_TRUE(from_text.has_value()) << from_text.error().message();
        EXPECT_EQ(*from_text, scope);
    }
}

DelegationScope read_ok(std::string_view text) {
    const auto scope = DelegationScope::from_json(Json::parse(text));
    EXPECT_TRUE(scope.has_value()) << text << ": " << scope.error().message();
    return scope.value_or(DelegationScope{});
}

TEST(ScopeJson, ReaderDefaultsAndAliases) {
    const DelegationScope minimal = read_ok(R"({"permissions":[]})");
    EXPECT_TRUE(minimal.permissions.empty());  // no fallback to Read here
    EXPECT_EQ(minimal, DelegationScope{});

    EXPECT_EQ(read_ok(R"({"permissions":["push"],"repository_patterns":["a/*"]})").projects,
              std::vector<std::string>{"a/*"});
    EXPECT_EQ(read_ok(R"({"permissions":["push"],"stack_patterns":["s"]})").views, std::vector<std::string>{"s"});
    EXPECT_EQ(read_ok(R"({"permissions":["push"],"view_patterns":["v"]})").views, std::vector<std::string>{"v"});

    const DelegationScope colored = read_ok(R"({"permissions":["read","admin"],"color":"blue"})");
    EXPECT_EQ(colored.permissions, (std::vector<P>{P::Read, P::Admin}));
    EXPECT_FALSE(colored.to_json().contains("color"));
    EXPECT_EQ(colored.to_json_text().find("color"), std::string::npos);

    // Permission lists are taken as written, duplicates included.
    EXPECT_EQ(read_ok(R"({"permissions":["push","push"]})").permissions, (std::vector<P>{P::Push, P::Push}));
}

TEST(ScopeJson, ReaderMaxChangesAndDescription) {
    EXPECT_EQ(read_ok(R"({"permissions":[],"max_changes":18446744073709551615})").max_changes,
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read_ok(R"({"permissions":[],"max_changes":0})").max_changes, 0u);
    EXPECT_EQ(read_ok(R"({"permissions":[],"max_changes":null})").max_changes, std::nullopt);
    EXPECT_EQ(read_ok(R"({"permissions":[]})").max_changes, std::nullopt);
    EXPECT_EQ(read_ok(R"({"permissions":[],"description":null})").description, std::nullopt);
    EXPECT_EQ(read_ok(R"({"permissions":[],"description":"x"})").description, "x");

    // A value built in memory as a signed integer is read as well.
    Json built = {{"permissions", Json::array()}, {"max_changes", std::int64_t{12}}};
    ASSERT_TRUE(built["max_changes"].is_number_integer());
    const auto scope = DelegationScope::from_json(built);
    ASSERT_TRUE(scope.has_value()) << scope.error().message();
    EXPECT_EQ(scope->max_changes, 12u);
}

TEST(ScopeJson, ReaderErrors) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"([])", "invalid type: sequence, expected struct DelegationScope"},
        {R"("read")", R"(invalid type: string "read", expected struct DelegationScope)"},
        {R"(null)", "invalid type: null, expected struct DelegationScope"},
        {R"({})", "missing field `permissions`"},
        {R"({"servers":[]})", "missing field `permissions`"},
        {R"({"permissions":null})", "invalid type: null, expected a sequence"},
        {R"({"permissions":"read"})", R"(invalid type: string "read", expected a sequence)"},
        {R"({"permissions":[1]})", "invalid type: integer `1`, expected a permission name"},
        {R"({"permissions":["read","fly"]})",
         "unknown variant `fly`, expected one of `read`, `record`, `push`, `pull`, `manage_views`, "
         "`manage_tags`, `admin`, `full`"},
        {R"({"permissions":["Read"]})",
         "unknown variant `Read`, expected one of `read`, `record`, `push`, `pull`, `manage_views`, "
         "`manage_tags`, `admin`, `full`"},
        {R"({"permissions":[],"servers":null})", "invalid type: null, expected a sequence"},
        {R"({"permissions":[],"workspaces":{}})", "invalid type: map, expected a sequence"},
        {R"({"permissions":[],"projects":["a",2]})", "invalid type: integer `2`, expected a string"},
        {R"({"permissions":[],"views":[null]})", "invalid type: null, expected a string"},
        {R"({"permissions":[],"view_patterns":[true]})", "invalid type: boolean `true`, expected a string"},
        {R"({"permissions":[],"projects":[],"repository_patterns":[]})", "duplicate field `projects`"},
        {R"({"permissions":[],"views":[],"view_patterns":[]})", "duplicate field `views`"},
        {R"({"permissions":[],"stack_patterns":[],"views":[]})", "duplicate field `views`"},
        {R"({"permissions":[],"stack_patterns":[],"view_patterns":[]})", "duplicate field `views`"},
        {R"({"permissions":[],"max_changes":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"permissions":[],"max_changes":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"permissions":[],"max_changes":"5"})", R"(invalid type: string "5", expected u64)"},
        {R"({"permissions":[],"max_changes":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"permissions":[],"description":5})", "invalid type: integer `5`, expected a string"},
        {R"({"permissions":[],"description":["x"]})", "invalid type: sequence, expected a string"},
    };
    for (const auto& [text, expected] : cases) {
        const auto scope = DelegationScope::from_json(Json::parse(text));
        ASSERT_FALSE(scope.has_value()) << text;
        EXPECT_EQ(scope.error(), IdentityError::invalid_scope(expected)) << text;
        EXPECT_EQ(scope.error().message(), "Invalid scope: " + std::string(expected)) << text;
    }
}

// Names asked about that a path would read as leaving their place: "acme/*"
// matches each of them, and each is refused as a question.
TEST(AskedName, NamesThatClimbOutAreRefused) {
    struct Case {
        std::string name;
        std::string says;  // empty: the name may be asked about
    };
    const std::vector<Case> cases{
        {"acme/../evil", "\".\" or \"..\" segment"},
        {"acme/x/../../evil", "\".\" or \"..\" segment"},
        {"acme/..", "\".\" or \"..\" segment"},
        {"acme/./web", "\".\" or \"..\" segment"},
        {"..", "\".\" or \"..\" segment"},
        {"acme\\..\\evil", "\".\" or \"..\" segment"},
        {"acme/%2e%2e/evil", "percent-encoded"},
        {"acme/%2E%2e/evil", "percent-encoded"},
        {"acme/.%2E/evil", "percent-encoded"},
        {"acme/x%2f..%2f..%2fevil", "percent-encoded"},
        {"acme/x%5C..", "percent-encoded"},
        {"acme/web\n", "control characters"},
        {std::string("acme/w\0b", 9), "control characters"},
        {"acme/\x1b[31m", "control characters"},
        {"acme/web\xC2\x85", "control characters"},
        {"acme/\xFF", "well-formed UTF-8"},
        {"acme/web", ""},
        {"acme/web/api", ""},
        {"acme/...", ""},
        {"acme/.hidden", ""},
        {"acme/v1.2", ""},
        {"acme/100%25", ""},
        {"acme/%2", ""},
        {"review/caf\u00E9", ""},
        {"", ""},
    };
    const DelegationScope scope = DelegationScope::builder().project("acme/*").build();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        auto asked = check_asked_name(c.name);
        if (c.says.empty()) {
            EXPECT_TRUE(asked.has_value()) << asked.error().message();
            continue;
        }
        ASSERT_FALSE(asked.has_value());
        EXPECT_EQ(asked.error().kind(), quorix::identity::IdentityError::Kind::InvalidName);
        EXPECT_NE(asked.error().text().find(c.says), std::string::npos) << asked.error().message();
        // The matching rule itself is unchanged: the pattern covers the name.
        if (c.name.starts_with("acme/")) {
            EXPECT_TRUE(scope.allows_project(c.name));
        }
    }
}

}  // namespace
