#include "passwords.hpp"

#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "files.hpp"
#include "views.hpp"

namespace quorix::cli {

namespace id = quorix::identity;

Password& Password::operator=(Password&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
    }
    return *this;
}

Password::~Password() { wipe(); }

void Password::wipe() noexcept {
    if (text_ && !text_->empty()) {
        OPENSSL_cleanse(text_->data(), text_->size());
    }
    text_.reset();
}

Outcome<Password> read_password_file(const std::string& path) {
    // A password file is small; a larger one (or /dev/zero) is refused.
    auto read = read_input(path, kMaxPasswordFileBytes);
    if (!read) {
        return fail(read.error().status, "password file: " + read.error().message);
    }
    std::string_view view = *read;
    if (view.ends_with("\r\n")) {
        view.remove_suffix(2);
    } else if (view.ends_with('\n')) {
        view.remove_suffix(1);
    }
    // The kept part gets a buffer of its own; what was read is wiped.
    Password password(view);
    OPENSSL_cleanse(read->data(), read->size());
    if (password.empty()) {
        return fail(kExitUsage, "password file " + path + " is empty");
    }
    return password;
}

void mark_not_dumpable() {
    // A core dump or a ptrace attach by another process of the same user
    // would otherwise expose the key. Nothing to do where this fails.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool interactive() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<Password> prompt_password(std::string_view prompt) {
    if (!interactive()) {
        return std::nullopt;
    }
    std::cerr << prompt << std::flush;
    termios saved{};
    const bool have_termios = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_termios) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // The line is read into one buffer of fixed size, never moved or grown,
    // and wiped once the password has its own copy.
    std::array<char, kMaxPasswordFileBytes> line{};
    std::size_t length = 0;
    char c = 0;
    bool ok = false;
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            if (c == '\n') {
                ok = true;
                break;
            }
            if (length == line.size()) {
                break;
            }
            line[length++] = c;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n == 0 && length != 0;
        break;
    }
    OPENSSL_cleanse(&c, sizeof c);
    if (have_termios) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    std::optional<Password> password;
    if (ok) {
        password.emplace(std::string_view(line.data(), length));
    }
    OPENSSL_cleanse(line.data(), length);
    return password;
}

Outcome<id::KeyPair> load_key_pair(const id::IdentityStore& store, const id::Identity& who,
                                   const std::optional<std::string>& password_file) {
    mark_not_dumpable();
    auto secret = store.load_secret_key(who);
    if (!secret && secret.error().is(id::IdentityError::Kind::PasswordRequired)) {
        std::optional<Password> password;
        if (password_file) {
            auto from_file = read_password_file(*password_file);
            if (!from_file) {
                return std::unexpected(from_file.error());
            }
            password = std::move(*from_file);
        } else {
            password = prompt_password("Password for " + who.name + ": ");
        }
        if (!password) {
            return fail(kExitStore, "Password required for encrypted key: the secret key of " + who.name +
                                        " is protected; give --password-file FILE (- for standard input) or run "
                                        "on a terminal");
        }
        secret = store.load_secret_key(who, password->view());
        if (!secret && secret.error().is(id::IdentityError::Kind::InvalidPassword)) {
            return fail(kExitStore,
                        "wrong password for the secret key of " + who.name + " (or its key file is damaged)");
        }
    }
    if (!secret && secret.error().is(id::IdentityError::Kind::NoSecretKey)) {
        return fail(kExitStore, describe(secret.error()));
    }
    if (!secret) {
        return fail(kExitStore, "cannot load the secret key of " + who.name + ": " + describe(secret.error()));
    }
    id::KeyPair pair(std::move(*secret));
    if (!(pair.public_key() == who.public_key)) {
        return fail(kExitStore, "the secret key stored for " + who.name + " does not belong to its public key");
    }
    return pair;
}

}  // namespace quorix::cli
