// The tests' PostgreSQL server: it says what to install when it cannot
// start, and it is gone, directory and all, even when the test process dies
// without stopping it.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "pg_server.hpp"

namespace quorix::feed::testing {
namespace {

using namespace std::chrono_literals;

// An empty directory and a missing one both fail in start()'s first check, before a temporary
// directory or watchdog exists.
TEST(TestPostgres, MissingProgramsFailNamingTheSetupScript) {
    for (const char* bindir : {"", "/nonexistent/postgresql/bin"}) {
        TestPostgres pg(bindir);
        const auto started = pg.start();
        EXPECT_FALSE(started);
        EXPECT_NE(std::string(started.message()).find("scripts/setup.sh"), std::string::npos) << started.message();
        EXPECT_FALSE(pg.running());
    }
}

TEST(TestPostgres, StopsAndStartsAgainWithItsData) {
    std::string dir;
    {
        TestPostgres pg;
        ASSERT_TRUE(pg.start());
        // Copied out because the path is checked after pg is destroyed.
        dir = pg.dir();
        ASSERT_TRUE(pg.exec("CREATE TABLE kept (x int); INSERT INTO kept VALUES (42)").ok);
        const int port = pg.port();
        ASSERT_TRUE(pg.stop());
        // Each exec() opens its own connection, so with the server down it returns ok == false
        // with a connection error.
        EXPECT_FALSE(pg.exec("SELECT 1").ok);
        ASSERT_TRUE(pg.start_again());
        EXPECT_EQ(pg.port(), port);
        EXPECT_EQ(pg.exec("SELECT x FROM kept").value(), "42");
    }
    // The destructor stops the server, reaps the watchdog and removes the directory before the
    // block ends, so no polling is needed.
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

// A test process that dies with its server running: the watchdog stops the
// server and removes the directory.
TEST(TestPostgres, IsStoppedWhenTheTestProcessDies) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on either path, so it never returns into the test runner it
    // was forked from.
    if (child == 0) {
        ::close(fds[0]);
        auto* pg = new TestPostgres();  // never destroyed
        if (!pg->start()) ::_exit(2);
        const std::string line = std::to_string(pg->port()) + " " + pg->dir() + "\n";
        (void)!::write(fds[1], line.data(), line.size());
        ::_exit(0);  // no destructor runs
    }
    ::close(fds[1]);
    // Zero-filled, with the last byte never read into, so the text stays terminated for sscanf
    // even when a read returns only part of the line.
    char buffer[512] = {};
    std::size_t got = 0;
    for (ssize_t n; got < sizeof buffer - 1 && (n = ::read(fds[0], buffer + got, sizeof buffer - 1 - got)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not start a server";
    int port = 0;
    // The width 399 leaves room for the terminating null.
    char dir[400] = {};
    ASSERT_EQ(std::sscanf(buffer, "%d %399s", &port, dir), 2) << buffer;

    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " connect_timeout=2";
    // The watchdog waits up to 100 x 0.1 s after SIGQUIT before it sends SIGKILL, so 30 s leaves
    // room for the slow path.
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Both conditions are polled because the watchdog removes the directory only after it has
    // dealt with the server.
    while ((PQping(conninfo.c_str()) != PQPING_NO_RESPONSE || std::filesystem::exists(dir)) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(PQping(conninfo.c_str()), PQPING_NO_RESPONSE) << "the server still runs on port " << port;
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

}  // namespace
}  // namespace quorix::feed::testing
