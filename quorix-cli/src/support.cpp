#include "support.hpp"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include "quorix/canonical/delegation.hpp"
#include "quorix/identity/time.hpp"

namespace quorix::cli {

namespace id = quorix::identity;

void Output::line(std::string_view text) const {
    if (!json_) {
        std::cout << text << '\n';
    }
}

void Output::object(const Json& value) const {
    if (json_) {
        std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }
}

int Output::failure(const Failure& failure, Json extra) const {
    print_error(failure.message);
    if (json_) {
        extra["error"] = failure.message;
        extra["status"] = failure.status;
        object(extra);
    }
    return failure.status;
}

void print_error(std::string_view message) {
    // One line: embedded line breaks would split the message.
    std::string text(message);
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    std::cerr << "quorix: " << text << '\n';
}

Outcome<std::filesystem::path> resolve_store_path(const std::optional<std::string>& explicit_path) {
    if (explicit_path) {
        if (explicit_path->empty()) {
            return fail(kExitUsage, "--store names no directory");
        }
        return std::filesystem::path(*explicit_path);
    }
    if (const char* env = std::getenv("QUORIX_STORE"); env != nullptr && *env != '\0') {
        return std::filesystem::path(env);
    }
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "quorix";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".local" / "share" / "quorix";
    }
    return fail(kExitStore, "no store directory: give --store or set QUORIX_STORE, XDG_DATA_HOME or HOME");
}

Outcome<id::IdentityStore> open_store(const std::optional<std::string>& explicit_path) {
    auto path = resolve_store_path(explicit_path);
    if (!path) {
        return std::unexpected(path.error());
    }
    auto store = id::IdentityStore::open(*path);
    if (!store) {
        return fail(kExitStore, "cannot open store " + path->string() + ": " + describe(store.error()));
    }
    return std::move(*store);
}

Outcome<id::Identity> load_identity(const id::IdentityStore& store, std::string_view name) {
    auto who = store.load_by_name(name);
    if (!who) {
        return fail(kExitStore, describe(who.error()));
    }
    return std::move(*who);
}

Outcome<StoreWithIdentity> open_with_identity(const std::optional<std::string>& explicit_path, std::string_view name) {
    auto store = open_store(explicit_path);
    if (!store) {
        return std::unexpected(store.error());
    }
    auto who = load_identity(*store, name);
    if (!who) {
        return std::unexpected(who.error());
    }
    return StoreWithIdentity{std::move(*store), std::move(*who)};
}

Outcome<std::string> read_input(const std::string& path) {
    if (path == "-") {
        std::ostringstream buffer;
        buffer << std::cin.rdbuf();
        if (std::cin.bad()) {
            return fail(kExitStore, "cannot read standard input");
        }
        return buffer.str();
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return fail(kExitStore, "cannot read " + path + ": Is a directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(kExitStore, "cannot read " + path + ": " + std::strerror(errno));
    }
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return fail(kExitStore, "cannot read " + path);
    }
    return content;
}

Password::Password(Password&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Password& Password::operator=(Password&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

Password::~Password() { wipe(); }

void Password::wipe() noexcept {
    if (!text_.empty()) {
        OPENSSL_cleanse(text_.data(), text_.size());
    }
    text_.clear();
}

Outcome<Password> read_password_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(kExitStore, "cannot read password file " + path + ": " + std::strerror(errno));
    }
    std::string text;
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in) {
        return fail(kExitStore, "cannot read password file " + path);
    }
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const bool complete = in.gcount() == static_cast<std::streamsize>(text.size());
    Password password(std::move(text));
    if (!complete) {
        return fail(kExitStore, "cannot read password file " + path);
    }
    std::string_view view = password.view();
    if (!view.empty() && view.back() == '\n') {
        view.remove_suffix(1);
    }
    if (view.empty()) {
        return fail(kExitUsage, "password file " + path + " is empty");
    }
    // Copy the kept part into its own buffer; the original is wiped when
    // `password` goes out of scope.
    return Password(std::string(view));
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
    std::string text;
    char c = 0;
    bool ok = false;
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            if (c == '\n') {
                ok = true;
                break;
            }
            text.push_back(c);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n == 0 && !text.empty();
        break;
    }
    c = 0;
    if (have_termios) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    Password password(std::move(text));
    if (!ok) {
        return std::nullopt;
    }
    return password;
}

Outcome<id::KeyPair> load_key_pair(const id::IdentityStore& store, const id::Identity& who,
                                   const std::optional<std::string>& password_file) {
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
            return fail(kExitStore, "Password required for encrypted key");
        }
        secret = store.load_secret_key(who, password->view());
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

std::expected<std::chrono::seconds, std::string> parse_duration(std::string_view text) {
    if (text.size() < 2) {
        return std::unexpected("invalid duration '" + std::string(text) + "' (expected e.g. 30m, 12h, 7d, 3600s)");
    }
    const char unit = text.back();
    std::int64_t factor = 0;
    switch (unit) {
        case 's': factor = 1; break;
        case 'm': factor = 60; break;
        case 'h': factor = 3600; break;
        case 'd': factor = 86400; break;
        default:
            return std::unexpected("invalid duration '" + std::string(text) + "' (expected e.g. 30m, 12h, 7d, 3600s)");
    }
    const std::string_view digits = text.substr(0, text.size() - 1);
    std::int64_t count = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-' ||
        digits.front() == '+') {
        return std::unexpected("invalid duration '" + std::string(text) + "' (expected e.g. 30m, 12h, 7d, 3600s)");
    }
    if (count <= 0) {
        return std::unexpected("duration '" + std::string(text) + "' is not positive");
    }
    // No longer than the ten thousand years that RFC 3339 text spans (the
    // expiry itself is checked against that range where it is computed).
    constexpr std::int64_t kMaxSeconds = 10'000LL * 366 * 86400;
    if (count > kMaxSeconds / factor) {
        return std::unexpected("duration '" + std::string(text) + "' is too long");
    }
    return std::chrono::seconds(count * factor);
}

bool valid_stored_id(std::string_view id) {
    return !id.empty() && id.front() != '.' && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::string describe(const id::IdentityError& error) { return error.message(); }

std::string describe(const canonical::CanonicalError& error) {
    using Kind = canonical::CanonicalError::Kind;
    switch (error.kind()) {
        case Kind::HashMismatch:
            return "content hash mismatch (stored " + error.expected() + ", computed " + error.actual() + ")";
        case Kind::Identity:
            return error.identity_error() != nullptr ? error.identity_error()->message() : error.to_string();
        case Kind::Admission:
            return error.admission_error() != nullptr ? "not admitted: " + error.admission_error()->to_string()
                                                      : error.to_string();
        default:
            return error.text().empty() ? error.to_string() : error.text();
    }
}

std::string identity_type_text(id::IdentityType type) {
    switch (type) {
        case id::IdentityType::User: return "user";
        case id::IdentityType::Agent: return "agent";
        case id::IdentityType::Delegated: return "delegated";
    }
    return "user";
}

Json identity_json(const id::Identity& who) {
    Json out = Json::object();
    out["name"] = who.name;
    out["did"] = who.id.to_did();
    out["id"] = who.id.to_base32();
    out["public_key"] = who.public_key.to_did_key();
    out["identity_type"] = identity_type_text(who.identity_type);
    out["usage"] = who.usage.to_string();
    out["email"] = who.email ? Json(*who.email) : Json(nullptr);
    out["delegated_by"] = who.delegated_by ? Json(who.delegated_by->to_did()) : Json(nullptr);
    out["created_at"] = id::format_rfc3339_fraction(who.metadata.created_at);
    return out;
}

Json scope_json(const id::DelegationScope& scope) { return scope.to_json(); }

namespace {

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += ", ";
        }
        out += item;
    }
    return out;
}

}  // namespace

std::string scope_text(const id::DelegationScope& scope) {
    std::vector<std::string> permissions;
    for (auto p : scope.permissions) {
        permissions.emplace_back(id::to_string(p));
    }
    std::string out = "permissions [" + join(permissions) + "]";
    out += "; servers " + (scope.servers.empty() ? std::string("any") : "[" + join(scope.servers) + "]");
    out += "; projects " + (scope.projects.empty() ? std::string("any") : "[" + join(scope.projects) + "]");
    out += "; views " + (scope.views.empty() ? std::string("any") : "[" + join(scope.views) + "]");
    return out;
}

Json delegation_json(const id::Delegation& delegation) {
    Json out = Json::object();
    out["id"] = delegation.id.to_urn();
    out["delegator"] = delegation.delegator;
    out["delegator_name"] = delegation.delegator_name;
    out["delegator_key"] = delegation.delegator_key;
    out["delegate"] = delegation.delegate;
    out["delegate_name"] = delegation.delegate_name;
    out["delegate_key"] = delegation.delegate_key;
    out["software_agent"] = delegation.software_agent ? Json(*delegation.software_agent) : Json(nullptr);
    out["scope"] = scope_json(delegation.scope);
    out["issued"] = id::format_rfc3339_fraction(delegation.issued);
    out["expires"] = delegation.expires ? Json(id::format_rfc3339_fraction(*delegation.expires)) : Json(nullptr);
    out["expired"] = delegation.is_expired();
    return out;
}

std::string expiry_text(const id::Delegation& delegation) {
    return delegation.expires ? id::format_rfc3339_fraction(*delegation.expires) : std::string("never");
}

}  // namespace quorix::cli
