#pragma once

// Verifying a signed request together with the grant it carries: one call
// that answers whether the request is the delegate's own, fresh and
// unaltered, and whether the grant covers it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorix/identity/delegation.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"
#include "quorix/request/grant_field.hpp"
#include "quorix/request/message.hpp"
#include "quorix/request/replay_cache.hpp"
#include "quorix/request/signing.hpp"

namespace quorix::request {

inline constexpr std::chrono::seconds kDefaultClockSkew{30};

// Whether a verified grant has been revoked. refusal() gives the reason to
// refuse it, or nothing when it is known not to be revoked; doubt must read
// as revoked. A revocation feed with its own freshness plugs in here.
class RevocationCheck {
public:
    virtual ~RevocationCheck() = default;
    virtual std::optional<std::string> refusal(const VerifiedGrant& grant, identity::UtcInstant now) const = 0;
};

// The revocations a store holds: a grant is refused when
// canonical::presented_revocation finds it revoked (a marker under its
// identifier, or a revocation kept for it, verified or in doubt), or when
// the store cannot tell. Reads a file or two; lists no directory.
class StoreRevocations final : public RevocationCheck {
public:
    explicit StoreRevocations(const identity::IdentityStore& store) : store_(store) {}
    std::optional<std::string> refusal(const VerifiedGrant& grant, identity::UtcInstant now) const override;

private:
    const identity::IdentityStore& store_;
};

// What the server asks.
struct VerifyPolicy {
    // Issuers whose grants are accepted; a grant from anyone else is refused.
    std::vector<identity::PublicKey> trusted_issuers;
    identity::DelegationPermission permission = identity::DelegationPermission::Read;
    std::optional<std::string> project;  // checked with check_asked_name, then allows_project
    std::optional<std::string> view;     // likewise, allows_view
    // Covered components required beyond "@method", "@target-uri", the
    // grant field and, for a request with a body, "content-digest".
    std::vector<std::string> required_components;
    std::chrono::seconds clock_skew = kDefaultClockSkew;
    const RevocationCheck* revocations = nullptr;  // none: revocation is not checked
};

// The answer: 200 allowed, 401 for a missing or bad proof (signature,
// freshness, replay, or a grant that does not verify, is not trusted, has
// expired or is revoked), 403 for a valid grant that does not cover the
// request (permission, server, project, view). `reason` is one sentence;
// any text from the request in it is escaped (see quoted_text()).
struct Verdict {
    int status = 401;
    std::string reason;
    std::shared_ptr<const VerifiedGrant> grant;  // set once the grant verified

    bool allowed() const noexcept { return status == 200; }
};

// Verifies requests; shared by threads when its replay guard and cache are.
class RequestVerifier {
public:
    // `replay` remembers the nonces; `cache`, when given, the verified
    // certificates. Both are borrowed and must outlive the verifier.
    explicit RequestVerifier(ReplayGuard& replay, CertificateCache* cache = nullptr) : replay_(replay), cache_(cache) {}

    // `request.target_uri` is the URI as the server itself names it (its
    // public origin and the request's path and query), never one built from
    // Host or Forwarded fields: its origin is what the grant's servers are
    // compared with.
    Verdict verify(const HttpRequest& request, const VerifyPolicy& policy,
                   identity::UtcInstant now = identity::utc_now()) const;

private:
    ReplayGuard& replay_;
    CertificateCache* cache_;
};

}  // namespace quorix::request
