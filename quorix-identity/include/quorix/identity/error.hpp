#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quorix/config/error.hpp"

namespace quorix::identity {

// The one error type of the identity library. Every variant displays a fixed
// phrase, often followed by a detail ("Identity not found: issuer").
class IdentityError {
public:
    enum class Kind {
        KeyGeneration,
        InvalidKey,
        NotFound,
        AlreadyExists,
        DelegationNotFound,
        InvalidSignature,
        SigningError,
        Config,
        Serialization,
        Io,
        VerificationFailed,
        InvalidBase32,
        PasswordRequired,
        InvalidPassword,
        InvalidName,
        ConfusableName,
        InvalidTime,
        InvalidScope,
        NoSecretKey,
    };

    static IdentityError key_generation(std::string text) { return {Kind::KeyGeneration, std::move(text)}; }
    static IdentityError invalid_key(std::string text) { return {Kind::InvalidKey, std::move(text)}; }
    static IdentityError not_found(std::string name) { return {Kind::NotFound, std::move(name)}; }
    // An identity name the store does not hold, with the stored names most
    // like it (see SimilarNames), which the message offers: "Identity not
    // found: bobb; did you mean 'bob'?".
    static IdentityError not_found(std::string name, std::vector<std::string> similar) {
        IdentityError e{Kind::NotFound, std::move(name)};
        e.similar_ = std::move(similar);
        return e;
    }
    static IdentityError already_exists(std::string name) { return {Kind::AlreadyExists, std::move(name)}; }
    static IdentityError delegation_not_found(std::string id) { return {Kind::DelegationNotFound, std::move(id)}; }
    static IdentityError invalid_signature() { return {Kind::InvalidSignature, {}}; }
    static IdentityError signing_error(std::string text) { return {Kind::SigningError, std::move(text)}; }
    static IdentityError config(config::ConfigError error);
    static IdentityError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
    // Keeps the operating-system error; the message is "IO error: " + its own
    // message, followed by ": " + the file when one is named (for a file
    // that is not trusted, "IO error: FILE is writable by group or others"
    // or "... is owned by another user ...", with the way to trust it).
    static IdentityError io(std::error_code error);
    static IdentityError io(std::error_code error, std::string file);
    static IdentityError verification_failed(std::string text) { return {Kind::VerificationFailed, std::move(text)}; }
    static IdentityError invalid_base32() { return {Kind::InvalidBase32, {}}; }
    static IdentityError password_required() { return {Kind::PasswordRequired, {}}; }
    static IdentityError invalid_password() { return {Kind::InvalidPassword, {}}; }
    // A name refused for its text; the text says which rule it breaks.
    static IdentityError invalid_name(std::string text) { return {Kind::InvalidName, std::move(text)}; }
    // A new identity name that looks like a stored identity's; the text
    // names both ("'a1ice' can be confused with the identity 'alice'").
    static IdentityError confusable_name(std::string text) { return {Kind::ConfusableName, std::move(text)}; }
    // A time text that is not an RFC 3339 date-time; the text is the fault
    // ("missing time zone offset").
    static IdentityError invalid_time(std::string text) { return {Kind::InvalidTime, std::move(text)}; }
    // A delegation scope's JSON form that does not read back; the text is the
    // fault ("scope must be a JSON object").
    static IdentityError invalid_scope(std::string text) { return {Kind::InvalidScope, std::move(text)}; }
    // The identity (its name the text) is stored as a public record only,
    // without a secret key in this store: nothing can be signed for it here.
    static IdentityError no_secret_key(std::string name) { return {Kind::NoSecretKey, std::move(name)}; }

    Kind kind() const noexcept { return kind_; }
    bool is(Kind k) const noexcept { return kind_ == k; }

    // The carried text: the text of text variants, the name of NotFound,
    // AlreadyExists and NoSecretKey, the id of DelegationNotFound, the file
    // named by Io (if any); empty otherwise.
    const std::string& text() const noexcept { return text_; }
    // NotFound: the stored names most like the one not found, nearest first.
    const std::vector<std::string>& similar() const noexcept { return similar_; }
    // The operating-system error of Io (a default error_code otherwise).
    const std::error_code& io_error() const noexcept { return io_; }
    // The configuration error of Config.
    const std::optional<config::ConfigError>& config_error() const noexcept { return config_; }

    // The display text, for example "Invalid key format: Expected 32 bytes, got 0".
    std::string message() const;

    friend bool operator==(const IdentityError& a, const IdentityError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.io_ == b.io_ && a.config_ == b.config_ &&
               a.similar_ == b.similar_;
    }

private:
    IdentityError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::error_code io_;
    std::optional<config::ConfigError> config_;
    std::vector<std::string> similar_;
};

// Why the store refused a file that the operating system would have let it
// use. Carried by Io errors, in store_file_category().
enum class StoreFileFault {
    NotRegularFile = 1,  // a directory, FIFO, device or socket
    TooLarge,            // larger than the store's bound for that kind of file
    NotUtf8,             // a text record that is not UTF-8
    LockHeld,            // the store's lock stayed held by another process
    WritableByOthers,    // group- or other-writable: others could have changed it
    ForeignOwner,        // owned by a user other than the store's owner and root
    NotAStore,           // a directory that holds no "config.toml": no store
};
const std::error_category& store_file_category() noexcept;
std::error_code make_error_code(StoreFileFault fault) noexcept;

// The variant name of a kind, e.g. "InvalidKey".
const char* kind_name(IdentityError::Kind kind) noexcept;

template <class T>
using IdentityResult = std::expected<T, IdentityError>;
// The earlier name of IdentityResult.
template <class T>
using Result [[deprecated("use IdentityResult")]] = IdentityResult<T>;

}  // namespace quorix::identity
