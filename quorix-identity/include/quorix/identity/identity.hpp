#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorix/identity/error.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/time.hpp"
#include "quorix/identity/usage.hpp"

namespace quorix::identity {

// The identifier of an identity: BLAKE3 of its 32-byte public key.
class IdentityId {
public:
    static constexpr std::size_t kLength = 32;

    explicit IdentityId(const std::array<std::uint8_t, kLength>& bytes) : bytes_(bytes) {}
    static IdentityId from_public_key(const PublicKey& key);
    // InvalidBase32 on any decoding fault; InvalidKey "Expected 32 bytes, got N".
    static IdentityResult<IdentityId> from_base32(std::string_view text);
    // InvalidKey "not a did:quorix: identifier: <text>" without the prefix,
    // then the errors of from_base32.
    static IdentityResult<IdentityId> from_did(std::string_view text);

    const std::array<std::uint8_t, kLength>& as_bytes() const noexcept { return bytes_; }
    std::string to_base32() const;  // 52 characters
    std::string short_id() const;   // first 8 characters of to_base32
    std::string to_did() const;     // "did:quorix:" + to_base32
    bool matches_public_key(const PublicKey& key) const;

    friend bool operator==(const IdentityId&, const IdentityId&) = default;

private:
    std::array<std::uint8_t, kLength> bytes_{};
};

enum class IdentityType { User, Agent, Delegated };

// "User", "Agent", "Delegated".
const char* to_string(IdentityType type) noexcept;

// The default value is the one create() gives: created now, nothing else set.
struct IdentityMetadata {
    UtcInstant created_at = utc_now();
    std::optional<UtcInstant> modified_at;
    std::optional<UtcInstant> expires_at;
    std::optional<std::string> description;
    std::optional<std::string> url;
    bool is_default = false;

    // Created now, nothing else set; the same as the default value.
    static IdentityMetadata create();

    friend bool operator==(const IdentityMetadata&, const IdentityMetadata&) = default;
};

class IdentityBuilder;

struct Identity {
    IdentityId id;
    std::string name;
    std::optional<std::string> email;
    PublicKey public_key;
    IdentityType identity_type = IdentityType::User;
    IdentityUsage usage;
    IdentityMetadata metadata;
    std::optional<IdentityId> delegated_by;

    // A User identity with the default usage, fresh metadata and the
    // identifier derived from the key.
    static Identity create(std::string name, const PublicKey& key);
    static IdentityBuilder builder(std::string name);

    friend bool operator==(const Identity&, const Identity&) = default;
};

// Each setter consumes the builder and hands it back, so calls chain:
//   Identity::builder("x").identity_type(IdentityType::Agent).build()
// identity_type and delegated_by both set the type: the last call wins.
class IdentityBuilder {
public:
    explicit IdentityBuilder(std::string name) : name_(std::move(name)) {}

    IdentityBuilder&& identity_type(IdentityType type) &&;
    IdentityBuilder&& public_key(PublicKey key) &&;
    IdentityBuilder&& key_pair(KeyPair pair) &&;  // only its public key is kept
    IdentityBuilder&& email(std::string email) &&;
    IdentityBuilder&& description(std::string description) &&;
    IdentityBuilder&& usage(IdentityUsage usage) &&;
    IdentityBuilder&& expires_at(UtcInstant when) &&;
    IdentityBuilder&& delegated_by(IdentityId id) &&;  // also sets Delegated

    // Fallible in form only: no state of the builder leads to an error.
    IdentityResult<Identity> build() &&;

private:
    std::string name_;
    IdentityType type_ = IdentityType::User;
    std::optional<PublicKey> public_key_;
    std::optional<PublicKey> key_pair_public_;
    std::optional<std::string> email_;
    std::optional<std::string> description_;
    IdentityUsage usage_;
    std::optional<UtcInstant> expires_at_;
    std::optional<IdentityId> delegated_by_;
};

}  // namespace quorix::identity
