#include "quorix/identity/store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "../src/toml_records.hpp"
#include "quorix/identity/codec.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/time.hpp"
#include "quorix/identity/usage.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorix::identity;
using Kind = IdentityError::Kind;
using Listing = std::vector<std::pair<std::string, std::string>>;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the fixture goes.
using quorix_test::open_store;
using quorix_test::TempDir;

using quorix_test::read_file;

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned file_mode(const fs::path& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Names in a directory that look like leftovers of an interrupted write.
std::vector<std::string> hidden_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().native().starts_with('.')) names.push_back(entry.path().filename());
    }
    return names;
}

Identity make_identity(std::string name) {
    auto built = Identity::builder(std::move(name)).key_pair(KeyPair::generate()).build();
    EXPECT_TRUE(built.has_value());
    return *built;
}

// An identity holding the public key of pair, for its secret key's tests.
Identity holder_of(const KeyPair& pair, std::string name = "holder") {
    return Identity::create(std::move(name), pair.public_key());
}

// An identity with every optional part set.
Identity full_identity(std::string name) {
    const Identity issuer = make_identity("issuer");
    auto built = Identity::builder(std::move(name))
                     .key_pair(KeyPair::generate())
                     .email("agent@example.org")
                     .description("runs \"builds\"")
                     .usage(IdentityUsage::custom("ci runner"))
                     .expires_at(utc_now() + std::chrono::hours(24))
                     .delegated_by(issuer.id)
                     .build();
    EXPECT_TRUE(built.has_value());
    Identity identity = *built;
    identity.metadata.modified_at = identity.metadata.created_at + std::chrono::nanoseconds(1500);
    identity.metadata.url = "https://example.org/agents/1";
    identity.metadata.is_default = true;
    return identity;
}

toml::table parse_toml(const fs::path& path) { return toml::parse(read_file(path)); }

// ---------------------------------------------------------------------------
// Opening and config.toml

TEST(StoreOpen, CreatesMissingRootAndFreshConfig) {
    TempDir tmp;
    const fs::path root = tmp.path() / "a" / "b";
    auto store = IdentityStore::open(root);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(store->root(), root);
    EXPECT_EQ(store->config(), StoreConfig::create());
    EXPECT_EQ(store->config().version, 0u);

    const toml::table config = parse_toml(root / "config.toml");
    EXPECT_EQ(config["version"].value<std::int64_t>(), 0);
    ASSERT_NE(config["default_by_usage"].as_table(), nullptr);
    EXPECT_TRUE(config["default_by_usage"].as_table()->empty());
    EXPECT_FALSE(config.contains("default_identity"));
    EXPECT_EQ(config.size(), 2u);
    EXPECT_TRUE(hidden_entries(root).empty());
}

TEST(StoreOpen, ExistingConfigIsReadAndNeverRewritten) {
    TempDir tmp;
    open_store(tmp.path());
    const std::string first = read_file(tmp.path() / "config.toml");
    const IdentityStore again = open_store(tmp.path());
    EXPECT_EQ(read_file(tmp.path() / "config.toml"), first);
    EXPECT_EQ(again.config(), StoreConfig::create());

    // A hand-written file in a form the writer would not produce stays as it is.
    const std::string custom = "# kept\n[default_by_usage]\n\"work place\" = \"alice\"\n\n[extra]\nx = 1\n";
    write_file(tmp.path() / "config.toml", custom);
    const IdentityStore third = open_store(tmp.path());
    EXPECT_EQ(read_file(tmp.path() / "config.toml"), custom);
    EXPECT_EQ(third.config().version, 1u);
    EXPECT_EQ(third.config().default_by_usage.at("work place"), "alice");
}

TEST(StoreOpen, RootNamingAFileIsIo) {
    TempDir tmp;
    write_file(tmp.path() / "plain", "x");
    auto store = IdentityStore::open(tmp.path() / "plain");
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), Kind::Io);
    EXPECT_TRUE(static_cast<bool>(store.error().io_error()));
    EXPECT_EQ(read_file(tmp.path() / "plain"), "x");
}

TEST(StoreOpen, BrokenConfigIsSerialization) {
    TempDir tmp;
    write_file(tmp.path() / "config.toml", "version = = 3\n");
    auto store = IdentityStore::open(tmp.path());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), Kind::Serialization);
    EXPECT_TRUE(store.error().message().ends_with(": " + (tmp.path() / "config.toml").string()))
        << store.error().message();
}

// What open_existing and create do with each kind of root: only a store
// is opened without writing, a new store is made only where nothing else
// is (unless asked to), and a refused directory is left exactly as it was.
TEST(StoreOpen, OnlyAStoreOpensAndAStoreIsMadeOnlyWhereNothingElseIs) {
    enum class Root { Missing, Empty, HoldsAFile, HoldsADirectory, Store };
    struct Case {
        const char* what;
        Root root;
        bool existing_opens;
        bool create_opens;  // in an empty directory only
    };
    const Case cases[] = {
        {"missing", Root::Missing, false, true},
        {"an empty directory", Root::Empty, false, true},
        {"a directory holding a file (a home directory)", Root::HoldsAFile, false, false},
        {"a directory holding a directory", Root::HoldsADirectory, false, false},
        {"a store", Root::Store, true, true},
    };
    const auto prepare = [](const fs::path& root, Root kind) {
        if (kind == Root::Missing) return;
        fs::create_directories(root);
        if (kind == Root::HoldsAFile) write_file(root / ".profile", "x");
        if (kind == Root::HoldsADirectory) fs::create_directory(root / "Documents");
        if (kind == Root::Store) open_store(root);
    };
    const auto entries = [](const fs::path& root) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root, ec)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path root = tmp.path() / "root";
        prepare(root, c.root);
        const auto before = entries(root);

        auto existing = IdentityStore::open_existing(root);
        EXPECT_EQ(existing.has_value(), c.existing_opens);
        EXPECT_EQ(entries(root), before) << "open_existing wrote nothing";
        if (!existing) {
            EXPECT_EQ(existing.error().kind(), Kind::Io);
            EXPECT_EQ(existing.error().text(), root.string());
            EXPECT_EQ(fs::exists(root), c.root != Root::Missing);
            if (c.root != Root::Missing) {
                EXPECT_EQ(existing.error().io_error(), make_error_code(StoreFileFault::NotAStore));
                EXPECT_EQ(existing.error().message(),
                          "IO error: " + root.string() + " is not a quorix store (it holds no config.toml)");
            }
        }

        auto created = IdentityStore::create(root);
        EXPECT_EQ(created.has_value(), c.create_opens);
        if (created) {
            EXPECT_TRUE(fs::is_regular_file(root / "config.toml"));
        } else {
            EXPECT_EQ(created.error().io_error(), make_error_code(StoreFileFault::NotAStore));
            EXPECT_EQ(created.error().text(), root.string());
            EXPECT_EQ(entries(root), before) << "create wrote nothing";
        }

        auto anywhere = IdentityStore::create(root, StoreCreation::InAnyDirectory);
        ASSERT_TRUE(anywhere.has_value()) << anywhere.error().message();
        EXPECT_TRUE(fs::is_regular_file(root / "config.toml"));
        EXPECT_TRUE(IdentityStore::open_existing(root).has_value());
    }
}

TEST(StoreOpen, OpeningAnExistingStoreNamingAFileIsNotADirectory) {
    TempDir tmp;
    write_file(tmp.path() / "plain", "x");
    auto store = IdentityStore::open_existing(tmp.path() / "plain");
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().io_error(), std::errc::not_a_directory);
    EXPECT_EQ(read_file(tmp.path() / "plain"), "x");
}

struct ConfigCase {
    const char* text;
    bool ok;
    std::uint32_t version;
};

TEST(StoreConfigRecord, ReadingAppliesDefaultsAndRefusesBadValues) {
    const ConfigCase cases[] = {
        {"default_identity = \"alice\"\n", true, 1},
        {"", true, 1},
        {"version = 0\nunknown = [1, 2]\n[default_by_usage]\n[more]\nk = true\n", true, 0},
        {"version = 4294967295\n", true, 4294967295u},
        {"version = 4294967296\n", false, 0},
        {"version = -1\n", false, 0},
        {"version = \"1\"\n", false, 0},
        {"default_identity = 3\n", false, 0},
        {"default_by_usage = \"work\"\n", false, 0},
        {"[default_by_usage]\nwork = 1\n", false, 0},
        {"version = 1\nversion = 2\n", false, 0},
        {"not toml at all", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto config = detail::read_config(c.text);
        ASSERT_EQ(config.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(config->version, c.version);
        } else {
            EXPECT_EQ(config.error().kind(), Kind::Serialization);
            EXPECT_FALSE(config.error().text().empty());
        }
    }
    auto only_default = detail::read_config("default_identity = \"alice\"\n");
    ASSERT_TRUE(only_default.has_value());
    EXPECT_EQ(only_default->default_identity, "alice");
    EXPECT_TRUE(only_default->default_by_usage.empty());
}

TEST(StoreConfigRecord, ParserMessageBecomesTheSerializationText) {
    const std::string_view text = "a = \n";
    std::string expected;
    try {
        (void)toml::parse(text);
    } catch (const toml::parse_error& e) {
        expected = std::string(e.description());
    }
    ASSERT_FALSE(expected.empty());
    auto config = detail::read_config(text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), IdentityError::serialization(expected));
}

// Texts that exercise every escaping rule of TOML basic strings.
const std::vector<std::string>& awkward_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t = {
            "plain",
            "",
            "with \"quotes\" and \\backslashes\\",
            "tab\tnew\nline\rreturn\bback\fform",
            "del\x7f"
            "end",
            "Ünïcödé 名前 🚀",
            "a.b = c # not a comment",
            "'single' [brackets]",
        };
        std::string controls;
        for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
        t.push_back(controls);
        return t;
    }();
    return texts;
}

TEST(StoreConfigRecord, WrittenConfigRoundTripsThroughToml) {
    StoreConfig config;
    config.version = 7;
    config.default_identity = "with \"quotes\" \\ and \x01 control";
    for (const auto& text : awkward_texts()) config.default_by_usage.emplace(text, text + "!");
    auto written = detail::write_config(config);
    ASSERT_TRUE(written.has_value()) << written.error().message();

    // Read back by toml++ directly and by the store's own reader.
    const toml::table table = toml::parse(*written);
    EXPECT_EQ(table["version"].value<std::int64_t>(), 7);
    EXPECT_EQ(table["default_identity"].value<std::string>(), config.default_identity);
    const toml::table* map = table["default_by_usage"].as_table();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size(), config.default_by_usage.size());
    auto read = detail::read_config(*written);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, config);
}

TEST(StoreTomlWriter, EscapesBasicStrings) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x1f", 2), R"("\u0000\u001F")"},
        {"\x7f", R"("\u007F")"},
        {"é", "\"é\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::toml_basic_string(c.text), c.expected);
        const toml::table parsed = toml::parse("k = " + detail::toml_basic_string(c.text));
        EXPECT_EQ(parsed["k"].value<std::string>(), c.text);
    }
    EXPECT_EQ(detail::toml_key("work_2-x"), "work_2-x");
    EXPECT_EQ(detail::toml_key("a.b"), "\"a.b\"");
    EXPECT_EQ(detail::toml_key(""), "\"\"");
}

TEST(StoreTomlWriter, RefusesTextThatIsNotUtf8) {
    StoreConfig config;
    config.default_identity = "bad \xff byte";
    auto written = detail::write_config(config);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), Kind::Serialization);

    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    Identity identity = make_identity("ok");
    identity.email = "\xc3(";
    auto saved = store.save(identity);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), Kind::Serialization);
}

// ---------------------------------------------------------------------------
// Identities

void expect_same_identity(const Identity& a, const Identity& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.email, b.email);
    EXPECT_EQ(a.public_key, b.public_key);
    EXPECT_EQ(a.identity_type, b.identity_type);
    EXPECT_EQ(a.usage, b.usage);
    EXPECT_EQ(a.metadata, b.metadata);
    EXPECT_EQ(a.delegated_by, b.delegated_by);
    EXPECT_EQ(a, b);
}

TEST(StoreIdentity, RoundTripsEveryFieldAndAwkwardNames) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    for (const auto& name : awkward_texts()) {
        SCOPED_TRACE(::testing::PrintToString(name));
        const Identity identity = full_identity(name);
        ASSERT_TRUE(store.save(identity).has_value());

        const toml::table file = parse_toml(store.identity_dir(identity) / "identity.toml");
        EXPECT_EQ(file["name"].value<std::string>(), name);
        EXPECT_EQ(file["metadata"]["description"].value<std::string>(), "runs \"builds\"");

        auto loaded = store.load_by_name(name);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        expect_same_identity(*loaded, identity);
    }
}

TEST(StoreIdentity, RecordsKeysInFixedOrderAndLeavesAbsentKeysOut) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const Identity identity = make_identity("plain");
    ASSERT_TRUE(store.save(identity).has_value());
    const std::string text = read_file(store.identity_dir(identity) / "identity.toml");
    const std::vector<std::string> order = {"id = ",
                                            "name = ",
                                            "public_key = ",
                                            "identity_type = \"user\"",
                                            "usage = \"personal\"",
                                            "has_secret_key = false",
                                            "[metadata]",
                                            "created_at = ",
                                            "is_default = false"};
    std::size_t pos = 0;
    for (const auto& key : order) {
        const std::size_t found = text.find(key, pos);
        ASSERT_NE(found, std::string::npos) << key << " in\n" << text;
        pos = found;
    }
    for (const char* absent : {"email", "delegated_by", "modified_at", "expires_at", "description", "url"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
    EXPECT_FALSE(fs::exists(store.identity_dir(identity) / "secret.key"));
}

TEST(StoreIdentity, DelegatedIdentityWritesTypeAndDelegator) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const Identity issuer = make_identity("issuer");
    auto built = Identity::builder("agent").key_pair(KeyPair::generate()).delegated_by(issuer.id).build();
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(store.save(*built).has_value());
    const toml::table file = parse_toml(store.identity_dir(*built) / "identity.toml");
    EXPECT_EQ(file["identity_type"].value<std::string>(), "delegated");
    EXPECT_EQ(file["delegated_by"].value<std::string>(), issuer.id.to_base32());
    EXPECT_EQ(file["id"].value<std::string>(), built->id.to_base32());
    EXPECT_EQ(file["public_key"].value<std::string>(), built->public_key.to_base32());
    auto loaded = store.load_by_name("agent");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->identity_type, IdentityType::Delegated);
    EXPECT_EQ(loaded->delegated_by, issuer.id);
}

TEST(StoreIdentity, SavingTwiceKeepsOneDirectoryWithOneRecord) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    Identity identity = make_identity("twice");
    ASSERT_TRUE(store.save(identity).has_value());
    identity.email = "second@example.org";
    ASSERT_TRUE(store.save(identity).has_value());
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(tmp.path())) entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    ASSERT_EQ(entries.size(), 2u);  // config.toml and the identity directory
    EXPECT_EQ(entries[1], store.identity_dir(identity).filename());
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(store.identity_dir(identity))) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "identity.toml");
    EXPECT_EQ(store.load_by_name("twice")->email, "second@example.org");
}

// Writes an identity.toml by hand into its own directory under root.
fs::path write_record(const fs::path& root, std::string_view dir, std::string_view text) {
    fs::create_directories(root / dir);
    write_file(root / dir / "identity.toml", text);
    return root / dir;
}

std::string record_text(const PublicKey& key, std::string_view id, std::string_view extra,
                        std::string_view metadata = "[metadata]\ncreated_at = \"2025-03-04T05:06:07Z\"\n") {
    return "name = \"edited\"\nid = \"" + std::string(id) + "\"\npublic_key = \"" + key.to_base32() + "\"\n" +
           std::string(extra) + std::string(metadata);
}

TEST(StoreIdentity, EditedRecordsLoadByTheReadingRules) {
    const Identity other = make_identity("other");
    const PublicKey key = KeyPair::generate().public_key();
    const IdentityId key_id = IdentityId::from_public_key(key);
    struct Case {
        const char* label;
        std::string extra;
        IdentityType type;
        IdentityUsage usage;
        std::optional<IdentityId> delegated_by;
    };
    const Case cases[] = {
        {"capitalised Agent", "identity_type = \"Agent\"\nusage = \"work\"\n", IdentityType::User,
         IdentityUsage::work(), std::nullopt},
        {"agent", "identity_type = \"agent\"\nusage = \"B\"\n", IdentityType::Agent, IdentityUsage::bot(),
         std::nullopt},
        {"missing type and usage", "", IdentityType::User, IdentityUsage::custom(""), std::nullopt},
        {"bad delegated_by", "identity_type = \"delegated\"\ndelegated_by = \"not base32!\"\n", IdentityType::Delegated,
         IdentityUsage::custom(""), std::nullopt},
        {"good delegated_by",
         "identity_type = \"delegated\"\ndelegated_by = \"" + other.id.to_base32() + "\"\nunknown = 3\n",
         IdentityType::Delegated, IdentityUsage::custom(""), other.id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        // The stored id belongs to another key: the key's own identifier wins.
        write_record(tmp.path(), "d", record_text(key, other.id.to_base32(), c.extra));
        auto loaded = store.load_by_name("edited");
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_EQ(loaded->id, key_id);
        EXPECT_EQ(loaded->public_key, key);
        EXPECT_EQ(loaded->identity_type, c.type);
        EXPECT_EQ(loaded->usage, c.usage);
        EXPECT_EQ(loaded->delegated_by, c.delegated_by);
        EXPECT_EQ(loaded->metadata.created_at, *parse_rfc3339("2025-03-04T05:06:07Z"));
    }
}

TEST(StoreIdentity, MetadataRules) {
    const PublicKey key = KeyPair::generate().public_key();
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());

    write_record(tmp.path(), "d", record_text(key, "x", "", ""));
    const UtcInstant before = utc_now();
    auto fresh = store.load_by_name("edited");
    const UtcInstant after = utc_now();
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    EXPECT_GE(fresh->metadata.created_at, before);
    EXPECT_LE(fresh->metadata.created_at, after);
    EXPECT_FALSE(fresh->metadata.is_default);

    const std::pair<const char*, const char*> broken[] = {
        {"created_at missing", "[metadata]\nis_default = true\n"},
        {"bad timestamp", "[metadata]\ncreated_at = \"yesterday\"\n"},
        {"timestamp without offset", "[metadata]\ncreated_at = \"2025-03-04T05:06:07\"\n"},
        {"TOML date-time instead of text", "[metadata]\ncreated_at = 2025-03-04T05:06:07Z\n"},
        {"metadata not a table", "metadata = 3\n"},
    };
    for (const auto& [label, metadata] : broken) {
        SCOPED_TRACE(label);
        write_record(tmp.path(), "d", record_text(key, "x", "", metadata));
        auto loaded = store.load_by_name("edited");
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind(), Kind::Serialization);
    }
}

TEST(StoreIdentity, TimestampsAreWrittenWithTheFewestFractionDigits) {
    const UtcInstant base = *parse_rfc3339("2025-03-04T05:06:07Z");
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {std::chrono::nanoseconds(0), "2025-03-04T05:06:07Z"},
        {std::chrono::milliseconds(500), "2025-03-04T05:06:07.500Z"},
        {std::chrono::microseconds(1), "2025-03-04T05:06:07.000001Z"},
        {std::chrono::nanoseconds(123456789), "2025-03-04T05:06:07.123456789Z"},
    };
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    for (const auto& [offset, text] : cases) {
        Identity identity = make_identity("time");
        identity.metadata.created_at = base + offset;
        identity.metadata.expires_at = base + offset;
        ASSERT_TRUE(store.save(identity).has_value());
        const toml::table file = parse_toml(store.identity_dir(identity) / "identity.toml");
        EXPECT_EQ(file["metadata"]["created_at"].value<std::string>(), text);
        EXPECT_EQ(file["metadata"]["expires_at"].value<std::string>(), text);
        auto loaded = store.load_by_name("time");
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->metadata.created_at, base + offset);
        EXPECT_EQ(loaded->metadata.expires_at, base + offset);
        fs::remove_all(store.identity_dir(identity));
    }
}

// Store records hold any instant of the years 0000 to 9999 at full
// precision, fractions before 1970 included, and read offsets that stay in
// that range; one that moves a time past its end is a Serialization error.
TEST(StoreIdentity, TimestampsAcrossTheWholeTextRange) {
    using std::chrono::sys_days;
    using namespace std::chrono;
    const std::pair<UtcInstant, const char*> cases[] = {
        {UtcInstant::min(), "0000-01-01T00:00:00Z"},
        {UtcInstant::max(), "9999-12-31T23:59:59.999999999Z"},
        {UtcInstant(sys_days(year(1600) / 2 / 29)) + 250ms, "1600-02-29T00:00:00.250Z"},
        {UtcInstant{} - 1s + 1us, "1969-12-31T23:59:59.000001Z"},
        {UtcInstant(sys_days(year(2300) / 1 / 1)) + 1ns, "2300-01-01T00:00:00.000000001Z"},
    };
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    for (const auto& [instant, text] : cases) {
        SCOPED_TRACE(text);
        Identity identity = make_identity("range");
        identity.metadata.created_at = instant;
        identity.metadata.expires_at = instant;
        ASSERT_TRUE(store.save(identity).has_value());
        const toml::table file = parse_toml(store.identity_dir(identity) / "identity.toml");
        EXPECT_EQ(file["metadata"]["created_at"].value<std::string>(), text);
        auto loaded = store.load_by_name("range");
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_EQ(loaded->metadata.created_at, instant);
        EXPECT_EQ(loaded->metadata.expires_at, instant);
        fs::remove_all(store.identity_dir(identity));
    }

    const PublicKey key = KeyPair::generate().public_key();
    write_record(tmp.path(), "d",
                 record_text(key, "x", "", "[metadata]\ncreated_at = \"0000-01-01T01:00:00.5+01:00\"\n"));
    auto edge = store.load_by_name("edited");
    ASSERT_TRUE(edge.has_value()) << edge.error().message();
    EXPECT_EQ(edge->metadata.created_at, UtcInstant::min() + 500ms);
    write_record(tmp.path(), "d",
                 record_text(key, "x", "", "[metadata]\ncreated_at = \"9999-12-31T23:59:59-00:01\"\n"));
    auto past_end = store.load_by_name("edited");
    ASSERT_FALSE(past_end.has_value());
    EXPECT_EQ(past_end.error().kind(), Kind::Serialization);
}

// The store never writes a record it would refuse to read back: a record
// above kMaxStoredRecordSize is refused, naming the field that made it so,
// and the lookups of every other identity keep working.
TEST(StoreIdentity, RecordsTooLargeToReadBackAreNeverWritten) {
    const std::string huge(70000, 'h');
    struct Case {
        const char* field;
        std::function<void(Identity&)> grow;
    };
    const std::vector<Case> cases = {
        {"`metadata.description`", [&](Identity& who) { who.metadata.description = huge; }},
        {"`metadata.url`", [&](Identity& who) { who.metadata.url = huge; }},
        {"`email`", [&](Identity& who) { who.email = huge; }},
        {"`name`", [&](Identity& who) { who.name = huge; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        const KeyPair keys = KeyPair::generate();
        ASSERT_TRUE(store.save(make_identity("other")).has_value());
        Identity big = Identity::create("big", keys.public_key());
        c.grow(big);
        for (const auto& saved :
             {store.save(big), store.save_with_secret(big, keys.secret()), store.add_public_identity(big)}) {
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error().kind(), Kind::Serialization);
            EXPECT_NE(saved.error().message().find(c.field), std::string::npos) << saved.error().message();
        }
        std::error_code ec;
        EXPECT_FALSE(fs::exists(store.identity_dir(big), ec));
        EXPECT_TRUE(store.load_by_name("other").has_value());
        EXPECT_TRUE(store.list_identities().has_value());
    }
    // Renaming to a name that would make the record too large is refused too.
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.add_public_identity(make_identity("short")).has_value());
    auto renamed = store.rename_identity("short", huge);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_NE(renamed.error().message().find("`name`"), std::string::npos) << renamed.error().message();
    EXPECT_TRUE(store.load_by_name("short").has_value());
    // A record just within the bound is written and read back.
    Identity within = make_identity("within");
    within.metadata.description = std::string(kMaxStoredRecordSize - 1024, 'w');
    ASSERT_TRUE(store.save(within).has_value());
    EXPECT_EQ(store.load_by_name("within")->metadata.description, within.metadata.description);
}

TEST(StoreIdentity, NameMustMatchExactly) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save(make_identity("Issuer")).has_value());
    auto loaded = store.load_by_name("issuer");
    ASSERT_FALSE(loaded.has_value());
    // Found only as a suggestion.
    EXPECT_EQ(loaded.error(), IdentityError::not_found("issuer", {"Issuer"}));
    EXPECT_EQ(loaded.error().message(), "Identity not found: issuer; did you mean 'Issuer'?");
    EXPECT_TRUE(store.load_by_name("Issuer").has_value());
}

TEST(StoreIdentity, BrokenRecordEndsTheLookupWhenVisitedFirst) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const Identity wanted = make_identity("wanted");
    ASSERT_TRUE(store.save(wanted).has_value());
    const fs::path broken = write_record(tmp.path(), "broken", "name = \"unterminated\n");
    bool broken_first = false;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        if (entry.path() == broken) {
            broken_first = true;
            break;
        }
        if (entry.path() == store.identity_dir(wanted)) break;
    }
    auto loaded = store.load_by_name("wanted");
    if (broken_first) {
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind(), Kind::Serialization);
    } else {
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->id, wanted.id);
    }
    // A name that no record holds always meets the broken record.
    auto missing = store.load_by_name("nobody");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Kind::Serialization);
    EXPECT_TRUE(missing.error().message().ends_with(": " + (broken / "identity.toml").string()))
        << missing.error().message();
}

TEST(StoreIdentity, LookupSkipsFilesAndDirectoriesWithoutRecordAndFollowsLinks) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    write_file(tmp.path() / "stray.toml", "name = \"x\"");
    fs::create_directories(tmp.path() / "empty");
    ASSERT_TRUE(store.save_delegation("A", "{}").has_value());

    TempDir elsewhere;
    const IdentityStore other = open_store(elsewhere.path());
    const Identity linked = make_identity("linked");
    ASSERT_TRUE(other.save(linked).has_value());
    fs::create_directory_symlink(other.identity_dir(linked), tmp.path() / "link");
    fs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");

    auto loaded = store.load_by_name("linked");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->id, linked.id);
    EXPECT_EQ(store.load_by_name("x").error().kind(), Kind::NotFound);
}

TEST(StoreIdentity, UndecodablePublicKeyGivesTheKeyError) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    write_record(tmp.path(), "d",
                 "id = \"x\"\nname = \"edited\"\npublic_key = \"short\"\n[metadata]\ncreated_at = "
                 "\"2025-03-04T05:06:07Z\"\n");
    auto loaded = store.load_by_name("edited");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), PublicKey::from_base32("short").error());
}

TEST(StoreIdentity, DirectoryNameRule) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"issuer+runner", "issuer-runner"},
        {"a/b c", "a-b-c"},
        {"Ünïcödé_名前-٣4Ωж", "Ünïcödé_名前-٣4Ωж"},
        {"MiXeD_case-9", "MiXeD_case-9"},
        {"..", "--"},
        {"tab\there🚀", "tab-here-"},
        {"bad\xff\xfe"
         "byte",
         "bad--byte"},
        {"cut\xe2\x82"
         "off",
         "cut-off"},  // one hyphen for one broken sequence
        {"", ""},
        // Alphabetic and numeric code points of every kind stay: superscript
        // digits, fractions and circled digits (No), Roman numerals and the
        // ideographic zero (Nl), the Devanagari vowel signs (alphabetic marks).
        // The virama and a combining acute accent are neither.
        {"x\u00b2", "x\u00b2"},
        {"\u216b", "\u216b"},
        {"\u0939\u093f\u0928\u094d\u0926\u0940", "\u0939\u093f\u0928-\u0926\u0940"},
        {"\u00bd\u2460\u3007", "\u00bd\u2460\u3007"},
        {"a\u0301", "a-"},
        {"\u00b7\u2022$", "---"},
    };
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Identity identity = make_identity(c.name);
        const fs::path dir = store.identity_dir(identity);
        EXPECT_EQ(dir.parent_path(), tmp.path());
        EXPECT_EQ(dir.filename().native(), c.expected + "-" + identity.id.short_id());
        EXPECT_FALSE(fs::exists(dir));  // computing the path touches nothing
    }
    const Identity saved = make_identity("a/b c");
    ASSERT_TRUE(store.save(saved).has_value());
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / ("a-b-c-" + saved.id.short_id()) / "identity.toml"));
}

// The child half of LoadsInAnotherProcess: runs only when the parent sets the
// environment and checks the identity against the texts the parent passed.
TEST(StoreChild, LoadByName) {
    const char* dir = std::getenv("QUORIX_STORE_CHILD_DIR");
    if (dir == nullptr) GTEST_SKIP() << "only run as a child process";
    const IdentityStore store = open_store(dir);
    auto loaded = store.load_by_name(std::getenv("QUORIX_STORE_CHILD_NAME"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    const StoredIdentity record = StoredIdentity::from_identity(*loaded, false);
    auto expected = detail::write_identity(record);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(*expected, std::getenv("QUORIX_STORE_CHILD_EXPECT"));
    EXPECT_NE(std::to_string(::getpid()), std::getenv("QUORIX_STORE_CHILD_PARENT"));
    if (!::testing::Test::HasFailure()) write_file(fs::path(dir) / "child-ok", "ok");
}

TEST(StoreIdentity, LoadsInAnotherProcess) {
    TempDir tmp;
    const Identity identity = full_identity("child \"lookup\" ü");
    {
        const IdentityStore store = open_store(tmp.path());
        ASSERT_TRUE(store.save(identity).has_value());
        ASSERT_TRUE(store.save(make_identity("someone else")).has_value());
    }
    auto expected = detail::write_identity(StoredIdentity::from_identity(identity, false));
    ASSERT_TRUE(expected.has_value());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("QUORIX_STORE_CHILD_DIR", tmp.path().c_str(), 1);
        ::setenv("QUORIX_STORE_CHILD_NAME", identity.name.c_str(), 1);
        ::setenv("QUORIX_STORE_CHILD_EXPECT", expected->c_str(), 1);
        ::setenv("QUORIX_STORE_CHILD_PARENT", std::to_string(::getppid()).c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ::execl("/proc/self/exe", "store_child", "--gtest_filter=StoreChild.LoadByName", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(tmp.path() / "child-ok"), "ok");
}

// ---------------------------------------------------------------------------
// Secret keys

TEST(StoreSecretKey, UnprotectedFormIsExactAndOwnerOnly) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const KeyPair pair = KeyPair::generate();
    auto identity = Identity::builder("keyed").public_key(pair.public_key()).build();
    ASSERT_TRUE(identity.has_value());
    const fs::path dir = store.identity_dir(*identity);
    // An older key file with wider permissions is replaced and narrowed.
    fs::create_directories(dir);
    write_file(dir / "secret.key", "old");
    ::chmod((dir / "secret.key").c_str(), 0644);

    ASSERT_TRUE(store.save_with_secret(*identity, pair.secret()).has_value());
    const std::string b64 = codec::base64_encode(pair.secret().as_bytes());
    ASSERT_EQ(b64.size(), 44u);
    EXPECT_EQ(read_file(dir / "secret.key"), "data = \"" + b64 + "\"\nencryption = \"none\"\n");
    EXPECT_EQ(file_mode(dir / "secret.key"), 0600u);
    EXPECT_EQ(parse_toml(dir / "identity.toml")["has_secret_key"].value<bool>(), true);

    auto loaded = store.load_secret_key(*identity);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->as_bytes(), pair.secret().as_bytes());
    EXPECT_EQ(loaded->public_key(), pair.public_key());

    // Saving again without a key keeps secret.key but records its absence.
    ASSERT_TRUE(store.save(*identity).has_value());
    EXPECT_EQ(parse_toml(dir / "identity.toml")["has_secret_key"].value<bool>(), false);
    EXPECT_TRUE(fs::exists(dir / "secret.key"));
    EXPECT_TRUE(hidden_entries(dir).empty());
}

TEST(StoreSecretKey, FreshFileIsOwnerOnlyWhateverTheUmask) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const KeyPair pair = KeyPair::generate();
    const Identity holder = holder_of(pair);
    const ::mode_t old = ::umask(0);
    auto saved = store.save_secret_key(holder, pair.secret());
    ::umask(old);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(file_mode(store.identity_dir(holder) / "secret.key"), 0600u);
}

TEST(StoreSecretKey, ProtectedKeyRoundTripsAndHidesTheSeed) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const KeyPair pair = KeyPair::generate();
    auto identity = Identity::builder("guarded").key_pair(KeyPair(pair.secret().clone())).build();
    ASSERT_TRUE(identity.has_value());
    ASSERT_TRUE(store.save_with_secret(*identity, pair.secret(), "correct horse").has_value());
    const fs::path file = store.identity_dir(*identity) / "secret.key";
    EXPECT_EQ(file_mode(file), 0600u);

    const std::string text = read_file(file);
    const auto& seed = pair.secret().as_bytes();
    EXPECT_EQ(text.find(std::string(seed.begin(), seed.end())), std::string::npos);
    EXPECT_EQ(text.find(codec::base64_encode(seed)), std::string::npos);
    const toml::table record = toml::parse(text);
    EXPECT_EQ(record["encryption"].value<std::string>(), "scrypt-n15-r8-p1+chacha20-poly1305");
    EXPECT_EQ(codec::base64_decode(*record["salt"].value<std::string>())->size(), 16u);
    EXPECT_EQ(codec::base64_decode(*record["nonce"].value<std::string>())->size(), 12u);
    EXPECT_EQ(codec::base64_decode(*record["data"].value<std::string>())->size(), 48u);

    auto loaded = store.load_secret_key(*identity, "correct horse");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->as_bytes(), seed);

    auto no_password = store.load_secret_key(*identity);
    ASSERT_FALSE(no_password.has_value());
    EXPECT_EQ(no_password.error(), IdentityError::password_required());

    auto wrong = store.load_secret_key(*identity, "wrong horse");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), IdentityError::invalid_password());

    // Two saves of the same key never repeat salt or nonce.
    ASSERT_TRUE(store.save_secret_key(*identity, pair.secret(), "correct horse").has_value());
    EXPECT_NE(read_file(file), text);
}

// A secret key is stored and given out only beside its own public key.
TEST(StoreSecretKey, ASecretOfAnotherKeyIsRefused) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const KeyPair mine = KeyPair::generate();
    const KeyPair other = KeyPair::generate();
    const Identity holder = holder_of(mine);
    const fs::path dir = store.identity_dir(holder);
    const auto refused = [](const IdentityResult<void>& r) {
        return !r.has_value() && r.error().is(Kind::InvalidKey) &&
               r.error().message().find("does not belong to the identity holder") != std::string::npos;
    };
    EXPECT_TRUE(refused(store.save_secret_key(holder, other.secret())));
    EXPECT_TRUE(refused(store.save_secret_key(holder, other.secret(), "pw")));
    EXPECT_TRUE(refused(store.save_with_secret(holder, other.secret())));
    EXPECT_TRUE(refused(store.create_identity(holder, other.secret())));
    EXPECT_FALSE(fs::exists(dir));

    // A "secret.key" that holds another key is not handed out as this one's.
    ASSERT_TRUE(store.create_identity(holder, mine.secret()).has_value());
    EXPECT_EQ(store.load_secret_key(holder)->public_key(), mine.public_key());
    write_file(dir / "secret.key",
               "data = \"" + codec::base64_encode(other.secret().as_bytes()) + "\"\nencryption = \"none\"\n");
    auto loaded = store.load_secret_key(holder);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().is(Kind::InvalidKey)) << loaded.error().message();
}

TEST(StoreSecretKey, EmptyPasswordStillProtects) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const KeyPair pair = KeyPair::generate();
    const Identity holder = holder_of(pair);
    ASSERT_TRUE(store.save_secret_key(holder, pair.secret(), "").has_value());
    EXPECT_NE(toml::parse(read_file(store.identity_dir(holder) / "secret.key"))["encryption"].value<std::string>(),
              "none");
    EXPECT_EQ(store.load_secret_key(holder).error(), IdentityError::password_required());
    EXPECT_EQ(store.load_secret_key(holder, "")->as_bytes(), pair.secret().as_bytes());
}

TEST(StoreSecretKey, TamperedAndMalformedRecords) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const KeyPair pair = KeyPair::generate();
    const Identity holder = holder_of(pair);
    const fs::path file = store.identity_dir(holder) / "secret.key";
    ASSERT_TRUE(store.save_secret_key(holder, pair.secret(), "pw").has_value());
    const toml::table good = toml::parse(read_file(file));
    const std::string data = *good["data"].value<std::string>();
    const std::string salt = *good["salt"].value<std::string>();
    const std::string nonce = *good["nonce"].value<std::string>();
    const std::string enc = *good["encryption"].value<std::string>();

    // Flip one byte of the sealed data, salt or nonce while keeping valid base64.
    auto flipped = [](const std::string& b64) {
        auto bytes = *codec::base64_decode(b64);
        bytes[0] ^= 0x01;
        return codec::base64_encode(bytes);
    };
    auto record = [](const std::string& d, const std::string& e, const std::string& s, const std::string& n) {
        std::string text = "data = \"" + d + "\"\nencryption = \"" + e + "\"\n";
        if (!s.empty()) text += "salt = \"" + s + "\"\n";
        if (!n.empty()) text += "nonce = \"" + n + "\"\n";
        return text;
    };
    struct Case {
        const char* label;
        std::string text;
        Kind kind;
    };
    const std::string unprotected = codec::base64_encode(pair.secret().as_bytes());
    const Case cases[] = {
        {"tampered data", record(flipped(data), enc, salt, nonce), Kind::InvalidPassword},
        {"tampered salt", record(data, enc, flipped(salt), nonce), Kind::InvalidPassword},
        {"tampered nonce", record(data, enc, salt, flipped(nonce)), Kind::InvalidPassword},
        {"other parameters", record(data, "scrypt-n14-r8-p1+chacha20-poly1305", salt, nonce), Kind::InvalidPassword},
        {"bad base64", record("!!" + data.substr(2), enc, salt, nonce), Kind::Serialization},
        {"short nonce", record(data, enc, salt, salt.substr(0, 12)), Kind::Serialization},
        {"missing salt", record(data, enc, "", nonce), Kind::Serialization},
        {"unknown encryption", record(data, "aes-256-gcm", salt, nonce), Kind::Serialization},
        {"absurd parameters", record(data, "scrypt-n40-r8-p1+chacha20-poly1305", salt, nonce), Kind::Serialization},
        {"leading zero", record(data, "scrypt-n015-r8-p1+chacha20-poly1305", salt, nonce), Kind::Serialization},
        {"unprotected of wrong length", record(unprotected.substr(0, 40), "none", "", ""), Kind::Serialization},
        {"missing encryption", "data = \"" + unprotected + "\"\n", Kind::Serialization},
        {"not TOML", "data = ", Kind::Serialization},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(file, c.text);
        auto loaded = store.load_secret_key(holder, "pw");
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind(), c.kind) << loaded.error().message();
        if (c.kind == Kind::Serialization) {
            EXPECT_TRUE(loaded.error().message().ends_with(": " + file.string())) << loaded.error().message();
        }
    }
    EXPECT_EQ(store.load_secret_key(holder_of(KeyPair::generate(), "nowhere")).error(),
              IdentityError::no_secret_key("nowhere"));
}

// ---------------------------------------------------------------------------
// Certificates and revocations

TEST(StoreDelegations, EmptyStoreListsNothingAndCreatesNothing) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    auto listed = store.list_delegations();
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(fs::exists(store.delegations_dir()));
    EXPECT_FALSE(store.is_revoked_locally("A"));
}

TEST(StoreDelegations, PathsAreFixed) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    EXPECT_EQ(store.delegations_dir(), tmp.path() / "delegations");
    EXPECT_EQ(store.delegation_path("ABC"), tmp.path() / "delegations" / "ABC.json");
    EXPECT_EQ(store.revocation_path("ABC"), tmp.path() / "delegations" / "ABC.revocation.json");
    EXPECT_FALSE(fs::exists(store.delegations_dir()));
}

TEST(StoreDelegations, ListsSortedWithExactBytes) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const std::string b = "{\"b\": 1}\n", a = "{\n  \"a\": \"ü\"\n}", c = "";
    ASSERT_TRUE(store.save_delegation("B", b).has_value());
    ASSERT_TRUE(store.save_delegation("A", a).has_value());
    ASSERT_TRUE(store.save_delegation("C", c).has_value());
    ASSERT_TRUE(store.save_delegation("Ä", "x").has_value());  // bytes above ASCII sort last
    ASSERT_TRUE(store.save_delegation("a", "y").has_value());
    EXPECT_EQ(*store.list_delegations(), (Listing{{"A", a}, {"B", b}, {"C", c}, {"a", "y"}, {"Ä", "x"}}));
    EXPECT_EQ(read_file(store.delegation_path("A")), a);
    EXPECT_TRUE(hidden_entries(store.delegations_dir()).empty());

    ASSERT_TRUE(store.save_delegation("B", "second").has_value());
    EXPECT_EQ(store.list_delegations()->at(1), (std::pair<std::string, std::string>{"B", "second"}));
}

TEST(StoreDelegations, RevocationsAreMarkersNotCertificates) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "cert").has_value());
    ASSERT_TRUE(store.save_delegation("B", "cert").has_value());
    ASSERT_TRUE(store.save_revocation("A", "revoked").has_value());
    ASSERT_TRUE(store.save_revocation("lonely", "").has_value());
    EXPECT_EQ(read_file(store.revocation_path("A")), "revoked");
    EXPECT_EQ(*store.list_delegations(), (Listing{{"A", "cert"}, {"B", "cert"}}));
    EXPECT_TRUE(store.is_revoked_locally("A"));
    EXPECT_FALSE(store.is_revoked_locally("B"));
    EXPECT_TRUE(store.is_revoked_locally("lonely"));  // empty, and no certificate
    fs::create_directory(store.revocation_path("dir"));
    EXPECT_TRUE(store.is_revoked_locally("dir"));
}

TEST(StoreDelegations, SavingNewNeverReplacesAnything) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_new_delegation("A", "first"));
    ASSERT_TRUE(store.save_new_revocation("A", "revoked first"));
    auto again = store.save_new_delegation("A", "second");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().io_error(), std::errc::file_exists);
    EXPECT_NE(again.error().message().find(store.delegation_path("A").string()), std::string::npos);
    EXPECT_EQ(store.save_new_revocation("A", "revoked again").error().io_error(), std::errc::file_exists);
    EXPECT_EQ(read_file(store.delegation_path("A")), "first");
    EXPECT_EQ(read_file(store.revocation_path("A")), "revoked first");
    // Whatever holds the name keeps it: a link that leads nowhere too.
    fs::create_symlink(store.delegations_dir() / "gone", store.delegation_path("B"));
    EXPECT_EQ(store.save_new_delegation("B", "x").error().io_error(), std::errc::file_exists);
    EXPECT_TRUE(fs::is_symlink(store.delegation_path("B")));
    EXPECT_EQ(store.save_new_delegation("../x", "x").error().io_error(), std::errc::invalid_argument);
    // Nothing temporary is left behind.
    for (const auto& entry : fs::directory_iterator(store.delegations_dir())) {
        EXPECT_FALSE(entry.path().filename().native().starts_with(".tmp")) << entry.path();
    }
}

TEST(StoreDelegations, ListingSkipsWhatIsNotACertificate) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const fs::path dir = store.delegations_dir();
    fs::create_directories(dir);
    write_file(dir / "x.json.json", "double");
    write_file(dir / "UP.JSON", "upper");
    write_file(dir / "A.Revocation.json", "mixed case suffix is a certificate");
    write_file(dir / "notjson.txt", "text");
    write_file(dir / "binary.json", std::string("\xff\xfe", 2));
    write_file(dir / std::string("bad\xff"
                                 "name.json"),
               "name not UTF-8");
    fs::create_directory(dir / "folder.json");
    fs::create_symlink(dir / "gone", dir / "dangling.json");
    fs::create_symlink(dir / "x.json.json", dir / "alias.json");
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);

    auto listed = store.list_delegations();
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    EXPECT_EQ(*listed,
              (Listing{{"A.Revocation", "mixed case suffix is a certificate"}, {"alias", "double"}, {"x", "double"}}));
}

TEST(StoreDelegations, EqualIdentifiersKeepListingOrder) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("x", "one").has_value());
    ASSERT_TRUE(store.save_delegation("x.json", "two").has_value());
    ASSERT_TRUE(store.save_delegation("w", "w").has_value());
    Listing expected = {{"w", "w"}};
    for (const auto& entry : fs::directory_iterator(store.delegations_dir())) {
        const std::string name = entry.path().filename();
        if (name == "x.json") expected.emplace_back("x", "one");
        if (name == "x.json.json") expected.emplace_back("x", "two");
    }
    EXPECT_EQ(*store.list_delegations(), expected);
}

TEST(StoreDelegations, SymlinkLoopMarkerRevokes) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    fs::create_directories(store.delegations_dir());
    fs::create_symlink(store.revocation_path("loop"), store.revocation_path("loop"));
    EXPECT_TRUE(store.is_revoked_locally("loop"));
    // A marker is present when its name exists, whatever the link leads to.
    fs::create_symlink(tmp.path() / "gone", store.revocation_path("dangling"));
    EXPECT_TRUE(store.is_revoked_locally("dangling"));
    EXPECT_FALSE(store.is_revoked_locally("absent"));
    EXPECT_EQ(store.has_revocation_marker("loop"), true);
    EXPECT_EQ(store.has_revocation_marker("dangling"), true);
    EXPECT_EQ(store.has_revocation_marker("absent"), false);
    // A delegations path that is not a directory leaves revocation in doubt.
    TempDir other;
    const IdentityStore broken = open_store(other.path());
    write_file(broken.delegations_dir(), "file");
    EXPECT_TRUE(broken.is_revoked_locally("A"));
    const auto doubt = broken.has_revocation_marker("A");
    ASSERT_FALSE(doubt.has_value());
    EXPECT_EQ(doubt.error(), IdentityError::io(std::make_error_code(std::errc::not_a_directory),
                                               broken.revocation_path("A").string()));
    EXPECT_EQ(broken.list_delegations().error().kind(), Kind::Io);
}

TEST(StoreDelegations, InvalidIdentifiersAreRefused) {
    struct Case {
        std::string id;
        bool usable;  // names files of its own: a revocation may be saved under it
    };
    const Case cases[] = {
        {"a/b", false},    {"/", false}, {std::string("a\0b", 3), false}, {".", true}, {"..", true},
        {".hidden", true}, {"", true},  // ".json" lists as "": its marker is ".revocation.json"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.id));
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        const auto refused = IdentityError::io(std::make_error_code(std::errc::invalid_argument));
        // New certificates never take a hidden name, where temporary files are.
        EXPECT_EQ(store.save_delegation(c.id, "x").error(), refused);
        EXPECT_EQ(store.save_new_delegation(c.id, "x").error(), refused);
        if (!c.usable) {
            EXPECT_EQ(store.save_revocation(c.id, "x").error(), refused);
            EXPECT_TRUE(store.is_revoked_locally(c.id));
            EXPECT_EQ(store.has_revocation_marker(c.id).error(), refused);
            EXPECT_FALSE(fs::exists(store.delegations_dir()));
            continue;
        }
        EXPECT_FALSE(fs::exists(store.delegations_dir()));
        EXPECT_EQ(store.has_revocation_marker(c.id), false);
        EXPECT_FALSE(store.is_revoked_locally(c.id));
        ASSERT_TRUE(store.save_revocation(c.id, "x").has_value());
        EXPECT_TRUE(store.is_revoked_locally(c.id));
    }
}

// A file named ".json" is listed as "", and counts as revoked only once
// its marker, ".revocation.json", exists.
TEST(StoreDelegations, TheEmptyIdentifierIsRevokedOnlyByItsMarker) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "a").has_value());
    write_file(store.delegations_dir() / ".json", "empty");
    EXPECT_EQ(store.list_delegations(), (Listing{{"", "empty"}, {"A", "a"}}));
    EXPECT_EQ(store.read_delegation(""), "empty");
    EXPECT_EQ(store.has_revocation_marker(""), false);
    EXPECT_FALSE(store.is_revoked_locally(""));
    ASSERT_TRUE(store.save_new_revocation("", "").has_value());
    EXPECT_TRUE(fs::exists(store.delegations_dir() / ".revocation.json"));
    EXPECT_TRUE(store.is_revoked_locally(""));
    EXPECT_FALSE(store.is_revoked_locally("A"));
    EXPECT_EQ(store.list_delegations(), (Listing{{"", "empty"}, {"A", "a"}}));
}

// A certificate named ".hidden.json" is listed as ".hidden"; the store's
// own temporary files never end in ".json" and are never listed.
TEST(StoreDelegations, HiddenCertificateNamesAreListed) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "a").has_value());
    write_file(store.delegations_dir() / ".hidden.json", "hidden");
    EXPECT_EQ(*store.list_delegations(), (Listing{{".hidden", "hidden"}, {"A", "a"}}));
    EXPECT_EQ(*store.read_delegation(".hidden"), "hidden");
    EXPECT_FALSE(store.is_revoked_locally(".hidden"));
    ASSERT_TRUE(store.save_new_revocation(".hidden", "revoked").has_value());
    EXPECT_TRUE(store.is_revoked_locally(".hidden"));
    EXPECT_EQ(*store.list_delegations(), (Listing{{".hidden", "hidden"}, {"A", "a"}}));
}

// A listing says why it cannot read a file exactly when read() gives
// nothing for it, and names the file.
TEST(StoreDelegations, AListingSaysWhyTheStoreRefusesAFile) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "a").has_value());
    ASSERT_TRUE(store.save_delegation("B", "b").has_value());
    ASSERT_TRUE(store.save_delegation("C", "c").has_value());
    fs::permissions(store.delegation_path("B"), fs::perms::group_write, fs::perm_options::add);
    fs::create_directory(store.delegations_dir() / "D.json");
    auto listing = store.list_delegation_files();
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->files().size(), 4u);
    const std::vector<std::optional<std::error_code>> expected{
        std::nullopt, make_error_code(StoreFileFault::WritableByOthers), std::nullopt,
        make_error_code(StoreFileFault::NotRegularFile)};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(listing->files()[i].name);
        const auto refusal = listing->refusal(i);
        EXPECT_EQ(refusal.has_value(), !listing->read(i).has_value());
        ASSERT_EQ(refusal.has_value(), expected[i].has_value());
        if (refusal) {
            EXPECT_EQ(refusal->io_error(), *expected[i]);
            EXPECT_EQ(refusal->text(), (store.delegations_dir() / listing->files()[i].name).string());
        }
    }
    EXPECT_FALSE(listing->refusal(4).has_value());
}

// Saving under an identifier whose revocation marker's name would not fit
// is refused: no revocation could ever be filed for it.
TEST(StoreDelegations, IdentifiersWhoseMarkerCannotExistAreRefused) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const std::string longest(kMaxStoredIdLength, 'L');
    ASSERT_TRUE(store.save_new_delegation(longest, "cert").has_value());
    EXPECT_EQ(store.has_revocation_marker(longest), false);
    ASSERT_TRUE(store.save_new_revocation(longest, "revoked").has_value());
    EXPECT_EQ(store.has_revocation_marker(longest), true);

    for (const std::size_t length : {kMaxStoredIdLength + 1, std::size_t{245}, std::size_t{255 - 5}}) {
        SCOPED_TRACE(length);
        const std::string id(length, 'x');
        const auto too_long =
            IdentityError::io(std::make_error_code(std::errc::filename_too_long), store.revocation_path(id).string());
        EXPECT_EQ(store.save_delegation(id, "cert").error(), too_long);
        EXPECT_EQ(store.save_new_delegation(id, "cert").error(), too_long);
        EXPECT_EQ(store.save_revocation(id, "revoked").error(), too_long);
        EXPECT_EQ(store.save_new_revocation(id, "revoked").error(), too_long);
        EXPECT_FALSE(fs::exists(store.delegation_path(id)));
        // One put there by other means has no marker, as none can exist:
        // not revoked, as the marker's absence says.
        write_file(store.delegation_path(id), "cert");
        EXPECT_EQ(store.has_revocation_marker(id), false);
        EXPECT_FALSE(store.is_revoked_locally(id));
    }
}

TEST(StoreCrash, LeftoverTemporaryFilesAreNeverListedOrRead) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "cert A").has_value());
    const Identity identity = make_identity("survivor");
    ASSERT_TRUE(store.save(identity).has_value());
    const std::string record = read_file(store.identity_dir(identity) / "identity.toml");

    // What a crash between writing and renaming leaves behind.
    write_file(store.delegations_dir() / ".tmp-B.json-123-0a1b2c3d", "{\"half\":");
    write_file(store.delegations_dir() / ".tmp-A.json-123-0a1b2c3e", "cert A, newer");
    write_file(store.delegations_dir() / ".tmp-C.revocation.json-1-ff", "");
    write_file(store.identity_dir(identity) / ".tmp-identity.toml-123-0a1b2c3d", "name = \"surv");
    write_file(tmp.path() / ".tmp-config.toml-1-2", "broken =");

    EXPECT_EQ(*store.list_delegations(), (Listing{{"A", "cert A"}}));
    EXPECT_FALSE(store.is_revoked_locally("C"));
    auto loaded = store.load_by_name("survivor");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->id, identity.id);
    EXPECT_EQ(read_file(store.identity_dir(identity) / "identity.toml"), record);
    EXPECT_TRUE(IdentityStore::open(tmp.path()).has_value());

    // Later saves go on normally beside the leftovers.
    ASSERT_TRUE(store.save_delegation("B", "cert B").has_value());
    EXPECT_EQ(*store.list_delegations(), (Listing{{"A", "cert A"}, {"B", "cert B"}}));
}

TEST(StoreCrash, FailedRenameLeavesTargetAndNoTemporaryFile) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    fs::create_directories(store.delegation_path("D"));
    write_file(store.delegation_path("D") / "inside", "keep");
    auto saved = store.save_delegation("D", "new");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), Kind::Io);
    EXPECT_TRUE(static_cast<bool>(saved.error().io_error()));
    EXPECT_EQ(read_file(store.delegation_path("D") / "inside"), "keep");
    EXPECT_TRUE(hidden_entries(store.delegations_dir()).empty());
}

TEST(StoreCrash, FailedWriteLeavesThePreviousFileIntact) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "old").has_value());
    const KeyPair pair = KeyPair::generate();
    const Identity holder = holder_of(pair);
    ASSERT_TRUE(store.save_secret_key(holder, pair.secret()).has_value());
    const std::string old_key = read_file(store.identity_dir(holder) / "secret.key");

    // In a child process, cap the file size so that writing fails half way.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct ::rlimit limit { 16, 16 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto cert = store.save_delegation("A", std::string(4096, 'n'));
        auto key = store.save_secret_key(holder, pair.secret(), "pw");
        const bool ok = !cert && cert.error().io_error() == std::errc::file_too_large && !key &&
                        key.error().io_error() == std::errc::file_too_large;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(store.delegation_path("A")), "old");
    EXPECT_EQ(read_file(store.identity_dir(holder) / "secret.key"), old_key);
    EXPECT_TRUE(hidden_entries(store.delegations_dir()).empty());
    EXPECT_TRUE(hidden_entries(tmp.path()).empty());
}

}  // namespace
