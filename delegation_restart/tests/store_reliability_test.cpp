// The active-grant lookup under concurrent writers and under writers killed
// mid-write, with real certificates and the real lookup worker.
//
// QUORIX_CONCURRENCY_SECONDS sets how long writers and workers share the
// store (default 3); QUORIX_CRASH_KILLS the number of kills (default 60).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/json.hpp"
#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace qc = quorix::canonical;
namespace qi = quorix::identity;
using delegation_restart::Fixture;
using Clock = std::chrono::steady_clock;

int env_count(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text == nullptr ? 0 : std::atoi(text);
    return value > 0 ? value : fallback;
}

// One run of the real worker over the store; the parsed result, or a
// description of what went wrong.
struct WorkerAnswer {
    quorix::Json result;
    std::string failure;
};

WorkerAnswer run_worker(const fs::path& store) {
    const auto run = test_support::run_process(DELEGATION_RESTART_EXE,
                                               {"--ignored", "--exact", "delegation_lookup_worker", "--nocapture"},
                                               {{"QUORIX_NATIVE_TEST_STORE", store.string()}});
    if (run.exit_code != 0) {
        return {{}, "worker exit " + std::to_string(run.exit_code) + ": " + run.out + "\n" + run.err};
    }
    for (const auto& line : test_support::lines_of(run.out)) {
        if (line.starts_with("QUORIX_NATIVE_LOOKUP=")) {
            auto parsed = quorix::Json::parse(line.substr(std::string("QUORIX_NATIVE_LOOKUP=").size()), nullptr, false);
            if (parsed.is_discarded()) return {{}, "result line is not JSON: " + line};
            return {std::move(parsed), {}};
        }
    }
    return {{}, "no result line in: " + run.out};
}

[[noreturn]] void fail_child(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    ::_exit(1);
}

// Issue instants far enough in the past that no two writers meet and no
// certificate is issued in the future. They are fixed in the parent before
// any writer starts: identifiers hash the issue second, so writers that each
// read the clock could straddle a second and mint different "shared"
// certificates.
struct WriterInstants {
    qi::UtcInstant base = qi::utc_now() - std::chrono::hours(24 * 365);
    qi::UtcInstant shared = qi::utc_now() - std::chrono::hours(24 * 400);

    qi::UtcInstant issue(int writer, int n) const { return base + std::chrono::seconds(writer * 1'000'000 + n); }
};

bool revoked_by_writer(int n) { return (n + 1) % 5 == 0; }

// Saves certificates with new identifiers (every fifth also revoked) until
// the deadline, at least one however late it starts, then records how many
// it saved.
[[noreturn]] void certificate_writer(const Fixture& fixture, const WriterInstants& instants, const fs::path& report,
                                     int index, Clock::time_point deadline) {
    int saved = 0;
    try {
        // Two versions of one certificate (same identifier, one expired),
        // saved in turn, so that files are replaced as well as created.
        const quorix::Json shared[2] = {fixture.certificate(instants.shared, false),
                                        fixture.certificate(instants.shared, true)};
        while (Clock::now() < deadline || saved == 0) {
            fixture.save(shared[saved % 2]);
            const quorix::Json document = fixture.certificate(instants.issue(index, saved), false);
            const std::string id = fixture.save(document);
            if (revoked_by_writer(saved)) {
                const auto delegation_id = qi::DelegationId::from_base32(id);
                if (!delegation_id) fail_child("stored name is not an identifier: " + id);
                const quorix::Json revocation =
                    qc::mint_revocation(fixture.human(), fixture.human_keys(), *delegation_id, std::nullopt);
                if (auto r = fixture.store().save_revocation(id, revocation.dump(2)); !r) {
                    fail_child("revoke: " + r.error().message());
                }
            }
            ++saved;
        }
    } catch (const std::exception& e) {
        fail_child(std::string("writer stopped: ") + e.what());
    } catch (...) {
        fail_child("writer stopped");
    }
    std::ofstream(report) << saved;
    ::_exit(0);
}

// Lists the store and runs the worker, again and again until the deadline.
// Every listed file must be a complete certificate; the worker, which starts
// after the listing, must verify at least as many as were listed (a partial
// or vanished file would be skipped); and no count ever shrinks.
[[noreturn]] void lookup_reader(const fs::path& store_dir, const fs::path& report, Clock::time_point deadline) {
    auto store = qi::IdentityStore::open(store_dir);
    if (!store) fail_child("open: " + store.error().message());
    std::uint64_t last_stored = 0;
    int lookups = 0;
    while (Clock::now() < deadline || lookups == 0) {
        auto listed = store->list_delegations();
        if (!listed) fail_child("list: " + listed.error().message());
        for (const auto& [id, content] : *listed) {
            if (id.starts_with('.')) fail_child("temporary file listed: " + id);
            if (!quorix::canonical::admit_document(content)) fail_child("incomplete certificate listed: " + id);
        }
        const std::uint64_t before = listed->size();
        const WorkerAnswer answer = run_worker(store_dir);
        if (!answer.failure.empty()) fail_child(answer.failure);
        const auto& r = answer.result;
        const auto stored = r.at("stored").get<std::uint64_t>();
        const auto verified = r.at("verified_for_delegate").get<std::uint64_t>();
        if (verified < before || stored < verified) {
            fail_child("listed " + std::to_string(before) + ", then verified " + std::to_string(verified) +
                       " and stored " + std::to_string(stored));
        }
        if (before < last_stored) fail_child("certificates lost: " + std::to_string(before));
        if (r.at("active_id").is_null()) fail_child("no active grant: " + r.dump());
        if (r.at("locally_revoked").get<std::uint64_t>() > verified) fail_child("revoked count: " + r.dump());
        last_stored = stored;
        ++lookups;
    }
    std::ofstream(report) << lookups;
    ::_exit(0);
}

class Reports {
public:
    Reports() {
        std::string pattern = (fs::temp_directory_path() / "quorix-reliability-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
    }
    ~Reports() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path operator/(const std::string& name) const { return dir_ / name; }
    int read(const std::string& name) const {
        std::ifstream in(dir_ / name);
        int value = -1;
        in >> value;
        return value;
    }

private:
    fs::path dir_;
};

TEST(StoreReliability, WritersAndLookupWorkersShareOneStore) {
    const Fixture fixture = Fixture::create();
    fixture.save(fixture.certificate(qi::utc_now() - std::chrono::hours(24 * 500), false));
    const Reports reports;

    const WriterInstants instants;
    constexpr int kWriters = 2;
    constexpr int kReaders = 3;
    const auto deadline = Clock::now() + std::chrono::seconds(env_count("QUORIX_CONCURRENCY_SECONDS", 3));
    std::map<pid_t, std::string> children;
    for (int w = 0; w < kWriters; ++w) {
        std::fflush(nullptr);  // nothing buffered is written twice
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) certificate_writer(fixture, instants, reports / ("writer" + std::to_string(w)), w, deadline);
        children[pid] = "writer " + std::to_string(w);
    }
    for (int r = 0; r < kReaders; ++r) {
        std::fflush(nullptr);  // nothing buffered is written twice
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) lookup_reader(fixture.dir(), reports / ("reader" + std::to_string(r)), deadline);
        children[pid] = "reader " + std::to_string(r);
    }
    for (const auto& [pid, name] : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " failed (status " << status << ")";
    }

    std::uint64_t written = 2;  // the first certificate and the shared one
    std::uint64_t revoked = 0;
    for (int w = 0; w < kWriters; ++w) {
        const int saved = reports.read("writer" + std::to_string(w));
        ASSERT_GT(saved, 0) << "writer " << w << " saved nothing";
        written += static_cast<std::uint64_t>(saved);
        for (int n = 0; n < saved; ++n) revoked += revoked_by_writer(n) ? 1 : 0;
    }
    for (int r = 0; r < kReaders; ++r) EXPECT_GT(reports.read("reader" + std::to_string(r)), 0);

    // Nothing is lost: a cold lookup afterwards sees every certificate.
    const WorkerAnswer final_answer = run_worker(fixture.dir());
    ASSERT_EQ(final_answer.failure, "");
    EXPECT_EQ(final_answer.result.at("stored").get<std::uint64_t>(), written);
    EXPECT_EQ(final_answer.result.at("verified_for_delegate").get<std::uint64_t>(), written);
    EXPECT_EQ(final_answer.result.at("locally_revoked").get<std::uint64_t>(), revoked);
}

// A child re-saves the same certificates in two versions (same identifiers,
// different expiry) and a revocation, and is killed at random moments. After
// every kill each certificate file holds one complete version, no temporary
// file is listed, and the lookup finds every certificate.
TEST(StoreReliability, KilledWriterLeavesCompleteCertificates) {
    const Fixture fixture = Fixture::create();
    constexpr int kCertificates = 3;
    std::vector<std::string> ids;
    std::vector<std::set<std::string>> versions(kCertificates);
    std::vector<std::vector<quorix::Json>> documents(kCertificates);
    for (int i = 0; i < kCertificates; ++i) {
        const qi::UtcInstant issued = qi::utc_now() - std::chrono::hours(1 + i);
        for (const bool expired : {false, true}) {
            documents[i].push_back(fixture.certificate(issued, expired));
            auto text = qc::encode_for_storage(documents[i].back());
            ASSERT_TRUE(text);
            versions[i].insert(*text);
        }
        ASSERT_EQ(versions[i].size(), 2u);
        ids.push_back(fixture.save(documents[i][0]));
    }
    const auto first_id = qi::DelegationId::from_base32(ids[0]);
    ASSERT_TRUE(first_id);
    const std::string revocation =
        qc::mint_revocation(fixture.human(), fixture.human_keys(), *first_id, std::string("crash test")).dump(2);

    const int kills = env_count("QUORIX_CRASH_KILLS", 60);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 20'000);
    for (int kill = 0; kill < kills; ++kill) {
        std::fflush(nullptr);  // nothing buffered is written twice
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                for (unsigned round = 1;; ++round) {
                    for (int i = 0; i < kCertificates; ++i) fixture.save(documents[i][round % 2]);
                    if (!fixture.store().save_revocation(ids[0], revocation)) ::_exit(3);
                }
            } catch (...) {
                ::_exit(2);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer exited with " << status;

        auto listed = fixture.store().list_delegations();
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), static_cast<std::size_t>(kCertificates)) << "after kill " << kill;
        for (const auto& [id, content] : *listed) {
            const auto at = std::find(ids.begin(), ids.end(), id);
            ASSERT_NE(at, ids.end()) << "unexpected entry " << id;
            EXPECT_TRUE(versions[static_cast<std::size_t>(at - ids.begin())].contains(content))
                << id << " is not a complete version after kill " << kill;
        }
        for (const auto& entry : fs::directory_iterator(fixture.store().delegations_dir())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(!name.starts_with('.') || name.starts_with(".tmp-")) << name;
        }
        auto loaded = qc::load_for_delegate(fixture.store(), fixture.agent());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->size(), static_cast<std::size_t>(kCertificates)) << "after kill " << kill;
        if (kill % 10 == 0) {
            const WorkerAnswer answer = run_worker(fixture.dir());
            ASSERT_EQ(answer.failure, "");
            EXPECT_EQ(answer.result.at("stored").get<std::uint64_t>(), static_cast<std::uint64_t>(kCertificates));
            EXPECT_EQ(answer.result.at("verified_for_delegate").get<std::uint64_t>(),
                      static_cast<std::uint64_t>(kCertificates));
        }
    }
}

// A process id that no process has now.
pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Every entry of a directory tree with its modes and bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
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

// The worker's line over `store`, as a full read gives it: over a copy of
// the store without its delegate journal (the process id left out).
quorix::Json full_read_line(const fs::path& store, const fs::path& scratch) {
    fs::remove_all(scratch);
    fs::copy(store, scratch, fs::copy_options::recursive);
    fs::remove(scratch / "delegations.journal");
    WorkerAnswer answer = run_worker(scratch);
    EXPECT_EQ(answer.failure, "");
    answer.result.erase("pid");
    return answer.result;
}

// `text` made `size` bytes long by spaces after its opening brace.
std::string padded_to(std::string text, std::size_t size) {
    if (text.size() < size) text.insert(1, size - text.size(), ' ');
    return text;
}

// Writes over the file in place (its inode kept), as cp does, or truncated
// first and then written.
void write_in_place(const fs::path& path, const std::string& bytes, bool truncate_first) {
    if (truncate_first) {
        ASSERT_EQ(::truncate(path.c_str(), 0), 0) << path;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | (truncate_first ? 0 : O_TRUNC) | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<::ssize_t>(bytes.size())) << path;
    ::close(fd);
}

// The worker gives exactly the line a full read gives, whatever happened
// to the files behind the writers' backs, and writes nothing into the store.
TEST(StoreReliability, TheWorkerAnswersAsAFullReadAndWritesNothing) {
    struct Change {
        std::string what;
        std::function<void(const Fixture&, const fs::path& other_file, const std::string& newer)> apply;
    };
    const std::vector<Change> changes = {
        {"rewritten in place, same size",
         [](const Fixture&, const fs::path& f, const std::string& newer) {
             write_in_place(f, padded_to(newer, fs::file_size(f)), false);
         }},
        {"rewritten in place, another size",
         [](const Fixture&, const fs::path& f, const std::string& newer) { write_in_place(f, newer, false); }},
        {"truncated, then written",
         [](const Fixture&, const fs::path& f, const std::string& newer) { write_in_place(f, newer, true); }},
        {"written through a hard link's other name",
         [](const Fixture& fixture, const fs::path& f, const std::string& newer) {
             const fs::path other = fixture.dir() / "other-name";
             fs::create_hard_link(f, other);
             write_in_place(other, newer, false);
         }},
        {"the delegate journal edited",
         [](const Fixture& fixture, const fs::path&, const std::string&) {
             const fs::path journal = fixture.dir() / "delegations.journal";
             std::fstream out(journal, std::ios::binary | std::ios::in | std::ios::out);
             out.seekp(static_cast<std::streamoff>(fs::file_size(journal) / 2));
             out << '~';
         }},
        {"a dead write batch left behind",
         [](const Fixture& fixture, const fs::path& f, const std::string& newer) {
             const fs::path dir = fixture.store().delegations_dir();
             std::ofstream(dir / (".batch-" + std::to_string(dead_pid()) + "-0123456789abcdef"));
             write_in_place(f, std::string(fs::file_size(f), '\0'), false);
             std::ofstream(dir / "torn.json") << "";
             write_in_place(dir / "torn.json", newer, false);
         }},
    };
    const Reports reports;
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        const Fixture fixture = Fixture::create();
        // Another agent of the same person, with grants of its own.
        auto other_keys = qi::KeyPair::generate();
        auto other = qi::Identity::builder("other+runner")
                         .identity_type(qi::IdentityType::Agent)
                         .public_key(other_keys.public_key())
                         .delegated_by(fixture.human().id)
                         .build();
        ASSERT_TRUE(other);
        ASSERT_TRUE(fixture.store().save(*other));
        const auto now = qi::utc_now();
        const auto mint_for = [&](const qi::Identity& to, qi::UtcInstant issued, bool broad) {
            auto scope =
                broad ? qi::DelegationScope::builder()
                            .permission(qi::DelegationPermission::Record)
                            .permission(qi::DelegationPermission::Push)
                            .server("https://production.quorix.example.org")
                            .build()
                      : qi::DelegationScope::builder()
                            .permission(qi::DelegationPermission::Record)
                            .project(to.name == "other+runner" ? "acme/a-project-with-a-long-name" : "acme/x")
                            .project(to.name == "other+runner" ? "acme/another-project-named-at-length" : "acme/x")
                            .build();
            auto delegation = qi::Delegation::create(fixture.human(), to, std::move(scope));
            delegation.issued = issued;
            delegation.id = qi::DelegationId::from_delegation_data(fixture.human().id, to.id, issued);
            delegation.expires = now + std::chrono::hours(24);
            auto text = qc::encode_for_storage(qc::mint(fixture.human(), fixture.human_keys(), delegation));
            EXPECT_TRUE(text);
            return *text;
        };
        // Filed as the store's writers file them: journaled.
        const auto import = [&](const std::string& text) {
            auto importable = qc::prepare_import(text);
            EXPECT_TRUE(importable) << importable.error().message();
            auto imported = qc::store_import(fixture.store(), std::move(*importable));
            EXPECT_TRUE(imported);
            return imported ? imported->stored.stored_id : std::string();
        };
        std::string first_other;
        for (int i = 0; i < 4; ++i) {
            import(mint_for(fixture.agent(), now - std::chrono::hours(10 + i), false));
            const std::string id = import(mint_for(*other, now - std::chrono::hours(10 + i), false));
            if (first_other.empty()) first_other = id;
        }
        // A later writer reads back what the first ones left racily clean.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        import(mint_for(*other, now - std::chrono::hours(20), false));
        ASSERT_TRUE(fs::exists(fixture.dir() / "delegations.journal"));

        const auto lookup = [&](const std::string& where) {
            const auto before = tree_of(fixture.dir());
            WorkerAnswer answer = run_worker(fixture.dir());
            ASSERT_EQ(answer.failure, "") << where;
            EXPECT_EQ(tree_of(fixture.dir()), before) << where << ": the worker wrote into the store";
            answer.result.erase("pid");
            EXPECT_EQ(answer.result, full_read_line(fixture.dir(), reports / "full")) << where;
        };
        lookup("before the change");

        // A newer, broader grant of the delegate written over a file that
        // held the other agent's.
        const fs::path other_file = fixture.store().delegation_path(first_other);
        ASSERT_TRUE(fs::exists(other_file));
        {
            // The journal tells the worker to leave that file unread.
            auto journaled = fixture.store().journaled_delegation_files();
            ASSERT_TRUE(journaled);
            const auto& [listing, claims] = *journaled;
            std::size_t claimed = 0;
            for (std::size_t i = 0; i < listing.files().size(); ++i) {
                const auto d = claims.file_delegate[i];
                if (listing.files()[i].name == other_file.filename() && d != qi::DelegateClaims::kUnknown) {
                    EXPECT_EQ(claims.delegates.at(d), other->id.to_did());
                    ++claimed;
                }
            }
            EXPECT_EQ(claimed, 1U);
        }
        const std::string newer = mint_for(fixture.agent(), now - std::chrono::hours(1), true);
        ASSERT_LE(newer.size(), fs::file_size(other_file));  // so that it can be written at the same size
        change.apply(fixture, other_file, newer);
        lookup("after the change");
        const auto full = full_read_line(fixture.dir(), reports / "full");
        if (change.what != "the delegate journal edited") {
            // The change shows in the answer.
            EXPECT_EQ(full.at("allows_push"), true) << full.dump();
        }
        // And the next write by a writer, with the batch repaired.
        auto batch = fixture.store().begin_write_batch();
        ASSERT_TRUE(batch) << batch.error().message();
        import(mint_for(*other, now - std::chrono::hours(30), false));
        ASSERT_TRUE(batch->commit());
        lookup("after a later write");
    }
}

}  // namespace
