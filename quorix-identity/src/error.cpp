#include "quorix/identity/error.hpp"

namespace quorix::identity {

IdentityError IdentityError::config(config::ConfigError error) {
    IdentityError e{Kind::Config, {}};
    e.config_ = std::move(error);
    return e;
}

IdentityError IdentityError::io(std::error_code error) {
    IdentityError e{Kind::Io, {}};
    e.io_ = error;
    return e;
}

IdentityError IdentityError::io(std::error_code error, std::string file) {
    IdentityError e{Kind::Io, std::move(file)};
    e.io_ = error;
    return e;
}

namespace {

class StoreFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quorix-store-file"; }
    std::string message(int code) const override {
        switch (static_cast<StoreFileFault>(code)) {
            case StoreFileFault::NotRegularFile: return "not a regular file";
            case StoreFileFault::TooLarge: return "file too large for the store";
            case StoreFileFault::NotUtf8: return "stream did not contain valid UTF-8";
            case StoreFileFault::LockHeld: return "the store's lock is held by another process";
            case StoreFileFault::WritableByOthers: return "writable by group or others";
            case StoreFileFault::ForeignOwner: return "owned by another user than the store's owner";
            case StoreFileFault::NotAStore: return "not a quorix store (no config.toml)";
        }
        return "unknown store file fault";
    }
};

}  // namespace

const std::error_category& store_file_category() noexcept {
    static const StoreFileCategory category;
    return category;
}

std::error_code make_error_code(StoreFileFault fault) noexcept {
    return {static_cast<int>(fault), store_file_category()};
}

std::string IdentityError::message() const {
    switch (kind_) {
        case Kind::KeyGeneration: return "Failed to generate key pair: " + text_;
        case Kind::InvalidKey: return "Invalid key format: " + text_;
        case Kind::NotFound: {
            std::string text = "Identity not found: " + text_;
            for (std::size_t i = 0; i < similar_.size(); ++i) {
                text += (i == 0 ? "; did you mean '" : i + 1 == similar_.size() ? " or '" : ", '") + similar_[i] + "'";
            }
            return similar_.empty() ? text : text + "?";
        }
        case Kind::AlreadyExists: return "Identity already exists: " + text_;
        case Kind::DelegationNotFound: return "Delegation not found: " + text_;
        case Kind::InvalidSignature: return "Signature verification failed";
        case Kind::SigningError: return "Failed to sign data: " + text_;
        case Kind::Config: return "Configuration error: " + (config_ ? config_->message() : std::string());
        case Kind::Serialization: return "Serialization error: " + text_;
        case Kind::Io:
            // A path that is not trusted: say how to trust it.
            if (io_ == make_error_code(StoreFileFault::WritableByOthers) && !text_.empty()) {
                return "IO error: " + text_ + " is writable by group or others (chmod go-w " + text_ +
                       " if you trust it)";
            }
            if (io_ == make_error_code(StoreFileFault::ForeignOwner) && !text_.empty()) {
                return "IO error: " + text_ +
                       " is owned by another user than the store's owner (chown it to "
                       "the store's owner if you trust it)";
            }
            if (io_ == make_error_code(StoreFileFault::NotAStore) && !text_.empty()) {
                return "IO error: " + text_ + " is not a quorix store (it holds no config.toml)";
            }
            return "IO error: " + io_.message() + (text_.empty() ? std::string() : ": " + text_);
        case Kind::VerificationFailed: return "Verification failed: " + text_;
        case Kind::InvalidBase32: return "Invalid base32 encoding";
        case Kind::PasswordRequired: return "Password required for encrypted key";
        case Kind::InvalidPassword: return "Invalid password";
        case Kind::InvalidName: return "Invalid name: " + text_;
        case Kind::ConfusableName: return "Confusable name: " + text_;
        case Kind::InvalidTime: return "Invalid time: " + text_;
        case Kind::InvalidScope: return "Invalid scope: " + text_;
        case Kind::NoSecretKey: return text_ + " has no secret key here (public record only)";
    }
    return {};
}

const char* kind_name(IdentityError::Kind kind) noexcept {
    using K = IdentityError::Kind;
    switch (kind) {
        case K::KeyGeneration: return "KeyGeneration";
        case K::InvalidKey: return "InvalidKey";
        case K::NotFound: return "NotFound";
        case K::AlreadyExists: return "AlreadyExists";
        case K::DelegationNotFound: return "DelegationNotFound";
        case K::InvalidSignature: return "InvalidSignature";
        case K::SigningError: return "SigningError";
        case K::Config: return "Config";
        case K::Serialization: return "Serialization";
        case K::Io: return "Io";
        case K::VerificationFailed: return "VerificationFailed";
        case K::InvalidBase32: return "InvalidBase32";
        case K::PasswordRequired: return "PasswordRequired";
        case K::InvalidPassword: return "InvalidPassword";
        case K::InvalidName: return "InvalidName";
        case K::ConfusableName: return "ConfusableName";
        case K::InvalidTime: return "InvalidTime";
        case K::InvalidScope: return "InvalidScope";
        case K::NoSecretKey: return "NoSecretKey";
    }
    return "?";
}

}  // namespace quorix::identity
