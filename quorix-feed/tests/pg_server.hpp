#pragma once

// A PostgreSQL server of the test's own: initdb into a temporary directory,
// listening only on 127.0.0.1 at a free port (its socket in that directory),
// trust authentication for a superuser "quorix_test", fsync off.
//
//   quorix::feed::testing::TestPostgres pg;
//   ASSERT_TRUE(pg.start());
//   auto engine = quorix::feed::connect_postgres(pg.url());
//   pg.exec("SELECT 1");        // as the superuser
//   pg.stop(); pg.start_again();  // same port, same data
//
// initdb and postgres refuse to run as root: under root both run as the
// Debian "postgres" system user. The server is stopped and its directory
// removed when the object goes, and also when the test process dies without
// that: a watchdog process holds one end of a socket pair and stops the
// server when the other end closes.
//
// The server's programs are those CMake found (QUORIX_PG_BINDIR); when they
// are missing, start() fails and says to run scripts/setup.sh.

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef QUORIX_PG_BINDIR
#define QUORIX_PG_BINDIR ""
#endif

namespace quorix::feed::testing {

// The outcome of a statement run through SqlSession: the rows in text
// format (a NULL as an empty string), or the server's message.
struct SqlResult {
    bool ok = false;
    std::string error;
    std::string sqlstate;
    std::vector<std::vector<std::string>> rows;

    // The first column of the first row, "" when there is none.
    std::string value() const { return rows.empty() || rows[0].empty() ? std::string() : rows[0][0]; }
};

// A plain libpq connection for a test to act as a user would: hold a
// transaction open, insert what no engine would, try what a role may not.
class SqlSession {
public:
    explicit SqlSession(const std::string& url) {
        const char* keywords[] = {"application_name", "connect_timeout", "dbname", nullptr};
        const char* values[] = {"quorix_test", "10", url.c_str(), nullptr};
        conn_ = PQconnectdbParams(keywords, values, 1);
        if (conn_ != nullptr) PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
    }
    ~SqlSession() {
        if (conn_ != nullptr) PQfinish(conn_);
    }
    SqlSession(const SqlSession&) = delete;
    SqlSession& operator=(const SqlSession&) = delete;

    bool connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }
    std::string connection_error() const { return conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory"; }

    // Runs `sql` (several statements allowed); the result is the last one's.
    SqlResult exec(const std::string& sql) {
        SqlResult out;
        if (!connected()) {
            out.error = "not connected: " + connection_error();
            return out;
        }
        PGresult* r = PQexec(conn_, sql.c_str());
        const auto status = PQresultStatus(r);
        if (r == nullptr || (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)) {
            out.error = r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
            const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
            out.sqlstate = state != nullptr ? state : "";
            PQclear(r);
            return out;
        }
        out.ok = true;
        for (int row = 0; row < PQntuples(r); ++row) {
            std::vector<std::string> cols;
            for (int col = 0; col < PQnfields(r); ++col) {
                cols.emplace_back(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
            }
            out.rows.push_back(std::move(cols));
        }
        PQclear(r);
        return out;
    }

    PGconn* raw() const { return conn_; }

private:
    static void ignore_notice(void*, const char*) {}

    PGconn* conn_ = nullptr;
};

class TestPostgres {
public:
    static constexpr const char* kSuperuser = "quorix_test";

    // `bindir` holds initdb and postgres; the one CMake found by default.
    explicit TestPostgres(std::string bindir = QUORIX_PG_BINDIR) : bindir_(std::move(bindir)) {}
    ~TestPostgres() {
        (void)stop();
        if (watchdog_fd_ >= 0) ::close(watchdog_fd_);
        if (watchdog_pid_ > 0) {
            int status = 0;
            while (::waitpid(watchdog_pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    TestPostgres(const TestPostgres&) = delete;
    TestPostgres& operator=(const TestPostgres&) = delete;

    // initdb, then the server at a free port. Fails with the reason (and the
    // tail of the server's log) when it cannot.
    ::testing::AssertionResult start() {
        const std::string bindir = bindir_;
        if (bindir.empty() || ::access((bindir + "/initdb").c_str(), X_OK) != 0 ||
            ::access((bindir + "/postgres").c_str(), X_OK) != 0) {
            return ::testing::AssertionFailure()
                   << "PostgreSQL 15's server programs (initdb, postgres) were not found"
                   << (bindir.empty() ? std::string() : " in " + bindir)
                   << "; run scripts/setup.sh (it installs postgresql-15), then configure the build again";
        }
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (pw == nullptr) {
                return ::testing::AssertionFailure()
                       << "the tests run as root, and initdb refuses root, but there is no \"postgres\" system "
                          "user to run the server as; run scripts/setup.sh (postgresql-15 creates it)";
            }
            run_as_ = std::pair{pw->pw_uid, pw->pw_gid};
        }
        char tmpl[] = "/tmp/quorix-pg-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return ::testing::AssertionFailure() << "mkdtemp: " << std::strerror(errno);
        dir_ = tmpl;
        if (run_as_ && ::chown(dir_.c_str(), run_as_->first, run_as_->second) != 0) {
            return ::testing::AssertionFailure() << "chown " << dir_ << ": " << std::strerror(errno);
        }
        if (auto w = start_watchdog(); !w) return w;

        const std::string log = dir_ + "/initdb.log";
        const pid_t initdb = spawn({bindir_ + "/initdb", "-D", data_dir(), "-U", kSuperuser, "-A", "trust", "--no-sync",
                                    "-E", "UTF8", "--locale=C", "--no-instructions"},
                                   log);
        if (initdb < 0) return ::testing::AssertionFailure() << "cannot start initdb: " << std::strerror(errno);
        int status = 0;
        while (::waitpid(initdb, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return ::testing::AssertionFailure() << "initdb failed:\n" << read_file(log);
        }
        for (int attempt = 0; attempt < 8; ++attempt) {
            port_ = free_port();
            if (port_ == 0) return ::testing::AssertionFailure() << "no free port on 127.0.0.1";
            auto started = run_server();
            if (started || !port_clash_) return started;
        }
        return ::testing::AssertionFailure() << "no free port found after 8 attempts";
    }

    // Stops the server (fast shutdown: sessions are closed), keeping its data.
    ::testing::AssertionResult stop() {
        if (pid_ <= 0) return ::testing::AssertionSuccess();
        ::kill(pid_, SIGINT);
        bool gone = wait_exit(pid_, std::chrono::seconds(30));
        if (!gone) {
            ::kill(pid_, SIGKILL);
            wait_exit(pid_, std::chrono::seconds(30));
        }
        pid_ = -1;
        tell_watchdog(0);
        if (!gone) return ::testing::AssertionFailure() << "the server did not stop within 30 s and was killed";
        return ::testing::AssertionSuccess();
    }

    // Starts the stopped server again, on the same port with the same data.
    ::testing::AssertionResult start_again() {
        if (pid_ > 0) return ::testing::AssertionFailure() << "the server is running";
        if (port_ == 0) return ::testing::AssertionFailure() << "the server was never started";
        // The port was ours a moment ago; another process may have taken it
        // since, which is retried for a few seconds.
        ::testing::AssertionResult last = ::testing::AssertionFailure();
        for (int attempt = 0; attempt < 20; ++attempt) {
            last = run_server();
            if (last || !port_clash_) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return last;
    }

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }

    // A URI for `user` (no password: the server trusts every local user).
    std::string url(const std::string& user = kSuperuser, const std::string& dbname = "postgres") const {
        return "postgresql://" + user + "@127.0.0.1:" + std::to_string(port_) + "/" + dbname;
    }

    // Runs `sql` as the superuser on a connection of its own.
    SqlResult exec(const std::string& sql) const {
        SqlSession session(url());
        return session.exec(sql);
    }

    // Ends the sessions of the feed engines (application_name "quorix"), as
    // an administrator or a network failure would; waits until they are
    // gone. Returns how many were ended.
    int terminate_listeners() const { return terminate("application_name = 'quorix'"); }
    // Ends every client session but the one asking.
    int terminate_all_clients() const { return terminate("true"); }

    // The server's log so far.
    std::string log() const { return read_file(dir_ + "/server.log"); }

private:
    std::string data_dir() const { return dir_ + "/data"; }

    int terminate(const std::string& condition) const {
        const auto r = exec(
            "SELECT count(*) FROM (SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
            "WHERE pid <> pg_backend_pid() AND backend_type = 'client backend' AND " +
            condition + ") AS ended");
        return r.ok ? std::atoi(r.value().c_str()) : -1;
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        return s.size() > 8000 ? s.substr(s.size() - 8000) : s;
    }

    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        ::close(fd);
        return port;
    }

    static bool wait_exit(pid_t pid, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD)) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Starts `args` (as the postgres user under root) with its output in `log`.
    pid_t spawn(const std::vector<std::string>& args, const std::string& log) const {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const auto run_as = run_as_;
        const char* home = dir_.c_str();
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        // The child: only calls that are safe after fork, then exec.
        if (run_as) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(run_as->second) != 0 || ::setuid(run_as->first) != 0) {
                ::_exit(126);
            }
        }
        // Out of the caller's directory, which the postgres user may not
        // enter (a build under root's home, mode 0700).
        if (::chdir(home) != 0) ::_exit(126);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    ::testing::AssertionResult run_server() {
        port_clash_ = false;
        const std::string log = dir_ + "/server.log";
        const std::size_t log_before = read_file(log).size();
        std::vector<std::string> args = {
            bindir_ + "/postgres", "-D", data_dir(), "-p", std::to_string(port_), "-k", dir_, "-h", "127.0.0.1", "-F"};
        for (const char* setting : {"full_page_writes=off", "synchronous_commit=off", "shared_buffers=16MB",
                                    "max_connections=60", "logging_collector=off"}) {
            args.push_back("-c");
            args.push_back(setting);
        }
        pid_ = spawn(args, log);
        if (pid_ < 0) return ::testing::AssertionFailure() << "cannot start postgres: " << std::strerror(errno);
        tell_watchdog(pid_);
        const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + kSuperuser +
                                     " dbname=postgres connect_timeout=2";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                tell_watchdog(0);
                std::string text = read_file(log);
                text = text.size() > log_before ? text.substr(log_before) : text;
                port_clash_ = text.find("could not bind") != std::string::npos ||
                              text.find("already in use") != std::string::npos;
                return ::testing::AssertionFailure() << "postgres exited at start:\n" << text;
            }
            if (PQping(conninfo.c_str()) == PQPING_OK) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        (void)stop();
        return ::testing::AssertionFailure() << "postgres did not accept connections within 60 s:\n" << read_file(log);
    }

    // The watchdog: a shell in a process group of its own reading the
    // server's process id from a socket; when the socket closes it stops the
    // server that is running, if any, and removes the directory.
    ::testing::AssertionResult start_watchdog() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return ::testing::AssertionFailure() << "socketpair: " << std::strerror(errno);
        }
        static const char* const script =
            "pid=0\n"
            "while read -r p; do pid=$p; done\n"
            "if [ \"$pid\" != 0 ]; then\n"
            "  kill -QUIT \"$pid\" 2>/dev/null\n"
            "  i=0\n"
            "  while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
            "  kill -KILL \"$pid\" 2>/dev/null\n"
            "fi\n"
            "rm -rf -- \"$1\"\n";
        const std::string dir = dir_;
        const char* argv[] = {"/bin/sh", "-c", script, "quorix-pg-watchdog", dir.c_str(), nullptr};
        const pid_t pid = ::fork();
        if (pid < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
        if (pid == 0) {
            ::setpgid(0, 0);
            ::dup2(fds[0], 0);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execv("/bin/sh", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(fds[0]);
        watchdog_fd_ = fds[1];
        watchdog_pid_ = pid;
        return ::testing::AssertionSuccess();
    }

    void tell_watchdog(pid_t pid) const {
        if (watchdog_fd_ < 0) return;
        const std::string line = std::to_string(pid > 0 ? pid : 0) + "\n";
        (void)::send(watchdog_fd_, line.data(), line.size(), MSG_NOSIGNAL);
    }

    std::string bindir_;
    std::string dir_;
    std::optional<std::pair<uid_t, gid_t>> run_as_;
    int port_ = 0;
    bool port_clash_ = false;
    pid_t pid_ = -1;
    int watchdog_fd_ = -1;
    pid_t watchdog_pid_ = -1;
};

}  // namespace quorix::feed::testing
