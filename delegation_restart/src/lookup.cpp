#include "lookup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include "quorix/canonical/delegation.hpp"
#include "quorix/harness/harness.hpp"
#include "quorix/identity/store.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace delegation_restart {

namespace harness = quorix::harness;
using quorix::Json;

namespace {

[[noreturn]] void fail_errno(int error) { harness::fail(std::error_code(error, std::generic_category()).message()); }

// Kills and reaps the child if the parent leaves before it has reaped it, so
// that no child outlives a failed lookup.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    void reaped() noexcept { pid_ = -1; }

private:
    pid_t pid_;
};

class FileActions {
public:
    FileActions() {
        if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) fail_errno(rc);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    void open(int fd, const std::string& path, int flags, mode_t mode) {
        if (int rc = ::posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, mode); rc != 0) {
            fail_errno(rc);
        }
    }
    const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail_errno(errno != 0 ? errno : EIO);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) fail_errno(EIO);
    return text;
}

std::filesystem::path own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) harness::fail(ec.message());
    return path;
}

// The first line of `text` that starts with the result prefix; lines end at a
// line feed, and a carriage return before it is dropped.
std::optional<std::string> find_result_line(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with(kResultPrefix)) return std::string(line.substr(kResultPrefix.size()));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

Json run_child_lookup(const ChildLookup& lookup) {
    TempDir capture("quorix-lookup-");
    const auto stdout_path = capture.path() / "stdout";
    const auto stderr_path = capture.path() / "stderr";

    std::vector<std::string> argument_texts;
    argument_texts.push_back(lookup.executable.string());
    argument_texts.insert(argument_texts.end(), lookup.arguments.begin(), lookup.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argument_texts) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The parent's environment, with the store variable set for the child only.
    const std::string assignment = std::string(kStoreVariable) + "=" + lookup.store;
    std::vector<std::string> env_texts;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with(std::string(kStoreVariable) + "=")) continue;
        env_texts.emplace_back(entry);
    }
    env_texts.push_back(assignment);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    FileActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    actions.open(STDOUT_FILENO, stdout_path.string(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    actions.open(STDERR_FILENO, stderr_path.string(), O_WRONLY | O_CREAT | O_EXCL, 0600);

    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, argument_texts.front().c_str(), actions.get(), nullptr, argv.data(), envp.data());
        rc != 0) {
        fail_errno(rc);
    }
    ChildGuard guard(pid);

    const auto deadline = std::chrono::steady_clock::now() + lookup.deadline;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            guard.reaped();
            break;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            fail_errno(errno);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) fail_errno(errno);
            while (::waitpid(pid, &status, 0) < 0) {
                if (errno != EINTR) fail_errno(errno);
            }
            guard.reaped();
            harness::fail("delegation lookup worker timed out");
        }
        std::this_thread::sleep_for(lookup.poll_interval);
    }

    const std::string out_text = read_whole_file(stdout_path);
    const std::string err_text = read_whole_file(stderr_path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        harness::fail("worker failed: " + out_text + "\n" + err_text);
    }

    auto result_text = find_result_line(out_text);
    if (!result_text) harness::fail("worker must emit one lookup result");

    Json result;
    try {
        result = Json::parse(*result_text);
    } catch (const std::exception& e) {
        harness::fail(e.what());
    }

    auto pid_member = result.is_object() ? result.find("pid") : result.end();
    if (!result.is_object() || pid_member == result.end() || !pid_member->is_number_unsigned()) {
        harness::fail("lookup result has no unsigned integer \"pid\"");
    }
    const auto child_pid = pid_member->get<std::uint64_t>();
    harness::check_ne(child_pid, static_cast<std::uint64_t>(::getpid()));

    harness::out() << kResultPrefix << *result_text << '\n' << std::flush;
    return result;
}

Json subprocess_lookup(const std::filesystem::path& store) {
    ChildLookup lookup;
    lookup.executable = own_executable();
    lookup.arguments = {"--ignored", "--exact", std::string(kWorkerName), "--nocapture"};
    lookup.store = store.string();
    return run_child_lookup(lookup);
}

void delegation_lookup_worker() {
    const char* store_path = std::getenv(std::string(kStoreVariable).c_str());
    if (store_path == nullptr) harness::fail("worker store path");

    auto store = quorix::identity::IdentityStore::open(std::filesystem::path(store_path));
    if (!store) harness::fail(store.error().message());
    auto delegate = store->load_by_name(kDelegateName);
    if (!delegate) harness::fail(delegate.error().message());

    auto verified = quorix::canonical::load_for_delegate(*store, *delegate);
    if (!verified) harness::fail(verified.error().message());
    auto active = quorix::canonical::active_for_delegate(*store, *delegate);
    auto listed = store->list_delegations();
    if (!listed) harness::fail(listed.error().message());

    std::uint64_t revoked = 0;
    for (const auto& entry : *verified) revoked += entry.locally_revoked ? 1 : 0;

    using quorix::identity::DelegationPermission;
    const quorix::identity::DelegationScope* scope = active ? &active->delegation.scope : nullptr;
    auto answer = [&](auto question) { return scope != nullptr && question(*scope); };

    Json result = Json::object();
    result["active_id"] = active ? Json(active->stored_id) : Json(nullptr);
    result["allows_other_project"] = answer([](const auto& s) { return s.allows_project("acme/other"); });
    result["allows_other_view"] = answer([](const auto& s) { return s.allows_view("release/main"); });
    result["allows_production"] = answer([](const auto& s) { return s.allows_server(kProductionServerUrl); });
    result["allows_push"] = answer([](const auto& s) { return s.has_permission(DelegationPermission::Push); });
    result["allows_record"] = answer([](const auto& s) { return s.has_permission(DelegationPermission::Record); });
    result["allows_staging"] = answer([](const auto& s) { return s.allows_server(kStagingServerUrl); });
    result["coverage"] = std::string(kCoverage);
    result["locally_revoked"] = revoked;
    result["pid"] = static_cast<std::uint64_t>(::getpid());
    result["scope"] = scope != nullptr ? scope->to_json() : Json(nullptr);
    result["stored"] = static_cast<std::uint64_t>(listed->size());
    result["verified_for_delegate"] = static_cast<std::uint64_t>(verified->size());

    // Members of every object stand in ascending byte order of their keys.
    harness::out() << kResultPrefix << result.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n'
                   << std::flush;
}

}  // namespace delegation_restart
