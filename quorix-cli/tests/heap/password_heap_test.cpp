// The command's passwords in freed memory: moving a password, reading one
// from a password file and asking for one on a terminal leave no heap block,
// freed or still allocated, that holds it once the password is gone. The
// program replaces the allocator (heap_watch.cpp), so it is built only
// without a sanitizer.

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "heap_watch.hpp"
#include "passwords.hpp"

namespace {

using quorix::cli::Password;
namespace heap = quorix_test::heap;

// Short enough for a string's own small buffer, long enough to be found.
constexpr std::string_view kShort = "tr0ub4dor&3-pw";
// Long enough to make a growing string move several times.
constexpr std::string_view kLong =
    "correct horse battery staple, then a long tail that no small buffer holds: "
    "0123456789abcdefghijklmnopqrstuvwxyz";

// Types `line` into a pseudo-terminal on standard input once the prompt has
// turned echo off (which discards what was typed before).
std::optional<Password> prompt_on_a_terminal(std::string_view line) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return std::nullopt;
    const int saved_stdin = ::dup(STDIN_FILENO);
    ::dup2(slave, STDIN_FILENO);
    std::thread typist([&] {
        termios now{};
        for (int i = 0; i < 10'000; ++i) {
            if (::tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        (void)!::write(master, line.data(), line.size());
        (void)!::write(master, "\n", 1);
    });
    auto password = quorix::cli::prompt_password("password: ");
    typist.join();
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    ::close(slave);
    ::close(master);
    return password;
}

struct Case {
    const char* name;
    std::string_view password;
    // Makes a password in its own way, drops it, and gives what it saw.
    std::function<std::string()> run;
};

TEST(PasswordHeap, NoCopyOutlivesThePassword) {
    ASSERT_TRUE(heap::in_use());
    char file_pattern[] = "/tmp/quorix-password-XXXXXX";
    const int fd = ::mkstemp(file_pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string file = file_pattern;
    auto write_file = [&](std::string_view text) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text << '\n';
    };

    const std::vector<Case> cases = {
        {"a short password, moved", kShort,
         [] {
             auto first = std::make_unique<Password>(std::string(kShort));
             Password second(std::move(*first));
             first.reset();
             Password third;
             third = std::move(second);
             return std::string(third.view() == kShort ? "" : "moved password changed");
         }},
        {"a long password, moved", kLong,
         [] {
             auto first = std::make_unique<Password>(kLong);
             Password second(std::move(*first));
             first.reset();
             return std::string(second.view() == kLong ? "" : "moved password changed");
         }},
        {"a short password file", kShort,
         [&] {
             auto read = quorix::cli::read_password_file(file);
             if (!read) return read.error().message;
             return std::string(read->view() == kShort ? "" : "read another password");
         }},
        {"a long password file", kLong,
         [&] {
             auto read = quorix::cli::read_password_file(file);
             if (!read) return read.error().message;
             return std::string(read->view() == kLong ? "" : "read another password");
         }},
        {"a short password typed", kShort,
         [] {
             auto typed = prompt_on_a_terminal(kShort);
             if (!typed) return std::string("no password from the terminal");
             return std::string(typed->view() == kShort ? "" : "typed another password");
         }},
        {"a long password typed", kLong,
         [] {
             auto typed = prompt_on_a_terminal(kLong);
             if (!typed) return std::string("no password from the terminal");
             return std::string(typed->view() == kLong ? "" : "typed another password");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.password);
        // Any block that holds bytes 1 to 12 holds (part of) the password:
        // a string that grew leaves its earlier, shorter buffers, and a
        // moved-from string keeps all but its first byte.
        heap::watch({c.password.substr(1, 12)});
        const std::string fault = c.run();
        const std::size_t freed = heap::freed_hits();
        const std::size_t live = heap::live_hits();
        heap::stop();
        EXPECT_EQ(fault, "");
        EXPECT_EQ(freed, 0u) << "freed heap blocks held the password";
        EXPECT_EQ(live, 0u) << "live heap blocks hold the password";
    }
    ::unlink(file.c_str());
}

}  // namespace
