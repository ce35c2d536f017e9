#pragma once

// Passwords of secret keys: where they come from (a password file or a
// terminal prompt), how long they live, and loading a key with them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "output.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::cli {

// A password held in memory only as long as needed and wiped afterwards.
// The text lives on the heap in a buffer of its own size and moves only as a
// pointer, so no copy is left behind in a moved-from object.
class Password {
public:
    Password() = default;
    // Copies the text; wiping the original is the caller's business.
    explicit Password(std::string_view text) : text_(std::make_unique<std::string>(text)) {}
    Password(Password&&) noexcept = default;
    Password& operator=(Password&& other) noexcept;
    ~Password();

    std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
    bool empty() const noexcept { return view().empty(); }

private:
    void wipe() noexcept;
    std::unique_ptr<std::string> text_;
};

// The most a password file may hold.
inline constexpr std::size_t kMaxPasswordFileBytes = 4096;

// The bytes of a password file with one trailing line break (LF or CR LF)
// removed. "-" reads standard input; pipes are read to their end.
Outcome<Password> read_password_file(const std::string& path);
// Whether standard input is a terminal, so that a prompt can be shown.
bool interactive();
// Asks on the terminal with echo off. Nothing when standard input is not a
// terminal, the read fails, or the line is longer than a password file may
// be (kMaxPasswordFileBytes).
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
