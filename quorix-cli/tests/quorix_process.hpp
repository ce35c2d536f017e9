#pragma once

// Runs the built quorix program as a child process, with standard output and
// standard error captured in files and standard input taken from a file (or
// the null device), and gives its exit status and output. Also a temporary
// directory that removes itself.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace quorix::cli::test {

class TempDir {
public:
    // A fresh directory (mode 0700) in `parent`, by default the system's
    // temporary directory.
    explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / "quorix-cli-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;

    nlohmann::json json() const { return nlohmann::json::parse(out); }
};

struct RunOptions {
    // Variables set (or, with nullopt, removed) in the child's environment.
    std::map<std::string, std::optional<std::string>> env;
    // Standard input; the null device when empty.
    std::optional<std::string> stdin_text;
    // A file standard output is written to instead of being captured (such
    // as /dev/full).
    std::optional<std::string> stdout_file = std::nullopt;
};

// Runs quorix with the arguments (without the program name).
inline RunResult run_quorix(const std::vector<std::string>& args, const RunOptions& options = {}) {
    TempDir capture;
    const auto out_path = capture.path() / "stdout";
    const auto err_path = capture.path() / "stderr";
    const auto in_path = capture.path() / "stdin";
    std::string in_file = "/dev/null";
    if (options.stdin_text) {
        write_file(in_path, *options.stdin_text);
        in_file = in_path.string();
    }

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (options.env.contains(entry.substr(0, eq))) {
            continue;
        }
        env_strings.push_back(entry);
    }
    for (const auto& [key, value] : options.env) {
        if (value) {
            env_strings.push_back(key + "=" + *value);
        }
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{QUORIX_PROGRAM};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_file.c_str(), O_RDONLY, 0);
    const std::string out_file = options.stdout_file.value_or(out_path.string());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, QUORIX_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    RunResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// A temporary store and the command line prefix that names it.
class StoreFixture {
public:
    std::filesystem::path store() const { return dir_.path() / "store"; }
    std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

    RunResult q(std::vector<std::string> args, const RunOptions& options = {}) const {
        args.insert(args.begin(), {"--store", store().string()});
        return run_quorix(args, options);
    }
    // JSON output of a command that must succeed.
    nlohmann::json qj(std::vector<std::string> args) const {
        args.push_back("--json");
        const RunResult r = q(std::move(args));
        if (r.status != 0) {
            throw std::runtime_error("quorix failed (" + std::to_string(r.status) + "): " + r.err);
        }
        return r.json();
    }
    std::string password_file(const std::string& name, const std::string& content) const {
        write_file(file(name), content);
        return file(name).string();
    }

private:
    TempDir dir_;
};

}  // namespace quorix::cli::test
