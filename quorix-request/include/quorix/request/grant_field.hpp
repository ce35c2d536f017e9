#pragma once

// The field that carries a grant with each request: the certificate's
// storage text in base64url without padding (RFC 4648 section 5), so that
// a server needs nothing but the request and its list of trusted issuers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <deque>

#include "quorix/identity/delegation.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/request/error.hpp"

namespace quorix::request {

inline constexpr std::string_view kGrantField = "Quorix-Grant";
// The field's name as a covered component.
inline constexpr std::string_view kGrantComponent = "quorix-grant";

// base64url without padding.
std::string base64url_encode(std::string_view bytes);
// Strict: the base64url alphabet only, no padding, no bits left over.
RequestResult<std::string> base64url_decode(std::string_view text);

// A certificate read from a grant field: admitted and verified
// self-contained, so intact, consistent and signed by the delegator key it
// names. Nothing here says that its delegator is trusted, that it has not
// expired or is not revoked.
struct GrantCertificate {
    identity::Delegation delegation;
    std::array<std::uint8_t, 32> delegator_key{};  // the bytes of delegation.delegator_key
    std::string stored_id;                         // the identifier's base32 text
};

// The grant field's value decoded, admitted and verified self-contained;
// the error names the step that failed.
RequestResult<GrantCertificate> read_grant_field(std::string_view field_value);

// A grant certificate whose delegate key has verified a request's
// signature: the key is a curve point already, so the next request of the
// same grant costs one signature check.
struct VerifiedGrant {
    identity::Delegation delegation;
    std::array<std::uint8_t, 32> delegator_key{};
    identity::PublicKey delegate_key;
    std::string stored_id;
};

// Verified grants by a keyed hash of the grant field that carried them
// (SipHash-2-4 with a 128-bit output, its key drawn at random for each
// cache), so that a busy server verifies a certificate once and then only
// the request's signature. Nobody outside the process knows the key, so
// nobody can make a field of theirs hash like another's. Bounded: beyond
// `capacity` entries the oldest is dropped. Shared by threads.
class CertificateCache {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;
    using Key = std::array<std::uint8_t, 16>;

    explicit CertificateCache(std::size_t capacity = kDefaultCapacity);

    Key key_of(std::string_view field_value) const;

    std::shared_ptr<const VerifiedGrant> find(const Key& key) const;
    void insert(const Key& key, std::shared_ptr<const VerifiedGrant> grant);
    std::size_t size() const;

private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    std::size_t capacity_;
    std::array<std::uint8_t, 16> hash_key_{};
    mutable std::mutex mutex_;
    std::unordered_map<Key, std::shared_ptr<const VerifiedGrant>, KeyHash> grants_;
    std::deque<Key> order_;  // oldest first
};

}  // namespace quorix::request
