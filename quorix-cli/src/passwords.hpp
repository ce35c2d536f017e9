#pragma once

// Passwords of secret keys: where they come from (a password file or a
// terminal prompt), how long they live, and loading a key with them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "output.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::cli {

// A password held in memory only as long as needed and wiped afterwards.
class Password {
public:
    Password() = default;
    explicit Password(std::string text) : text_(std::move(text)) {}
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    Password(Password&& other) noexcept;
    Password& operator=(Password&& other) noexcept;
    ~Password();

    std::string_view view() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

private:
    void wipe() noexcept;
    std::string text_;
};

// The most a password file may hold.
inline constexpr std::size_t kMaxPasswordFileBytes = 4096;

// The bytes of a password file with one trailing line break (LF or CR LF)
// removed. "-" reads standard input; pipes are read to their end.
Outcome<Password> read_password_file(const std::string& path);
// Whether standard input is a terminal, so that a prompt can be shown.
bool interactive();
// Asks on the terminal with echo off. Nothing when standard input is not a
// terminal or the read fails.
std::optional<Password> prompt_password(std::string_view prompt);

// Marks the process not dumpable (no core dump, no ptrace attach by
// processes of the same user), before any secret key is held.
void mark_not_dumpable();

// Marks the process not dumpable, then loads the identity's secret key. An unprotected key needs no password. A
// protected one takes the password from the file when given, else from a
// terminal prompt; without either it fails with "Password required for
// encrypted key".
Outcome<identity::KeyPair> load_key_pair(const identity::IdentityStore& store, const identity::Identity& who,
                                         const std::optional<std::string>& password_file);

}  // namespace quorix::cli
