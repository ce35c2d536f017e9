// find_active_for_delegate must answer exactly what the first usable entry
// of load_for_delegate is, though it reads the store differently: a
// differential test over many random stores holding every kind of file a
// store can hold, with and without the delegate journal and across changes
// to the store (files rewritten in place, the journal edited or forged, a
// write batch left behind), and the prefilter's own table.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../src/active_lookup_internal.hpp"
#include "../src/admission_internal.hpp"
#include "../../quorix-identity/src/store_delegate_journal.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/store.hpp"
#include "support.hpp"
#include "../../quorix-identity/tests/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace id = quorix::identity;
namespace canonical = quorix::canonical;
using quorix::Json;

// ---------------------------------------------------------------------------
// The prefilter

TEST(MayHoldString, FindsTheTextLiterallyOrThroughEscapes) {
    const std::string did = "did:quorix:ABC";
    struct Case {
        const char* what;
        std::string text;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"literal", R"({"delegate": "did:quorix:ABC"})", true},
        {"absent, no escapes", R"({"delegate": "did:quorix:ABD"})", false},
        {"first character escaped", R"({"delegate": "\u0064id:quorix:ABC"})", true},
        {"escape inside, upper-case hex", R"({"delegate": "did\u003Aquorix:A\u0042C"})", true},
        {"escaped solidus is no part of it", R"({"delegate": "did:quorix:A\/BC"})", false},
        {"an escaped reverse solidus before u", R"({"delegate": "\\u0064id:quorix:ABC"})", false},
        {"escapes elsewhere only", R"({"n": "a\"b", "delegate": "did:quorix:ABD"})", false},
        {"escapes elsewhere, literal match", R"({"n": "a\"b", "delegate": "did:quorix:ABC"})", true},
        {"malformed escape kept", R"({"delegate": "\u00zzdid:quorix:AB"})", false},
        {"truncated escape at the end", "{\"delegate\": \"did:quorix:AB\\u00", false},
        {"surrogate pair before it", R"({"d": "\ud83d\ude00did:quorix:ABC"})", true},
        {"split across strings is still possible", R"(["did:quo", "rix:ABC"])", false},
        {"empty text", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical::detail::may_hold_string(c.text, did), c.expected) << c.what;
    }
    // Whatever escapes spell, a text whose decoded strings hold the DID is
    // never dropped: every character of it escaped in turn.
    for (std::size_t at = 0; at < did.size(); ++at) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(did[at]));
        const std::string spelled = did.substr(0, at) + escape + did.substr(at + 1);
        EXPECT_TRUE(canonical::detail::may_hold_string("{\"delegate\": \"" + spelled + "\"}", did)) << spelled;
    }
}

// The members the lookup orders by are read by the admission check itself:
// exactly the strings the admitted document holds at the top level.
TEST(AdmitReadingMembers, GivesTheTopLevelStringsOfAnAdmittedDocument) {
    struct Case {
        const char* what;
        std::string text;
        bool admitted;
        std::optional<std::string> delegate;
        std::optional<std::string> issued;
    };
    const std::vector<Case> cases = {
        {"both", R"({"issued": "2024-01-01T00:00:00Z", "delegate": "did:x"})", true, "did:x", "2024-01-01T00:00:00Z"},
        {"escaped names and value", R"({"issued": "t", "delegate": "did"})", true, "did", "t"},
        {"nested ones are not the document's", R"({"scope": {"issued": "t", "delegate": "d"}, "a": ["issued"]})", true,
         std::nullopt, std::nullopt},
        {"not strings", R"({"issued": 1, "delegate": {"x": "did"}})", true, std::nullopt, std::nullopt},
        {"after a nested value", R"({"s": {"t": [1, {"u": null}]}, "delegate": "d"})", true, "d", std::nullopt},
        {"top-level array", R"(["issued", "t"])", true, std::nullopt, std::nullopt},
        {"top-level string", R"("did")", true, std::nullopt, std::nullopt},
        {"duplicate member", R"({"issued": "t", "issued": "u"})", false, std::nullopt, std::nullopt},
        {"not JSON", R"({"issued": "t",)", false, std::nullopt, std::nullopt},
    };
    static constexpr std::array<std::string_view, 2> kNames{"delegate", "issued"};
    for (const auto& c : cases) {
        std::array<std::optional<std::string>, 2> values{std::string("stale"), std::string("stale")};
        const auto admitted = canonical::detail::admit_reading_members(c.text, kNames, values);
        EXPECT_EQ(admitted.has_value(), c.admitted) << c.what;
        EXPECT_EQ(canonical::check_admission(c.text).has_value(), c.admitted) << c.what;
        if (!c.admitted) continue;
        EXPECT_EQ(values[0], c.delegate) << c.what;
        EXPECT_EQ(values[1], c.issued) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Random stores

id::KeyPair seeded_keys(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(seed);
    return id::KeyPair(id::SecretKey::from_seed(bytes));
}

struct Person {
    id::KeyPair keys;
    id::Identity identity;
    explicit Person(std::uint8_t seed, std::string name)
        : keys(seeded_keys(seed)), identity(id::Identity::create(std::move(name), keys.public_key())) {}
};

// One minted certificate of the pool the stores are filled from.
struct Minted {
    Json document;
    std::string text;  // storage text
    std::string id;    // base32 of its identifier
    std::size_t issuer;
    std::size_t delegate;
};

// What a stored file is, to tell the stores that show a behaviour.
enum class Kind { Plain, Renamed, Escaped, Forged, Hostile };

class ActiveLookupDifferential : public ::testing::Test {
protected:
    static constexpr std::size_t kStores = 250;

    void SetUp() override {
        char tmpl[] = "/tmp/quorix-active-lookup-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const auto now = id::utc_now().floor_seconds();
        // Shared instants make ties; one lies in the future.
        const std::array<id::UtcInstant, 4> issued{now - 4h, now - 3h, now - 2h, now + 2h};
        const std::array<std::optional<id::UtcInstant>, 3> expires{std::nullopt, now - 1h, now + 5h};
        for (std::size_t i = 0; i < issuers_.size(); ++i) {
            for (std::size_t d = 0; d < delegates_.size(); ++d) {
                for (std::size_t t = 0; t < issued.size(); ++t) {
                    for (std::size_t e = 0; e < expires.size(); ++e) {
                        mint(i, d, issued[t], expires[e], (t + e) % 2 == 0);
                    }
                }
            }
        }
        forged_issued_ = rfc3339(now + 3h);
    }
    void TearDown() override {
        std::filesystem::remove_all(root_);
        if (foreign_rows_skipped_ > 0) {
            std::cout << "[  SKIPPED ROWS ] " << foreign_rows_skipped_
                      << " files owned by another user not made: only root can chown a file to another uid\n";
        }
    }

    static std::string rfc3339(id::UtcInstant instant) { return canonical::rfc3339(instant); }

    void mint(std::size_t issuer, std::size_t delegate, id::UtcInstant issued, std::optional<id::UtcInstant> expires,
              bool mention_other) {
        const Person& from = issuers_[issuer];
        const Person& to = delegates_[delegate];
        auto d = id::Delegation::create(from.identity, to.identity,
                                        id::DelegationScope::builder()
                                            .permission(id::DelegationPermission::Record)
                                            .project("acme/project")
                                            .build());
        d.issued = issued;
        d.id = id::DelegationId::from_delegation_data(from.identity.id, to.identity.id, issued);
        d.expires = expires;
        // A certificate of one delegate that names the other (as its
        // software agent) passes the prefilter and must still be refused.
        if (mention_other) d.software_agent = delegates_[1 - delegate].identity.id.to_did();
        Json document = canonical::mint(from.identity, from.keys, d);
        auto text = canonical::encode_for_storage(document);
        ASSERT_TRUE(text.has_value());
        pool_.push_back(Minted{std::move(document), std::move(*text), d.id.to_base32(), issuer, delegate});
    }

    static void write(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << path;
    }

    // The storage text with the delegate's DID, or a member name, spelled
    // with escapes: the same document once read.
    static std::string escaped_variant(const Minted& m, std::mt19937& rng) {
        std::string text = m.text;
        const std::string did = m.document.at("delegate").get<std::string>();
        switch (rng() % 3) {
            case 0: {  // one character of the DID's value
                const std::string member = "\"delegate\": \"" + did + "\"";
                const std::size_t at = text.find(member);
                const std::size_t in_did = rng() % did.size();
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(did[in_did]));
                text.replace(at + 13 + in_did, 1, escape);
                break;
            }
            case 1:  // the member name "delegate"
                text.replace(text.find("\"delegate\":"), 2, "\"\\u0064");
                break;
            default:  // the member name "issued"
                text.replace(text.find("\"issued\":"), 3, "\"\\u0069s");
                break;
        }
        return text;
    }

    // A newer instant written into a certificate without signing it again.
    std::string forged_variant(const Minted& m, std::mt19937& rng) const {
        Json document = m.document;
        if (rng() % 2 == 0) {
            document["issued"] = forged_issued_;
        } else {
            document["scope"]["projects"] = Json::array({"*"});
        }
        auto text = canonical::encode_for_storage(document);
        return text ? *text : m.text;
    }

    // Fills the delegations directory of `dir` from the pool.
    std::map<std::string, Kind> fill(const std::filesystem::path& dir, std::mt19937& rng) {
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
        std::map<std::string, Kind> kinds;
        static const std::array<const char*, 6> kNames{"a", "a.json", "b", "n0", "n1", ".hidden"};
        const std::size_t count = rng() % 14;
        for (std::size_t k = 0; k < count; ++k) {
            const Minted& m = pool_[rng() % pool_.size()];
            const std::string file = std::to_string(k);
            switch (rng() % 12) {
                case 0:
                case 1:
                case 2:
                    write(dir / (m.id + ".json"), m.text);
                    kinds[m.id] = Kind::Plain;
                    break;
                case 3: {  // under another name, some of which list as the same identifier
                    const std::string name = kNames[rng() % kNames.size()];
                    write(dir / (name + ".json"), m.text);
                    kinds[name] = Kind::Renamed;
                    break;
                }
                case 4:  // a revocation marker, maybe for no certificate at all
                    write(dir / (m.id + ".revocation.json"), "");
                    if (rng() % 2 == 0) write(dir / (m.id + ".json"), m.text);
                    break;
                case 5: {
                    const std::string name = m.id + "-e" + file;
                    write(dir / (name + ".json"), escaped_variant(m, rng));
                    kinds[name] = Kind::Escaped;
                    break;
                }
                case 6:
                case 7: {
                    const std::string name = rng() % 2 == 0 ? m.id : "f" + file;
                    write(dir / (name + ".json"), forged_variant(m, rng));
                    kinds[name] = Kind::Forged;
                    break;
                }
                default: add_hostile(dir, m, file, rng); break;
            }
        }
        return kinds;
    }

    // Files no lookup may use, several of them naming the delegate.
    void add_hostile(const std::filesystem::path& dir, const Minted& m, const std::string& file, std::mt19937& rng) {
        const std::string did = m.document.at("delegate").get<std::string>();
        switch (rng() % 9) {
            case 0: std::filesystem::create_directory(dir / ("dir" + file + ".json")); break;
            case 1: ASSERT_EQ(::mkfifo((dir / ("fifo" + file + ".json")).c_str(), 0644), 0); break;
            case 2: std::filesystem::create_symlink(dir / "nowhere", dir / ("dangling" + file + ".json")); break;
            case 3: write(dir / ("utf" + file + ".json"), m.text + "\xff"); break;
            case 4: write(dir / ("broken" + file + ".json"), "{\"delegate\": \"" + did + "\", \"issued\": "); break;
            case 5: {  // a duplicate, newer "issued" first: not admitted
                std::string text = m.text;
                text.insert(1, "\n  \"issued\": \"" + forged_issued_ + "\",");
                write(dir / ("dup" + file + ".json"), text);
                break;
            }
            case 6: {  // a valid certificate others could have written
                const auto path = dir / ("open" + file + ".json");
                write(path, m.text);
                std::filesystem::permissions(path, std::filesystem::perms(0664));
                break;
            }
            case 7: {  // owned by another user: only root can give a file away
                if (::geteuid() != 0) {
                    ++foreign_rows_skipped_;
                    break;
                }
                const auto path = dir / ("foreign" + file + ".json");
                write(path, m.text);
                ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
                break;
            }
            default:
                write(dir / ("array" + file + ".json"), "[\"" + did + "\", {\"delegate\": \"" + did + "\"}]");
                break;
        }
    }

public:
    // The answer find_active_for_delegate must give: load_for_delegate's
    // first usable entry (of the issuer, when one is given).
    static std::optional<canonical::StoredDelegation> expected_answer(
        const std::vector<canonical::StoredDelegation>& loaded, const id::PublicKey* issuer) {
        for (const auto& entry : loaded) {
            if (!entry.is_usable()) continue;
            if (issuer != nullptr) {
                auto key = canonical::delegator_public_key(entry.delegation);
                if (!key || !(*key == *issuer)) continue;
            }
            return entry;
        }
        return std::nullopt;
    }

protected:
    std::filesystem::path root_;
    std::array<Person, 3> issuers_{Person(1, "issuer"), Person(2, "other-issuer"), Person(3, "third")};
    std::array<Person, 2> delegates_{Person(11, "issuer+runner"), Person(12, "other+runner")};
    std::vector<Minted> pool_;
    std::string forged_issued_;
    std::size_t foreign_rows_skipped_ = 0;
};

void expect_same(const canonical::CanonicalResult<std::optional<canonical::StoredDelegation>>& found,
                 const std::optional<canonical::StoredDelegation>& expected, const std::string& where) {
    ASSERT_TRUE(found.has_value()) << where << ": " << found.error().message();
    ASSERT_EQ(found->has_value(), expected.has_value()) << where;
    if (!expected) return;
    EXPECT_EQ((*found)->stored_id, expected->stored_id) << where;
    EXPECT_EQ((*found)->document, expected->document) << where;
    EXPECT_EQ((*found)->delegation, expected->delegation) << where;
    EXPECT_EQ((*found)->locally_revoked, expected->locally_revoked) << where;
}

TEST_F(ActiveLookupDifferential, AnswersAsTheFirstUsableLoadedEntry) {
    std::size_t answered = 0;
    std::size_t unanswered = 0;
    std::map<Kind, std::size_t> answered_by_kind;
    auto store = id::IdentityStore::open(root_ / "store");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    for (std::size_t s = 0; s < kStores; ++s) {
        std::mt19937 rng(static_cast<std::uint32_t>(s));
        std::filesystem::remove_all(store->delegations_dir());
        const auto kinds = fill(store->delegations_dir(), rng);
        for (const auto& delegate : delegates_) {
            const std::string where = "store " + std::to_string(s) + ", " + delegate.identity.name;
            auto loaded = canonical::load_for_delegate(*store, delegate.identity);
            ASSERT_TRUE(loaded.has_value()) << where;

            const auto expected = expected_answer(*loaded, nullptr);
            expect_same(canonical::find_active_for_delegate(*store, delegate.identity), expected, where);
            const auto active = canonical::active_for_delegate(*store, delegate.identity);
            ASSERT_EQ(active.has_value(), expected.has_value()) << where;
            if (expected) {
                EXPECT_EQ(active->stored_id, expected->stored_id) << where;
                ++answered;
                auto kind = kinds.find(expected->stored_id);
                ++answered_by_kind[kind == kinds.end() ? Kind::Plain : kind->second];
            } else {
                ++unanswered;
            }
            for (std::size_t i = 0; i < issuers_.size(); ++i) {
                const auto& key = issuers_[i].keys.public_key();
                expect_same(canonical::find_active_for_delegate(*store, delegate.identity, key),
                            expected_answer(*loaded, &key), where + ", issuer " + std::to_string(i));
            }
        }
    }
    // The stores are varied enough to show each behaviour.
    EXPECT_GT(answered, kStores / 2);
    EXPECT_GT(unanswered, kStores / 10);
    EXPECT_GT(answered_by_kind[Kind::Escaped], 0U);
    EXPECT_GT(answered_by_kind[Kind::Renamed], 0U);
}

// How the lookups of a run went.
struct Tally {
    std::size_t lookups = 0;
    std::size_t journaled = 0;
    std::size_t files_read_journaled = 0;
    std::size_t files_listed_journaled = 0;
};

// Every lookup of each delegate, of any issuer and of each, gives the
// answer load_for_delegate's entries give.
void expect_lookups_agree(const id::IdentityStore& store, const std::array<Person, 2>& delegates,
                          const std::array<Person, 3>& issuers, const std::string& where, Tally& tally) {
    const auto listed = store.list_delegation_files();
    ASSERT_TRUE(listed.has_value()) << where;
    for (const auto& delegate : delegates) {
        auto loaded = canonical::load_for_delegate(store, delegate.identity);
        ASSERT_TRUE(loaded.has_value()) << where;
        for (std::size_t i = 0; i <= issuers.size(); ++i) {
            const id::PublicKey* key = i < issuers.size() ? &issuers[i].keys.public_key() : nullptr;
            canonical::detail::LookupTrace trace;
            const auto found = canonical::detail::find_active_traced(store, delegate.identity, key, trace);
            expect_same(found, ActiveLookupDifferential::expected_answer(*loaded, key),
                        where + ", " + delegate.identity.name + ", issuer " + std::to_string(i));
            ++tally.lookups;
            if (trace.journaled) {
                ++tally.journaled;
                tally.files_read_journaled += trace.files_read;
                tally.files_listed_journaled += listed->files().size();
            }
        }
    }
}

// Every entry of a directory tree with its bytes and modes.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct ::stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) st.st_mode = 0;
        std::string& value = out[entry.path().lexically_relative(root).string()];
        value = std::to_string(st.st_mode) + ":";
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(entry.path(), std::ios::binary);
            value += std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

// Waits until the file system's clock is past the last change of every
// entry of `dir`: journal entries taken after that are not racily clean.
void wait_past_every_change(const std::filesystem::path& dir) {
    std::filesystem::path newest = dir;
    struct ::timespec latest {};
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        struct ::stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        if (st.st_ctim.tv_sec > latest.tv_sec ||
            (st.st_ctim.tv_sec == latest.tv_sec && st.st_ctim.tv_nsec > latest.tv_nsec)) {
            latest = st.st_ctim;
            newest = entry.path();
        }
    }
    // The directory itself is a stand-in once it changed last.
    const auto probe = dir.parent_path() / ".probe-file";
    for (;;) {
        std::ofstream(probe) << "x";
        struct ::stat st {};
        ASSERT_EQ(::stat(probe.c_str(), &st), 0);
        std::filesystem::remove(probe);
        if (st.st_ctim.tv_sec > latest.tv_sec ||
            (st.st_ctim.tv_sec == latest.tv_sec && st.st_ctim.tv_nsec > latest.tv_nsec)) {
            break;
        }
        ::usleep(500);
    }
    quorix_test::wait_past_last_change(dir);
}

// Records every certificate file of the directory in the delegate journal,
// as the writer that wrote it would: with the delegate it names.
void journal_as_writers_do(const id::IdentityStore& store) {
    wait_past_every_change(store.delegations_dir());
    auto listed = store.list_delegation_files();
    ASSERT_TRUE(listed.has_value());
    for (std::size_t i = 0; i < listed->files().size(); ++i) {
        const auto& file = listed->files()[i];
        if (!file.name.ends_with(".json") || file.name.size() != file.id().size() + 5) continue;
        auto text = listed->read(i);
        if (!text) continue;
        const Json document = Json::parse(*text, nullptr, false);
        if (!document.is_object() || !document.contains("delegate") || !document["delegate"].is_string()) continue;
        store.note_delegation_file(file.id(), *text, document["delegate"].get<std::string>());
    }
}

// Writes `bytes` over the file at `path` in place (its inode kept), as cp
// does: opened with O_TRUNC, or truncated first and then written.
void write_in_place(const std::filesystem::path& path, const std::string& bytes, bool truncate_first) {
    if (truncate_first) {
        ASSERT_EQ(::truncate(path.c_str(), 0), 0) << path;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | (truncate_first ? 0 : O_TRUNC) | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<::ssize_t>(bytes.size())) << path;
    ::close(fd);
}

// `text` made `size` bytes long by spaces after its opening brace (the same
// document), when it is not longer already.
std::string padded_to(const std::string& text, std::size_t size) {
    if (text.size() >= size || text.empty()) return text;
    std::string out = text;
    out.insert(1, size - text.size(), ' ');
    return out;
}

TEST_F(ActiveLookupDifferential, TheDelegateJournalGivesTheSameAnswersAcrossChangesToTheStore) {
    constexpr std::size_t kJournaledStores = 150;
    auto store = id::IdentityStore::open(root_ / "store");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    const auto dir = store->delegations_dir();
    const auto journal = root_ / "store" / "delegations.journal";
    const auto outside = root_ / "store" / "outside.json";
    Tally first;
    Tally changed;
    std::map<std::string, std::size_t> changes;
    for (std::size_t s = 0; s < kJournaledStores; ++s) {
        std::mt19937 rng(static_cast<std::uint32_t>(1000 + s));
        std::filesystem::remove_all(dir);
        std::filesystem::remove(journal);
        fill(dir, rng);
        // A link to a certificate kept elsewhere, whose content can change
        // while the directory stays as it was.
        write(outside, pool_[rng() % pool_.size()].text);
        if (rng() % 2 == 0) std::filesystem::create_symlink(outside, dir / "link.json");
        journal_as_writers_do(*store);
        const std::string where = "store " + std::to_string(s);

        // A lookup writes nothing into the store.
        const auto before = tree_of(root_ / "store");
        expect_lookups_agree(*store, delegates_, issuers_, where, first);
        EXPECT_EQ(tree_of(root_ / "store"), before) << where;

        // The journaled certificates, by name, most likely to matter.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.is_regular_file() && !entry.is_symlink()) names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        const Minted& m = pool_[rng() % pool_.size()];
        const std::string some = names.empty() ? "none.json" : names[rng() % names.size()];
        const auto size_of = [&](const std::string& name) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(dir / name, ec);
            return ec ? std::size_t{0} : static_cast<std::size_t>(size);
        };
        std::string change;
        switch (rng() % 10) {
            case 0:
                change = "rewritten in place, same size";
                if (!names.empty()) write_in_place(dir / some, padded_to(m.text, size_of(some)), false);
                break;
            case 1:
                change = "rewritten in place, another size";
                if (!names.empty()) write_in_place(dir / some, m.text + (rng() % 2 == 0 ? "\n" : ""), false);
                break;
            case 2:
                change = "truncated, then written";
                if (!names.empty()) write_in_place(dir / some, m.text, true);
                break;
            case 3: {
                change = "written through a hard link's other name";
                if (names.empty()) break;
                const auto other = root_ / "other-name";
                std::filesystem::remove(other);
                std::filesystem::create_hard_link(dir / some, other);
                write_in_place(other, m.text, false);
                break;
            }
            case 4: {
                change = "the journal edited";
                std::string text;
                {
                    std::ifstream in(journal, std::ios::binary);
                    text.assign(std::istreambuf_iterator<char>(in), {});
                }
                if (text.empty()) break;
                text[rng() % text.size()] ^= static_cast<char>(1 + rng() % 255);
                std::ofstream(journal, std::ios::binary | std::ios::trunc) << text;
                break;
            }
            case 5: {
                // Well formed, claiming the other delegate for every file
                // with stamps the files do not have.
                change = "the journal forged";
                std::string text;
                {
                    std::ifstream in(journal, std::ios::binary);
                    text.assign(std::istreambuf_iterator<char>(in), {});
                }
                if (text.empty()) break;  // nothing was journaled
                auto parsed = id::detail::parse_delegate_journal(text);
                ASSERT_TRUE(parsed.has_value()) << where;
                std::string forged = id::detail::journal_header_text(parsed->rewritten_size);
                const std::string a = delegates_[0].identity.id.to_did();
                const std::string b = delegates_[1].identity.id.to_did();
                for (auto entry : parsed->entries) {
                    entry.delegate = entry.delegate == a ? b : a;
                    entry.stamp.changed_nsec = (entry.stamp.changed_nsec + 1) % 1000000000;
                    forged += id::detail::journal_entry_text(entry);
                }
                ASSERT_TRUE(id::detail::parse_delegate_journal(forged).has_value());
                std::ofstream(journal, std::ios::binary | std::ios::trunc) << forged;
                break;
            }
            case 6: {
                change = "a dead write batch left behind";
                const pid_t dead = quorix_test::dead_pid();
                const auto marker = dir / (".batch-" + std::to_string(dead) + "-0123456789abcdef");
                std::ofstream(marker) << "";
                if (!names.empty()) write_in_place(dir / some, std::string(size_of(some), '\0'), false);
                if (rng() % 2 == 0) {
                    ASSERT_TRUE(store->save_delegation(m.id, m.text));
                }
                break;
            }
            case 7:
                change = "a certificate saved and journaled";
                ASSERT_TRUE(store->save_delegation(m.id, m.text));
                store->note_delegation_file(m.id, m.text, m.document.at("delegate").get<std::string>());
                break;
            case 8:
                change = "a file removed or renamed over another";
                if (names.empty()) break;
                if (rng() % 2 == 0) {
                    std::filesystem::remove_all(dir / some);
                } else {
                    std::filesystem::rename(dir / some, dir / names.front());
                }
                break;
            default:
                change = "the linked certificate rewritten";
                write(outside, m.text);
                break;
        }
        ++changes[change];
        expect_lookups_agree(*store, delegates_, issuers_, where + ", " + change, changed);
        if (change == "a dead write batch left behind") {
            // The next batch repairs what the dead one left.
            auto batch = store->begin_write_batch();
            ASSERT_TRUE(batch.has_value()) << batch.error().message();
            ASSERT_TRUE(batch->commit().has_value());
        }
        // A writer later: the journal is read back again and refreshed.
        store->note_delegation_file(m.id, m.text, m.document.at("delegate").get<std::string>());
        expect_lookups_agree(*store, delegates_, issuers_, where + ", " + change + ", later", changed);
    }
    // The journal was used (every store but those left empty), leaving the
    // other delegate's files unread (two delegates share the certificates;
    // what no writer journaled, a third of the files, is read every time).
    EXPECT_GT(first.journaled, first.lookups * 9 / 10);
    EXPECT_LT(first.files_read_journaled, first.files_listed_journaled * 3 / 4);
    EXPECT_GT(changed.journaled, changed.lookups / 2);
    EXPECT_EQ(changes.size(), 10U);
}

// What a journal forged by the store's owner, claiming another delegate for
// files as they are, can do: make lookups pass over those files, exactly as
// if they had been moved out of the directory, and nothing else.
TEST_F(ActiveLookupDifferential, AJournalForgedWithTheFilesStampsOnlyHidesThem) {
    auto store = id::IdentityStore::open(root_ / "store");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    const auto dir = store->delegations_dir();
    const auto journal = root_ / "store" / "delegations.journal";
    const auto& delegate = delegates_[0].identity;
    const std::string other = delegates_[1].identity.id.to_did();
    std::size_t hidden_answers = 0;
    for (std::size_t s = 0; s < 40; ++s) {
        std::mt19937 rng(static_cast<std::uint32_t>(5000 + s));
        std::filesystem::remove_all(dir);
        std::filesystem::remove(journal);
        std::filesystem::create_directories(dir);
        for (int k = 0; k < 6; ++k) {
            const Minted& m = pool_[rng() % pool_.size()];
            write(dir / (m.id + ".json"), m.text);
        }
        journal_as_writers_do(*store);
        std::string text;
        {
            std::ifstream in(journal, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        auto parsed = id::detail::parse_delegate_journal(text);
        ASSERT_TRUE(parsed.has_value());
        // Every entry naming the delegate claims the other, stamp intact,
        // for a random half of them.
        std::string forged = id::detail::journal_header_text(parsed->rewritten_size);
        std::vector<std::string> hidden;
        for (auto entry : parsed->entries) {
            if (entry.delegate == delegate.id.to_did() && rng() % 2 == 0) {
                entry.delegate = other;
                hidden.push_back(entry.name);
            }
            forged += id::detail::journal_entry_text(entry);
        }
        std::ofstream(journal, std::ios::binary | std::ios::trunc) << forged;
        const auto found = canonical::find_active_for_delegate(*store, delegate);

        // The answer of a full read of the store without the hidden files.
        const auto aside = root_ / "aside";
        std::filesystem::create_directories(aside);
        for (const auto& name : hidden) std::filesystem::rename(dir / name, aside / name);
        std::filesystem::remove(journal);
        auto loaded = canonical::load_for_delegate(*store, delegate);
        ASSERT_TRUE(loaded.has_value());
        expect_same(found, expected_answer(*loaded, nullptr), "store " + std::to_string(s));
        for (const auto& name : hidden) std::filesystem::rename(aside / name, dir / name);
        auto full = canonical::load_for_delegate(*store, delegate);
        ASSERT_TRUE(full.has_value());
        const auto unhidden = expected_answer(*full, nullptr);
        if (unhidden && (!found.has_value() || !found->has_value() || (*found)->stored_id != unhidden->stored_id)) {
            ++hidden_answers;
        }
    }
    // Some forgeries did hide the answer a full read gives.
    EXPECT_GT(hidden_answers, 0U);
}

// A store that cannot be listed is the same error for both.
TEST_F(ActiveLookupDifferential, AStoreThatCannotBeListedIsTheSameError) {
    auto store = id::IdentityStore::open(root_ / "store");
    ASSERT_TRUE(store.has_value());
    std::filesystem::create_directories(store->delegations_dir());
    std::filesystem::permissions(store->delegations_dir(), std::filesystem::perms(0775));
    const auto& delegate = delegates_[0].identity;
    auto loaded = canonical::load_for_delegate(*store, delegate);
    auto found = canonical::find_active_for_delegate(*store, delegate);
    ASSERT_FALSE(loaded.has_value());
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message(), loaded.error().message());
    EXPECT_FALSE(canonical::active_for_delegate(*store, delegate).has_value());
}

}  // namespace
