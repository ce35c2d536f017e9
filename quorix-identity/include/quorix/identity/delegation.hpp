#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/identity/identity.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/time.hpp"

namespace quorix::identity {

enum class DelegationPermission : std::uint8_t {
    Read = 0,
    Record = 1,
    Push = 2,
    Pull = 3,
    ManageViews = 4,
    ManageTags = 5,
    Admin = 6,
    Full = 7,
};

inline constexpr std::array<DelegationPermission, 8> kAllPermissions{
    DelegationPermission::Read,  DelegationPermission::Record,      DelegationPermission::Push,
    DelegationPermission::Pull,  DelegationPermission::ManageViews, DelegationPermission::ManageTags,
    DelegationPermission::Admin, DelegationPermission::Full};

// JSON name: "read", "record", "push", "pull", "manage_views", "manage_tags",
// "admin", "full".
const char* to_string(DelegationPermission permission) noexcept;
std::optional<DelegationPermission> permission_from_string(std::string_view name) noexcept;

// Whether holding `held` grants `requested`: Full grants everything; Admin
// grants Read, ManageViews, ManageTags and Admin; anything else only itself.
bool implies(DelegationPermission held, DelegationPermission requested) noexcept;

class DelegationScopeBuilder;

// What a delegation allows. Empty servers, projects or views mean "any".
struct DelegationScope {
    std::vector<DelegationPermission> permissions;
    std::vector<std::string> servers;
    std::vector<std::string> workspaces;
    std::vector<std::string> projects;  // glob patterns
    std::vector<std::string> views;     // glob patterns
    std::optional<std::uint64_t> max_changes;
    std::optional<std::string> description;

    // permissions [Read], everything else empty.
    static DelegationScope default_scope();
    // permissions [Full], everything else empty.
    static DelegationScope full();
    static DelegationScopeBuilder builder();

    bool has_permission(DelegationPermission permission) const noexcept;
    bool allows_server(std::string_view url) const;
    bool allows_project(std::string_view name) const;
    bool allows_view(std::string_view name) const;

    // JSON object form (members sorted by key, as every JSON object here).
    Json to_json() const;
    // Compact text in field order: permissions, servers, workspaces,
    // projects, views, max_changes, description.
    std::string to_json_text() const;
    // Reads the JSON form: "permissions" required; aliases
    // "repository_patterns" (projects), "stack_patterns" and "view_patterns"
    // (views); unknown members ignored. The error is InvalidScope, whose
    // text describes the fault.
    static IdentityResult<DelegationScope> from_json(const Json& value);

    friend bool operator==(const DelegationScope&, const DelegationScope&) = default;
};

class DelegationScopeBuilder {
public:
    DelegationScopeBuilder() = default;
    DelegationScopeBuilder&& permission(DelegationPermission p) &&;  // no duplicates
    DelegationScopeBuilder&& server(std::string url) &&;
    DelegationScopeBuilder&& project(std::string pattern) &&;
    DelegationScopeBuilder&& view(std::string pattern) &&;
    DelegationScopeBuilder&& workspace(std::string name) &&;
    DelegationScopeBuilder&& max_changes(std::uint64_t n) &&;
    DelegationScopeBuilder&& description(std::string text) &&;
    // Falls back to [Read] when no permission was added.
    DelegationScope build() &&;

private:
    DelegationScope scope_;
};

// Trim Unicode white space once, drop every trailing "/", full Unicode
// lower-case. Bytes that are not well-formed UTF-8 are neither trimmed nor
// mapped: they stay as they are, so distinct ones never compare equal.
std::string normalize_server_url(std::string_view url);
// Anchored glob over code points: "*" any run (crossing "/"), "?" one code
// point, everything else literal. Time grows with the product of the lengths.
bool matches_pattern(std::string_view pattern, std::string_view value);
bool matches_any(const std::vector<std::string>& patterns, std::string_view value);

// Checks a project or view name asked about (the value given to
// allows_project or allows_view, not a pattern). A server may resolve the
// name as a path, where "acme/../evil", which "acme/*" matches, lands in
// "evil"; so a name that could leave its place when read as a path is
// refused as a question, whatever the patterns say. InvalidName, saying
// what is wrong, for text that is not well-formed UTF-8, a control character
// (C0, DEL, C1), a "." or ".." segment (segments end at "/" and "\"), or a
// percent-encoded ".", "/" or "\" ("%2e", "%2f", "%5c" in any letter case).
IdentityResult<void> check_asked_name(std::string_view name);

// The identifier of a delegation: BLAKE3 over "quorix:delegation:v1", the two
// identity identifiers and the issue second (floored, little-endian i64).
class DelegationId {
public:
    static constexpr std::size_t kLength = 32;

    explicit DelegationId(const std::array<std::uint8_t, kLength>& bytes) : bytes_(bytes) {}
    static DelegationId from_delegation_data(const IdentityId& delegator, const IdentityId& delegate,
                                             UtcInstant issued);
    // Accepts the bare base32 text and the URN text; nothing on any fault.
    static std::optional<DelegationId> from_base32(std::string_view text);

    const std::array<std::uint8_t, kLength>& as_bytes() const noexcept { return bytes_; }
    std::string to_base32() const;  // 52 characters
    std::string to_urn() const;     // "urn:quorix:delegation:" + base32

    friend bool operator==(const DelegationId&, const DelegationId&) = default;

private:
    std::array<std::uint8_t, kLength> bytes_{};
};

// How long a grant is valid when its issuer names neither an expiry nor
// "never": every front-end issues with this default.
inline constexpr std::chrono::hours kDefaultGrantValidity{24};

struct Delegation {
    DelegationId id;
    std::string delegator;  // "did:quorix:..."
    std::string delegator_name;
    std::string delegator_key;  // did:key text
    std::string delegate;       // "did:quorix:..."
    std::string delegate_key;   // did:key text
    std::string delegate_name;
    std::optional<std::string> software_agent;
    DelegationScope scope;
    UtcInstant issued;
    std::optional<UtcInstant> expires;

    // Issued now, no expiry, no software agent; id derived from the two
    // identities and the issue instant.
    static Delegation create(const Identity& delegator, const Identity& delegate, DelegationScope scope);

    // An expiry strictly before the current instant.
    bool is_expired() const;
    bool is_expired_at(UtcInstant now) const noexcept;
    bool id_matches(const IdentityId& delegator_id, const IdentityId& delegate_id) const;

    friend bool operator==(const Delegation&, const Delegation&) = default;
};

}  // namespace quorix::identity
