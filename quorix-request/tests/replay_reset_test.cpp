// A replay cache that forgot what it saw must not let a captured request
// through again: a replay file removed, emptied or replaced, one that
// others could have written, and an in-memory cache that has just begun.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorix/request/replay_cache.hpp"
#include "quorix/request/verification.hpp"
#include "support.hpp"

namespace quorix::request {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks that a replay cache which may have lost nonces refuses the requests it can no longer
// judge. Most tests take one path: the fixture signs a request, verify_with runs it through a new
// ReplayFile, the test disturbs the file, its ".lock" neighbour or its directory, and the next run
// must answer 401 with a reason that says what was found. State passes between those runs through
// the file system alone. The last test keeps one ReplayCache in memory instead, whose beginning
// plays the part of the reset. Members are public, as lambdas and a free helper reach them through
// a ReplayReset reference.
class ReplayReset : public ::testing::Test {
public:
    ReplayReset() {
        char tmpl[] = "/tmp/quorix-replay-reset-XXXXXX";
        // A constructor cannot use ASSERT_*, which returns from the function, so failures here are
        // only recorded.
        EXPECT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto made = GrantPresenter::create(delegate.key_pair,
                                           test::grant_text(issuer, delegate,
                                                            identity::DelegationScope::builder()
                                                                .permission(identity::DelegationPermission::Push)
                                                                .server("https://api.example.com")
                                                                .build()));
        EXPECT_TRUE(made.has_value());
        // The presenter needs the keys and the grant first, so it starts as an empty optional and
        // is filled here.
        presenter.emplace(std::move(*made));
        policy.trusted_issuers = {issuer.public_key()};
        policy.permission = identity::DelegationPermission::Push;
    }
    ~ReplayReset() override { fs::remove_all(dir_); }

    const fs::path& dir() const { return dir_; }

    HttpRequest signed_request(const SignOptions& options = {}) {
        // Each call signs anew, and the cache must see a different request each time: the
        // older-copy case below expects 200 for a second one on the same file.
        return test::signed_by(*presenter, test::example_request(), options);
    }

    // One run of a verifier that keeps its nonces in `file`, as one
    // process of `quorix request verify`.
    Verdict verify_with(const fs::path& file, const HttpRequest& request,
                        identity::UtcInstant now = identity::utc_now()) {
        // This object lives for one call, so a refusal in a later call rests on what is on disk
        // and not on anything kept in memory.
        ReplayFile replay(file);
        return RequestVerifier(replay).verify(request, policy, now);
    }

    test::Party issuer{"alice"};
    test::Party delegate{"build-bot"};
    std::optional<GrantPresenter> presenter;
    VerifyPolicy policy;
    fs::path dir_;
};

TEST_F(ReplayReset, AReplayFileFoundResetRefusesWhatItMayHaveSeen) {
    const struct {
        const char* name;
        std::function<void(const fs::path& file, ReplayReset& t)> reset;
        const char* why;
    } cases[] = {
        {"removed", [](const fs::path& file, auto&) { fs::remove(file); }, "found missing"},
        {"emptied", [](const fs::path& file, auto&) { fs::resize_file(file, 0); }, "found empty"},
        {"replaced by another cache's file",
         [](const fs::path& file, ReplayReset& t) {
             // The other file is a genuine one, written by a verifier at another path, so its
             // format gives no ground for refusal; only its not being the file last written here
             // does.
             const fs::path other = t.dir_ / "other";
             ASSERT_EQ(t.verify_with(other, t.signed_request()).status, 200);
             fs::copy_file(other, file, fs::copy_options::overwrite_existing);
         },
         "replaced"},
        {"replaced by its own older copy",
         [](const fs::path& file, ReplayReset& t) {
             // The copy holds the captured request's nonce but lacks the one accepted after it.
             // The expected reason is therefore the reset, although the captured nonce could still
             // be found in the file.
             const fs::path copy = t.dir_ / "copy";
             fs::copy_file(file, copy);
             ASSERT_EQ(t.verify_with(file, t.signed_request()).status, 200);
             fs::rename(copy, file);
         },
         "replaced"},
        {"lock and record removed, file kept", [](const fs::path& file, auto&) { fs::remove(file.string() + ".lock"); },
         "had no record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own path, since a recorded reset would also refuse the first request
        // of the next case.
        const fs::path file = dir_ / (std::string("nonces-") + c.name);
        const HttpRequest captured = signed_request();
        // This run creates the file and its record. Without it the path would count as never used,
        // and there would be no reset to notice.
        ASSERT_EQ(verify_with(file, captured).status, 200);
        c.reset(file, *this);

        const Verdict replayed = verify_with(file, captured);
        EXPECT_EQ(replayed.status, 401);
        EXPECT_NE(replayed.reason.find("the replay cache " + file.string() + " was reset at "), std::string::npos)
            << replayed.reason;
        EXPECT_NE(replayed.reason.find(c.why), std::string::npos) << replayed.reason;
        EXPECT_NE(replayed.reason.find("only requests created after that moment plus the allowed clock skew"),
                  std::string::npos)
            << replayed.reason;
        // The reset is kept: the next run gives the same moment and reason,
        // for a request signed now as well (it may be dated ahead).
        const Verdict again = verify_with(file, captured);
        // The reason contains the moment of the reset, so equal texts prove that later runs do not
        // move it. If they did, the cutoff would keep sliding ahead of new requests.
        EXPECT_EQ(again.reason, replayed.reason);
        EXPECT_EQ(verify_with(file, signed_request()).reason, replayed.reason);

        // A request created after the reset and the clock skew is accepted,
        // once.
        const auto later = identity::utc_now().floor_seconds() + policy.clock_skew + 2s;
        // Example with a skew of 30 s: reset at 100.7, clock now at 100.9. Floored to 100, plus 30
        // and 2, this gives 132, past the cutoff of 130.7; without the 2 s it would be 130 and
        // refused.
        SignOptions after;
        after.created = later;
        const HttpRequest fresh = signed_request(after);
        // `later` is also passed as the current time, or the request would be dated ahead. The
        // call in the message runs only if the check fails, so it does not use the nonce a second
        // time on success.
        EXPECT_EQ(verify_with(file, fresh, later).status, 200) << verify_with(file, fresh, later).reason;
        const Verdict fresh_again = verify_with(file, fresh, later);
        EXPECT_EQ(fresh_again.status, 401);
        EXPECT_NE(fresh_again.reason.find("seen before"), std::string::npos) << fresh_again.reason;
    }
}

TEST_F(ReplayReset, APathNeverUsedStartsEmpty) {
    const fs::path file = dir_ / "new";
    const HttpRequest request = signed_request();
    const Verdict first = verify_with(file, request);
    EXPECT_EQ(first.status, 200) << first.reason;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_NE(verify_with(file, request).reason.find("seen before"), std::string::npos);
    // An empty file nobody recorded is a path never used as well.
    const fs::path empty = dir_ / "empty";
    { std::ofstream touch(empty); }
    // The umask decides the mode of a new file: with 002 it would be 0664, and a group-writable
    // file is refused.
    fs::permissions(empty, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(verify_with(empty, signed_request()).status, 200);
}

// One change made between two runs, and the text the second run's reason must contain.
struct Untrusted {
    const char* name;
    std::function<void(const fs::path& file)> change;
    const char* reason;  // besides the path named
};

// Each change made after a first request: the next request is refused,
// with the reason and the file named.
void expect_refused_after(ReplayReset& t, const std::vector<Untrusted>& cases);

TEST_F(ReplayReset, AReplayFileOthersCouldHaveWrittenIsRefused) {
    auto add = [](const fs::path& f, fs::perms perms) { fs::permissions(f, perms, fs::perm_options::add); };
    expect_refused_after(*this, {
                                    {"group-writable file", [&](const fs::path& f) { add(f, fs::perms::group_write); },
                                     "is writable by group or others"},
                                    {"other-writable file", [&](const fs::path& f) { add(f, fs::perms::others_write); },
                                     "is writable by group or others"},
                                    {"group-writable lock and record",
                                     [&](const fs::path& f) { add(f.string() + ".lock", fs::perms::group_write); },
                                     "is writable by group or others"},
                                });
}

TEST_F(ReplayReset, AReplayFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user (chown)";
    }
    // chown takes plain numbers, so uid 12345 needs no account. Root can open the files whoever
    // owns them, so the refusal comes from the check of the owner and not from a failed open.
    expect_refused_after(
        *this, {
                   {"foreign-owned file", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 12345, 12345), 0); },
                    "is owned by uid 12345"},
                   {"foreign-owned lock and record",
                    [](const fs::path& f) { ASSERT_EQ(::chown((f.string() + ".lock").c_str(), 12345, 12345), 0); },
                    "is owned by uid 12345"},
               });
}

void expect_refused_after(ReplayReset& t, const std::vector<Untrusted>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = t.dir() / (std::string("nonces-") + c.name);
        // The accepted request creates both the file and its lock, so that `change` has something
        // to act on.
        ASSERT_EQ(t.verify_with(file, t.signed_request()).status, 200);
        c.change(file);
        // Signed anew, so that "seen before" cannot be the cause of the refusal.
        const Verdict refused = t.verify_with(file, t.signed_request());
        EXPECT_EQ(refused.status, 401);
        EXPECT_NE(refused.reason.find(c.reason), std::string::npos) << refused.reason;
        // This holds for the lock cases too, since the lock's path begins with the file's path.
        EXPECT_NE(refused.reason.find(file.string()), std::string::npos) << refused.reason;
    }
}

TEST_F(ReplayReset, ADirectoryOthersCanRemoveFilesFromIsRefusedUnlessSticky) {
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    // Set explicitly, because the umask cuts the mode create_directory gives: with 022 it would be
    // 0755 and not refused for this reason.
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    const Verdict refused = verify_with(shared / "nonces", signed_request());
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.reason.find("the directory " + shared.string()), std::string::npos) << refused.reason;
    EXPECT_NE(refused.reason.find("is writable by group or others"), std::string::npos) << refused.reason;
    // The directory is checked before anything is created in it, so the sticky run below still
    // meets a path never used.
    EXPECT_FALSE(fs::exists(shared / "nonces.lock"));
    // With the sticky bit (as /tmp), only a file's owner can remove it.
    fs::permissions(shared, fs::perms::sticky_bit, fs::perm_options::add);
    const Verdict sticky = verify_with(shared / "nonces", signed_request());
    EXPECT_EQ(sticky.status, 200) << sticky.reason;
}

TEST_F(ReplayReset, AnInMemoryCacheJustMadeRefusesARequestCreatedBeforeIt) {
    const HttpRequest before = signed_request();
    // Made after `before` was signed; the order of these two lines is what the test is about.
    ReplayCache cache;
    const RequestVerifier verifier(cache);
    const Verdict refused = verifier.verify(before, policy);
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.reason.find("the replay cache in memory began at"), std::string::npos) << refused.reason;
    // Even one signed after the cache was made is refused while it may be
    // dated ahead by up to the clock skew.
    EXPECT_EQ(verifier.verify(signed_request(), policy).status, 401);

    const auto later = identity::utc_now().floor_seconds() + policy.clock_skew + 2s;
    SignOptions after;
    after.created = later;
    const HttpRequest fresh = signed_request(after);
    // Same cache as above: its beginning stays fixed, and only the request's creation time and the
    // clock given to the verifier have moved on.
    const Verdict allowed = verifier.verify(fresh, policy, later);
    EXPECT_EQ(allowed.status, 200) << allowed.reason;
    EXPECT_NE(verifier.verify(fresh, policy, later).reason.find("seen before"), std::string::npos);
    // A verifier allowing no clock skew accepts a request created in the
    // second after the cache was made.
    VerifyPolicy no_skew = policy;
    no_skew.clock_skew = 0s;
    SignOptions next_second;
    next_second.created = identity::utc_now().floor_seconds() + 1s;
    // With no skew the cutoff is the cache's beginning alone: begun at 100.4, a request created at
    // 101 passes. Its creation time also serves as the current time, since with zero skew it may
    // not be dated ahead at all.
    EXPECT_EQ(verifier.verify(signed_request(next_second), no_skew, *next_second.created).status, 200);
}

}  // namespace
}  // namespace quorix::request
