// The quorix program as a child process: identity commands, store selection,
// help and usage errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One line on standard error, starting "quorix: ".
void expect_error_line(const RunResult& r) {
    EXPECT_THAT(r.err, StartsWith("quorix: "));
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(IdentityCommands, CreatePrintsTheDidAndShowGivesItBack) {
    StoreFixture f;
    const RunResult created =
        f.q({"identity", "create", "--no-password", "alice", "--email", "alice@example.org", "--usage", "Work"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_THAT(created.out, StartsWith("did:quorix:"));
    const std::string did = created.out.substr(0, created.out.size() - 1);
    EXPECT_EQ(did.size(), std::string("did:quorix:").size() + 52);

    const auto shown = f.qj({"identity", "show", "alice"});
    EXPECT_EQ(shown["did"], did);
    EXPECT_EQ(shown["name"], "alice");
    EXPECT_EQ(shown["email"], "alice@example.org");
    EXPECT_EQ(shown["usage"], "work");
    EXPECT_EQ(shown["identity_type"], "user");
    EXPECT_THAT(shown["public_key"].get<std::string>(), StartsWith("did:key:z6Mk"));
    EXPECT_TRUE(shown["delegated_by"].is_null());

    const RunResult readable = f.q({"identity", "show", "alice"});
    ASSERT_EQ(readable.status, 0);
    EXPECT_THAT(readable.out, HasSubstr(did));
    EXPECT_THAT(readable.out, HasSubstr("alice@example.org"));
}

TEST(IdentityCommands, AgentDelegatedByAPersonKeepsTheAgentType) {
    StoreFixture f;
    const auto alice = f.qj({"identity", "create", "--no-password", "alice"});
    const auto bot = f.qj({"identity", "create", "--no-password", "bot", "--agent", "--delegated-by", "alice"});
    EXPECT_EQ(bot["identity_type"], "agent");
    EXPECT_EQ(bot["delegated_by"], alice["did"]);
    EXPECT_EQ(bot["protected"], false);
    const auto shown = f.qj({"identity", "show", "bot"});
    EXPECT_EQ(shown["identity_type"], "agent");
    EXPECT_EQ(shown["delegated_by"], alice["did"]);
}

TEST(IdentityCommands, ListShowsEveryIdentitySortedByNameAndNoSecret) {
    StoreFixture f;
    // A listing never creates the store.
    const RunResult missing = f.q({"identity", "list"});
    EXPECT_EQ(missing.status, 3);
    EXPECT_THAT(missing.err,
                HasSubstr("no store at " + f.store().string() + " (create one with quorix identity create)"));
    EXPECT_FALSE(std::filesystem::exists(f.store()));
    for (const char* name : {"zed", "alice", "mid"}) {
        ASSERT_EQ(f.q({"identity", "create", "--no-password", name}).status, 0);
    }
    const auto listed = f.qj({"identity", "list"});
    ASSERT_EQ(listed["identities"].size(), 3u);
    EXPECT_EQ(listed["identities"][0]["name"], "alice");
    EXPECT_EQ(listed["identities"][1]["name"], "mid");
    EXPECT_EQ(listed["identities"][2]["name"], "zed");

    const RunResult readable = f.q({"identity", "list"});
    ASSERT_EQ(readable.status, 0);
    EXPECT_THAT(readable.out, HasSubstr("alice\tuser\tdid:quorix:"));
    // The secret key's base64 text never appears in any output.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.store())) {
        if (entry.path().filename() == "secret.key") {
            const std::string secret = read_file(entry.path());
            const auto start = secret.find("data = \"") + 8;
            const std::string data = secret.substr(start, secret.find('"', start) - start);
            ASSERT_FALSE(data.empty());
            EXPECT_EQ(readable.out.find(data), std::string::npos);
            EXPECT_EQ(listed.dump().find(data), std::string::npos);
        }
    }
}

TEST(IdentityCommands, RefusesANameThatExists) {
    StoreFixture f;
    const auto first = f.qj({"identity", "create", "--no-password", "alice"});
    const RunResult again = f.q({"identity", "create", "--no-password", "alice", "--json"});
    EXPECT_EQ(again.status, 3);
    expect_error_line(again);
    EXPECT_THAT(again.err, HasSubstr("already exists"));
    EXPECT_EQ(again.json()["status"], 3);
    // The stored identity is untouched.
    EXPECT_EQ(f.qj({"identity", "show", "alice"})["did"], first["did"]);
}

TEST(IdentityCommands, NamesWithControlCharactersOrThatLookLikeAnotherAreRefused) {
    StoreFixture f;
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "alice"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"bo\tb"}, 2, "may not contain control characters"},
        {{"eve\x1b[31m"}, 2, "may not contain control characters"},
        {{"line\nbreak"}, 2, "may not contain control characters"},
        {{"c1\xc2\x85"}, 2, "may not contain control characters"},
        // Listed as "alice", each of them.
        {{"alice\u200B"}, 2, "may not contain invisible characters"},
        {{"al\u00ADice"}, 2, "may not contain invisible characters"},
        {{"ali\u2060ce"}, 2, "may not contain invisible characters"},
        {{"alice "}, 2, "may not begin or end with white space"},
        {{"alice\u200B", "--allow-confusable"}, 2, "may not contain invisible characters"},
        {{"\xd0\xb0lice"}, 3, "can be confused with the identity 'alice'; give --allow-confusable"},
        {{"a1ice"}, 3, "can be confused with the identity 'alice'"},
        {{"\xd0\xb0lice", "--allow-confusable"}, 0, ""},
        {{"bob"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"identity", "create", "--no-password"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = f.q(args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(f.qj({"identity", "list"})["identities"].size(), 3u);
}

TEST(IdentityCommands, WithoutATerminalAnUnprotectedKeyNeedsNoPassword) {
    StoreFixture f;
    const RunResult refused = f.q({"identity", "create", "alice"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, HasSubstr("give --password-file FILE, or --no-password to store it unprotected"));
    EXPECT_FALSE(std::filesystem::exists(f.store()));
    EXPECT_EQ(f.q({"identity", "create", "alice", "--no-password", "--password-file", "x"}).status, 2);
    const auto created = f.qj({"identity", "create", "alice", "--no-password"});
    EXPECT_EQ(created["protected"], false);
    // The password from standard input ("-"), with a CR LF line end.
    const RunResult piped =
        f.q({"identity", "create", "carol", "--password-file", "-"}, RunOptions{{}, std::string("sesame\r\n")});
    ASSERT_EQ(piped.status, 0) << piped.err;
    ASSERT_EQ(f.q({"identity", "create", "bot", "--no-password"}).status, 0);
    EXPECT_EQ(f.q({"grant", "carol", "bot", "--password-file", "-"}, RunOptions{{}, std::string("sesame\n")}).status,
              0);
    const RunResult wrong =
        f.q({"grant", "carol", "bot", "--password-file", "-"}, RunOptions{{}, std::string("sesame\r")});
    EXPECT_EQ(wrong.status, 3);
    EXPECT_THAT(wrong.err, HasSubstr("wrong password"));
    // Bounded and clear: a device that never ends, a directory.
    const RunResult endless = f.q({"grant", "carol", "bot", "--password-file", "/dev/zero"});
    EXPECT_EQ(endless.status, 3);
    EXPECT_THAT(endless.err, HasSubstr("larger than 4 KiB"));
    const RunResult directory = f.q({"grant", "carol", "bot", "--password-file", "/tmp"});
    EXPECT_EQ(directory.status, 3);
    EXPECT_THAT(directory.err, HasSubstr("/tmp: Is a directory"));
}

TEST(IdentityCommands, DeleteAsksOrTakesYesAndRemovesTheWholeIdentity) {
    StoreFixture f;
    const auto alice = f.qj({"identity", "create", "--no-password", "alice"});
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "bob"}).status, 0);
    const RunResult unasked = f.q({"identity", "delete", "alice"});
    EXPECT_EQ(unasked.status, 2);
    EXPECT_THAT(unasked.err, HasSubstr("give --yes"));
    EXPECT_EQ(f.q({"identity", "show", "alice"}).status, 0);

    const RunResult deleted = f.q({"identity", "delete", "alice", "--yes"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "deleted identity alice (" + alice["did"].get<std::string>() + ")\n");
    EXPECT_EQ(f.q({"identity", "show", "alice"}).status, 3);
    for (const auto& entry : std::filesystem::directory_iterator(f.store())) {
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("alice"))) << entry.path();
        EXPECT_THAT(entry.path().filename().string(), Not(StartsWith(".deleted"))) << entry.path();
        EXPECT_THAT(entry.path().filename().string(), Not(StartsWith(".tmp"))) << entry.path();
    }
    EXPECT_EQ(f.qj({"identity", "list"})["identities"].size(), 1u);
    EXPECT_EQ(f.q({"identity", "delete", "alice", "--yes"}).status, 3);
}

TEST(IdentityCommands, RenameKeepsTheKeyAndEveryGrant) {
    StoreFixture f;
    const std::string password = f.password_file("pw", "sesame\n");
    const auto alice = f.qj({"identity", "create", "alice", "--password-file", password});
    const auto bot = f.qj({"identity", "create", "--no-password", "bot", "--agent"});
    ASSERT_EQ(f.q({"grant", "alice", "bot", "--permission", "push", "--password-file", password}).status, 0);

    const RunResult renamed = f.q({"identity", "rename", "alice", "alice-work"});
    ASSERT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(renamed.out, "renamed identity alice to alice-work (" + alice["did"].get<std::string>() + ")\n");
    const auto json = f.qj({"identity", "rename", "bot", "build-bot"});
    EXPECT_EQ(json["renamed"], true);
    EXPECT_EQ(json["from"], "bot");
    EXPECT_EQ(json["identity"]["name"], "build-bot");
    EXPECT_EQ(json["identity"]["did"], bot["did"]);
    EXPECT_EQ(json["identity"]["identity_type"], "agent");

    EXPECT_EQ(f.q({"identity", "show", "alice"}).status, 3);
    EXPECT_EQ(f.qj({"identity", "show", "alice-work"})["did"], alice["did"]);
    // Grants follow the keys, not the names; the secret key (and its
    // password) moved with the identity.
    const RunResult allowed = f.q({"check", "build-bot", "push", "--issuer", "alice-work"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(f.q({"grant", "alice-work", "build-bot", "--permission", "read", "--password-file", password}).status, 0);
    EXPECT_EQ(f.qj({"identity", "list"})["identities"].size(), 2u);
}

TEST(IdentityCommands, RenameRefusals) {
    StoreFixture f;
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "alice"}).status, 0);
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "bob"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"alice", "bob"}, 3, "identity bob already exists"},
        {{"nobody", "carol"}, 3, "Identity not found: nobody"},
        {{"alice", "al\tice"}, 2, "may not contain control characters"},
        {{"bob", "ali\u2060ce"}, 2, "may not contain invisible characters"},
        {{"bob", " bob"}, 2, "may not begin or end with white space"},
        {{"alice", ""}, 2, "non-empty name"},
        {{"alice", "alice"}, 2, "already has that name"},
        {{"bob", "a1ice"}, 3, "can be confused with the identity 'alice'; give --allow-confusable to rename it anyway"},
        {{"alice"}, 2, "NEW"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"identity", "rename"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = f.q(args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << testing::PrintToString(c.args);
    }
    const auto names = f.qj({"identity", "list"})["identities"];
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0]["name"], "alice");
    EXPECT_EQ(names[1]["name"], "bob");
    // Looking like its own old name is no reason to refuse.
    EXPECT_EQ(f.q({"identity", "rename", "alice", "a1ice"}).status, 0);
    EXPECT_EQ(f.q({"identity", "rename", "bob", "aIice"}).status, 3);
    EXPECT_EQ(f.q({"identity", "rename", "bob", "aIice", "--allow-confusable"}).status, 0);
}

TEST(IdentityCommands, BrokenRecordsAreNamedInTheError) {
    StoreFixture f;
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "alice"}).status, 0);
    const auto broken = f.store() / "broken" / "identity.toml";
    std::filesystem::create_directories(broken.parent_path());
    write_file(broken, "name \"x\"\n");
    const RunResult listed = f.q({"identity", "list"});
    EXPECT_EQ(listed.status, 3);
    expect_error_line(listed);
    EXPECT_THAT(listed.err, HasSubstr("Serialization error: "));
    EXPECT_THAT(listed.err, HasSubstr(broken.string()));
}

TEST(IdentityCommands, UnknownIdentityIsAStoreFailure) {
    StoreFixture f;
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "somebody"}).status, 0);
    struct Case {
        std::vector<std::string> args;
    };
    const std::vector<Case> cases{
        {{"identity", "show", "nobody"}}, {{"identity", "create", "--no-password", "bot", "--delegated-by", "nobody"}},
        {{"grants", "nobody"}},           {{"active", "nobody"}},
        {{"check", "nobody", "read"}},
    };
    for (const auto& c : cases) {
        const RunResult r = f.q(c.args);
        EXPECT_EQ(r.status, 3) << c.args[0];
        expect_error_line(r);
        EXPECT_THAT(r.err, HasSubstr("Identity not found: nobody"));
    }
    // A failed delegated creation leaves nothing behind.
    EXPECT_EQ(f.q({"identity", "show", "bot"}).status, 3);
}

// A mistyped identity name is answered with the store's nearest names, as
// a mistyped command is; a name like none of them gets no suggestion.
TEST(IdentityCommands, AMistypedNameGetsTheNearestNamesOfTheStore) {
    StoreFixture f;
    for (const char* name : {"alice", "alicia", "bob", "build-bot"}) {
        ASSERT_EQ(f.q({"identity", "create", "--no-password", name}).status, 0);
    }
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"identity", "show", "alce"}, "Identity not found: alce; did you mean 'alice'?"},
        {{"identity", "show", "alici"}, "Identity not found: alici; did you mean 'alice' or 'alicia'?"},
        {{"grants", "build-bto"}, "Identity not found: build-bto; did you mean 'build-bot'?"},
        {{"check", "Bob", "read"}, "Identity not found: Bob; did you mean 'bob'?"},
        {{"grant", "alice", "bulid-bot"}, "Identity not found: bulid-bot; did you mean 'build-bot'?"},
        {{"identity", "delete", "--yes", "alicee"}, "Identity not found: alicee; did you mean 'alice' or 'alicia'?"},
        {{"identity", "rename", "bbo", "robert"}, "Identity not found: bbo; did you mean 'bob'?"},
        {{"grants", "zed"}, "Identity not found: zed"},
    };
    for (const auto& c : cases) {
        const RunResult r = f.q(c.args);
        EXPECT_EQ(r.status, 3) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "quorix: " + c.says + "\n") << testing::PrintToString(c.args);
    }
    const RunResult json = f.q({"--json", "identity", "show", "alce"});
    EXPECT_EQ(json.json()["error"], "Identity not found: alce; did you mean 'alice'?");
    EXPECT_EQ(f.qj({"identity", "list"})["identities"].size(), 4u);
}

TEST(IdentityCommands, ProtectedKeyIsEncryptedAndNeedsItsPassword) {
    StoreFixture f;
    const auto pw = f.password_file("pw", "correct horse\n");
    const auto created = f.qj({"identity", "create", "carol", "--password-file", pw});
    EXPECT_EQ(created["protected"], true);
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "bot", "--agent"}).status, 0);

    std::string secret_text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.store())) {
        if (entry.path().filename() == "secret.key" &&
            entry.path().parent_path().filename().string().starts_with("carol")) {
            secret_text = read_file(entry.path());
        }
    }
    EXPECT_THAT(secret_text, Not(HasSubstr("encryption = \"none\"")));
    EXPECT_THAT(secret_text, Not(HasSubstr("correct horse")));

    // Without a password and without a terminal.
    const RunResult missing = f.q({"grant", "carol", "bot"});
    EXPECT_EQ(missing.status, 3);
    EXPECT_THAT(missing.err, StartsWith("quorix: Password required for encrypted key: the secret key of carol"));
    EXPECT_THAT(missing.err, HasSubstr("give --password-file FILE"));

    const RunResult wrong =
        f.q({"grant", "carol", "bot", "--password-file", f.password_file("bad", "correct horse!\n")});
    EXPECT_EQ(wrong.status, 3);
    EXPECT_THAT(wrong.err, HasSubstr("wrong password for the secret key of carol"));

    // One trailing line break is not part of the password; the password
    // itself is never echoed.
    const RunResult right = f.q({"grant", "carol", "bot", "--password-file", pw});
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_THAT(right.out + right.err, Not(HasSubstr("correct horse")));
    const RunResult without_newline =
        f.q({"grant", "carol", "bot", "--password-file", f.password_file("pw2", "correct horse")});
    EXPECT_EQ(without_newline.status, 0) << without_newline.err;

    const RunResult unreadable = f.q({"grant", "carol", "bot", "--password-file", f.file("absent").string()});
    EXPECT_EQ(unreadable.status, 3);
    expect_error_line(unreadable);
}

TEST(IdentityCommands, StoreComesFromTheOptionThenTheVariablesThenHome) {
    TempDir dir;
    const auto option_store = dir.path() / "option";
    const auto env_store = dir.path() / "env";
    const auto xdg = dir.path() / "xdg";
    const auto home = dir.path() / "home";
    auto create = [&](const std::string& name, std::vector<std::string> extra,
                      std::map<std::string, std::optional<std::string>> env) {
        std::vector<std::string> args = std::move(extra);
        args.insert(args.end(), {"identity", "create", "--no-password", name});
        return run_quorix(args, RunOptions{std::move(env), std::nullopt});
    };
    const std::map<std::string, std::optional<std::string>> all{
        {"QUORIX_STORE", env_store.string()}, {"XDG_DATA_HOME", xdg.string()}, {"HOME", home.string()}};
    ASSERT_EQ(create("a", {"--store", option_store.string()}, all).status, 0);
    ASSERT_EQ(create("b", {}, all).status, 0);
    ASSERT_EQ(
        create("c", {}, {{"QUORIX_STORE", std::nullopt}, {"XDG_DATA_HOME", xdg.string()}, {"HOME", home.string()}})
            .status,
        0);
    ASSERT_EQ(
        create("d", {}, {{"QUORIX_STORE", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", home.string()}})
            .status,
        0);

    auto names_in = [](const std::filesystem::path& store) {
        const RunResult r = run_quorix({"--store", store.string(), "identity", "list", "--json"});
        EXPECT_EQ(r.status, 0) << store << r.err << r.out;
        std::vector<std::string> names;
        const auto listed = r.json();
        for (const auto& i : listed["identities"]) {
            names.push_back(i["name"]);
        }
        return names;
    };
    EXPECT_EQ(names_in(option_store), std::vector<std::string>{"a"});
    EXPECT_EQ(names_in(env_store), std::vector<std::string>{"b"});
    EXPECT_EQ(names_in(xdg / "quorix"), std::vector<std::string>{"c"});
    EXPECT_EQ(names_in(home / ".local" / "share" / "quorix"), std::vector<std::string>{"d"});
}

TEST(IdentityCommands, StoreThatCannotBeOpenedIsAStoreFailure) {
    TempDir dir;
    const auto file = dir.path() / "plain-file";
    write_file(file, "not a directory");
    const RunResult r = run_quorix({"--store", (file / "store").string(), "identity", "list"});
    EXPECT_EQ(r.status, 3);
    expect_error_line(r);
    EXPECT_THAT(r.err, HasSubstr("cannot open store"));
}

TEST(CommandLine, HelpOnEveryCommand) {
    const std::vector<std::vector<std::string>> commands{
        {},
        {"identity"},
        {"identity", "create"},
        {"identity", "list"},
        {"identity", "show"},
        {"identity", "delete"},
        {"identity", "rename"},
        {"identity", "export"},
        {"identity", "import"},
        {"show"},
        {"export"},
        {"import"},
        {"grant"},
        {"revoke"},
        {"grants"},
        {"active"},
        {"check"},
        {"verify"},
        {"admit"},
        {"canonicalize"},
    };
    for (auto args : commands) {
        args.push_back("--help");
        const RunResult r = run_quorix(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        EXPECT_THAT(r.out, HasSubstr("Usage:")) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, ReadOnlyCommandsNeverCreateAStore) {
    TempDir dir;
    const auto store = (dir.path() / "missing").string();
    const std::vector<std::vector<std::string>> cases{
        {"identity", "list"},   {"identity", "show", "a"}, {"grants", "a"},   {"active", "a"},
        {"check", "a", "read"}, {"show", "ABC"},           {"export", "ABC"}, {"identity", "export", "a"},
    };
    for (auto args : cases) {
        args.insert(args.begin(), {"--store", store});
        const RunResult r = run_quorix(args);
        EXPECT_EQ(r.status, 3) << testing::PrintToString(args);
        EXPECT_EQ(r.err,
                  "quorix: cannot open store: no store at " + store + " (create one with quorix identity create)\n");
    }
    EXPECT_FALSE(std::filesystem::exists(store));
    // A relative XDG_DATA_HOME is ignored: the store is the one under HOME.
    const auto home = dir.path() / "home";
    const RunResult created = run_quorix(
        {"identity", "create", "--no-password", "a"},
        RunOptions{{{"QUORIX_STORE", std::nullopt}, {"XDG_DATA_HOME", "relative/data"}, {"HOME", home.string()}},
                   std::nullopt});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_TRUE(std::filesystem::exists(home / ".local" / "share" / "quorix"));
}

// --store naming a directory that is not a store (a home directory, an
// empty one): no read command writes into it, and a creating command makes
// it a store only when it is empty or --create says so.
TEST(CommandLine, NoCommandWritesIntoADirectoryThatIsNotAStoreUnlessTold) {
    TempDir dir;
    const auto home = dir.path() / "home";
    const auto empty = dir.path() / "empty";
    std::filesystem::create_directories(home / "Documents");
    write_file(home / ".profile", "export PATH\n");
    std::filesystem::create_directories(empty);
    const auto entries = [](const std::filesystem::path& root) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto home_before = entries(home);

    const std::vector<std::vector<std::string>> reads{
        {"identity", "list"},
        {"identity", "show", "a"},
        {"grants", "a"},
        {"active", "a"},
        {"check", "a", "read"},
        {"show", "ABCDEFGHIJ"},
        {"export", "ABC"},
        {"trust", "list"},
        {"feed", "list"},
        {"prune", "--dry-run"},
        {"--create", "identity", "list"},
    };
    for (const auto& where : {home, empty}) {
        for (auto args : reads) {
            args.insert(args.begin(), {"--store", where.string()});
            const RunResult r = run_quorix(args);
            EXPECT_EQ(r.status, 3) << testing::PrintToString(args) << r.err;
            EXPECT_THAT(r.err, HasSubstr("cannot open store: " + where.string() + " is not a quorix store"))
                << testing::PrintToString(args);
            // The same directory through QUORIX_STORE.
            args.erase(args.begin(), args.begin() + 2);
            const RunResult by_variable =
                run_quorix(args, RunOptions{{{"QUORIX_STORE", where.string()}}, std::nullopt});
            EXPECT_EQ(by_variable.status, 3) << testing::PrintToString(args);
        }
    }
    EXPECT_EQ(entries(home), home_before);
    EXPECT_TRUE(std::filesystem::is_empty(empty));

    TempDir other;
    const auto record = other.path() / "bob.identity.json";
    {
        StoreFixture elsewhere;
        ASSERT_EQ(elsewhere.q({"identity", "create", "--no-password", "bob"}).status, 0);
        ASSERT_EQ(elsewhere.q({"identity", "export", "bob", "-o", record.string()}).status, 0);
    }
    const std::vector<std::vector<std::string>> creations{
        {"identity", "create", "--no-password", "a"},
        {"identity", "import", record.string()},
    };
    for (const auto& args : creations) {
        std::vector<std::string> line{"--store", home.string()};
        line.insert(line.end(), args.begin(), args.end());
        const RunResult refused = run_quorix(line);
        EXPECT_EQ(refused.status, 3) << testing::PrintToString(args);
        EXPECT_EQ(refused.err, "quorix: cannot create a store in " + home.string() +
                                   ": the directory is not empty and holds no config.toml (give --create to make "
                                   "it a store anyway)\n");
        EXPECT_EQ(entries(home), home_before);
    }
    // An empty directory becomes a store; so does the home directory with --create.
    ASSERT_EQ(run_quorix({"--store", empty.string(), "identity", "create", "--no-password", "a"}).status, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(empty / "config.toml"));
    const RunResult told = run_quorix({"--store", home.string(), "--create", "identity", "import", record.string()});
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(home / "config.toml"));
    EXPECT_EQ(run_quorix({"--store", home.string(), "identity", "show", "bob"}).status, 0);
}

TEST(CommandLine, VersionAndSuggestionsForMistypedCommands) {
    const RunResult version = run_quorix({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, StartsWith("quorix "));
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"identity", "creat", "x"}, "unknown command 'creat' for 'quorix identity'; did you mean 'create'?"},
        {{"shwo", "x"}, "unknown command 'shwo' for 'quorix'; did you mean 'show'?"},
        {{"version"}, "unknown command 'version' for 'quorix'; did you mean 'quorix --version'?"},
        {{"--store", "grants", "frobnicate"}, "unknown command 'frobnicate' for 'quorix' (see quorix --help)"},
    };
    for (const auto& c : cases) {
        const RunResult r = run_quorix(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "quorix: " + c.says + "\n");
        auto json_args = c.args;
        json_args.push_back("--json");
        const RunResult j = run_quorix(json_args);
        EXPECT_EQ(j.status, 2);
        EXPECT_EQ(j.json()["error"], c.says);
        EXPECT_EQ(j.json()["status"], 2);
    }
    // Every usage error gives one JSON object with --json.
    const RunResult usage = run_quorix({"grant", "--json"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.json()["status"], 2);
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
    StoreFixture f;
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "alice"}).status, 0);
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "bot"}).status, 0);
    const std::vector<std::vector<std::string>> cases{
        {},
        {"frobnicate"},
        {"identity"},
        {"identity", "create"},
        {"identity", "show", "alice", "extra"},
        {"grant", "alice"},
        {"grant", "alice", "bot", "--permission", "fly"},
        {"grant", "alice", "bot", "--expires-in", "10"},
        {"grant", "alice", "bot", "--expires-in", "-5m"},
        {"grant", "alice", "bot", "--expires-in", "0h"},
        {"grant", "alice", "bot", "--expires-in", "3w"},
        {"grant", "alice", "bot", "--expires", "tomorrow"},
        {"grant", "alice", "bot", "--expires-in", "1h", "--expires", "2030-01-01T00:00:00Z"},
        {"grant", "alice", "bot", "--password", "secret"},
        {"revoke", "alice", "../outside"},
        {"check", "bot"},
        {"check", "bot", "fly"},
        {"verify"},
        {"verify", "x.json", "--issuer", "alice", "--key", "did:key:z6Mk"},
        {"verify", "x.json", "--key", "not-a-key"},
        {"grants", "--bogus", "bot"},
    };
    for (const auto& args : cases) {
        const RunResult r = f.q(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << r.err;
        expect_error_line(r);
    }
    // No certificate was stored by any of them.
    EXPECT_TRUE(f.qj({"grants", "bot"})["grants"].empty());
}

}  // namespace
