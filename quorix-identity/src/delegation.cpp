#include "quorix/identity/delegation.hpp"

#include "quorix/identity/detail/blake3.hpp"
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "quorix/identity/codec.hpp"
#include "quorix/identity/usage.hpp"

namespace quorix::identity {

// ---------------------------------------------------------------------------
// Permissions

namespace {

constexpr std::array<const char*, 8> kPermissionNames{"read",         "record",      "push",  "pull",
                                                      "manage_views", "manage_tags", "admin", "full"};

}  // namespace

const char* to_string(DelegationPermission permission) noexcept {
    const auto index = static_cast<std::size_t>(permission);
    return index < kPermissionNames.size() ? kPermissionNames[index] : "unknown";
}

std::optional<DelegationPermission> permission_from_string(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kPermissionNames.size(); ++i) {
        if (name == kPermissionNames[i]) return kAllPermissions[i];
    }
    return std::nullopt;
}

bool implies(DelegationPermission held, DelegationPermission requested) noexcept {
    using P = DelegationPermission;
    switch (held) {
        case P::Full: return true;
        case P::Admin:
            return requested == P::Read || requested == P::ManageViews || requested == P::ManageTags ||
                   requested == P::Admin;
        default: return held == requested;
    }
}

// ---------------------------------------------------------------------------
// Scope and builder

DelegationScope DelegationScope::default_scope() {
    DelegationScope scope;
    scope.permissions = {DelegationPermission::Read};
    return scope;
}

DelegationScope DelegationScope::full() {
    DelegationScope scope;
    scope.permissions = {DelegationPermission::Full};
    return scope;
}

DelegationScopeBuilder DelegationScope::builder() { return DelegationScopeBuilder(); }

bool DelegationScope::has_permission(DelegationPermission permission) const noexcept {
    return std::any_of(permissions.begin(), permissions.end(),
                       [permission](DelegationPermission held) { return implies(held, permission); });
}

bool DelegationScope::allows_server(std::string_view url) const {
    if (servers.empty()) return true;
    const std::string wanted = normalize_server_url(url);
    return std::any_of(servers.begin(), servers.end(),
                       [&wanted](const std::string& entry) { return normalize_server_url(entry) == wanted; });
}

bool DelegationScope::allows_project(std::string_view name) const { return matches_any(projects, name); }

bool DelegationScope::allows_view(std::string_view name) const { return matches_any(views, name); }

DelegationScopeBuilder&& DelegationScopeBuilder::permission(DelegationPermission p) && {
    if (std::find(scope_.permissions.begin(), scope_.permissions.end(), p) == scope_.permissions.end()) {
        scope_.permissions.push_back(p);
    }
    return std::move(*this);
}

DelegationScopeBuilder&& DelegationScopeBuilder::server(std::string url) && {
    scope_.servers.push_back(std::move(url));
    return std::move(*this);
}

DelegationScopeBuilder&& DelegationScopeBuilder::project(std::string pattern) && {
    scope_.projects.push_back(std::move(pattern));
    return std::move(*this);
}

DelegationScopeBuilder&& DelegationScopeBuilder::view(std::string pattern) && {
    scope_.views.push_back(std::move(pattern));
    return std::move(*this);
}

DelegationScopeBuilder&& DelegationScopeBuilder::workspace(std::string name) && {
    scope_.workspaces.push_back(std::move(name));
    return std::move(*this);
}

DelegationScopeBuilder&& DelegationScopeBuilder::max_changes(std::uint64_t n) && {
    scope_.max_changes = n;
    return std::move(*this);
}

DelegationScopeBuilder&& DelegationScopeBuilder::description(std::string text) && {
    scope_.description = std::move(text);
    return std::move(*this);
}

DelegationScope DelegationScopeBuilder::build() && {
    DelegationScope scope = std::move(scope_);
    if (scope.permissions.empty()) scope.permissions.push_back(DelegationPermission::Read);
    return scope;
}

// ---------------------------------------------------------------------------
// Server URLs and glob patterns

namespace {

// Reads one unit of text at `i` and advances past it: a code point
// (non-negative), or, for a byte that is not part of well-formed UTF-8, that
// byte on its own as a negative value, so that it never equals a code point
// but still counts as one unit.
std::int32_t next_unit(std::string_view text, std::size_t& i) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    const auto start = static_cast<std::int64_t>(i);
    std::int64_t next = start;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0) {
        i = static_cast<std::size_t>(start) + 1;
        return -1 - static_cast<std::int32_t>(s[start]);
    }
    i = static_cast<std::size_t>(next);
    return c;
}

bool is_white_space(std::int32_t unit) { return unit >= 0 && u_isUWhiteSpace(unit); }

std::vector<std::int32_t> decode_units(std::string_view text) {
    std::vector<std::int32_t> units;
    units.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) units.push_back(next_unit(text, i));
    return units;
}

// Full Unicode lower case of every well-formed stretch of the text; a byte
// that is not part of well-formed UTF-8 is kept as it is, so two texts that
// differ only in such bytes stay different.
std::string lower_keeping_ill_formed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        if (next_unit(text, i) >= 0) continue;
        out += unicode_lower(text.substr(run, start - run));
        out += text[start];
        run = i;
    }
    out += unicode_lower(text.substr(run));
    return out;
}

}  // namespace

std::string normalize_server_url(std::string_view url) {
    // White space at both ends, once.
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen_text = false;
    std::size_t i = 0;
    while (i < url.size()) {
        const std::size_t start = i;
        const std::int32_t unit = next_unit(url, i);
        if (is_white_space(unit)) continue;
        if (!seen_text) {
            begin = start;
            seen_text = true;
        }
        end = i;
    }
    // Then every trailing slash; white space is not trimmed again.
    while (end > begin && url[end - 1] == '/') --end;
    return lower_keeping_ill_formed(url.substr(begin, end - begin));
}

bool matches_pattern(std::string_view pattern, std::string_view value) {
    const std::vector<std::int32_t> p = decode_units(pattern);
    const std::vector<std::int32_t> v = decode_units(value);
    constexpr std::int32_t kStar = '*';
    constexpr std::int32_t kAny = '?';

    // Two pointers; on a mismatch, go back to the last "*" and let it absorb
    // one more unit. Only the last "*" matters: whatever an earlier one could
    // absorb, the later one can absorb as well.
    std::size_t pi = 0;
    std::size_t vi = 0;
    std::size_t star = p.size();  // none yet
    std::size_t star_vi = 0;
    while (vi < v.size()) {
        if (pi < p.size() && p[pi] == kStar) {
            star = pi++;
            star_vi = vi;
        } else if (pi < p.size() && (p[pi] == kAny || p[pi] == v[vi])) {
            ++pi;
            ++vi;
        } else if (star != p.size()) {
            pi = star + 1;
            vi = ++star_vi;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == kStar) ++pi;
    return pi == p.size();
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view value) {
    if (patterns.empty()) return true;
    return std::any_of(patterns.begin(), patterns.end(),
                       [value](const std::string& pattern) { return matches_pattern(pattern, value); });
}

namespace {

// Whether text begins with a percent-encoded ".", "/" or "\".
bool starts_with_encoded_dot_or_separator(std::string_view text) {
    if (text.size() < 3 || text[0] != '%') return false;
    const char high = text[1];
    const char low = static_cast<char>(text[2] | 0x20);  // ASCII lower case
    return (high == '2' && (low == 'e' || low == 'f')) || (high == '5' && low == 'c');
}

IdentityError asked_name_error(const char* what) {
    return IdentityError::invalid_name(std::string("a project or view name ") + what);
}

}  // namespace

IdentityResult<void> check_asked_name(std::string_view name) {
    std::size_t segment = 0;  // where the current segment begins
    std::size_t i = 0;
    while (true) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            const std::string_view part = name.substr(segment, i - segment);
            if (part == "." || part == "..") {
                return std::unexpected(asked_name_error("may not hold a \".\" or \"..\" segment"));
            }
            if (i == name.size()) return {};
            segment = ++i;
            continue;
        }
        if (starts_with_encoded_dot_or_separator(name.substr(i))) {
            return std::unexpected(
                asked_name_error("may not hold a percent-encoded \".\", \"/\" or \"\\\" (%2e, %2f, %5c)"));
        }
        const std::int32_t unit = next_unit(name, i);
        if (unit < 0) return std::unexpected(asked_name_error("must be well-formed UTF-8"));
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) {
            return std::unexpected(asked_name_error("may not contain control characters"));
        }
    }
}

// ---------------------------------------------------------------------------
// JSON form of a scope

namespace {

template <typename J>
J scope_json(const DelegationScope& scope) {
    J out = J::object();
    J permissions = J::array();
    for (DelegationPermission p : scope.permissions) permissions.push_back(to_string(p));
    out["permissions"] = std::move(permissions);
    out["servers"] = scope.servers;
    out["workspaces"] = scope.workspaces;
    out["projects"] = scope.projects;
    out["views"] = scope.views;
    if (scope.max_changes) out["max_changes"] = *scope.max_changes;
    if (scope.description) out["description"] = *scope.description;
    return out;
}

// How a value is named in a fault description.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::string: return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string unknown_permission(std::string_view name) {
    std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < kPermissionNames.size(); ++i) {
        if (i != 0) text += ", ";
        text += "`";
        text += kPermissionNames[i];
        text += "`";
    }
    return text;
}

std::expected<std::vector<std::string>, std::string> read_strings(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const Json& item : value) {
        if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::expected<std::vector<DelegationPermission>, std::string> read_permissions(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<DelegationPermission> out;
    out.reserve(value.size());
    for (const Json& item : value) {
        if (!item.is_string()) return std::unexpected(invalid_type(item, "a permission name"));
        const auto& name = item.get_ref<const std::string&>();
        const auto permission = permission_from_string(name);
        if (!permission) return std::unexpected(unknown_permission(name));
        out.push_back(*permission);
    }
    return out;
}

std::expected<std::optional<std::uint64_t>, std::string> read_max_changes(const Json& value) {
    if (value.is_null()) return std::optional<std::uint64_t>();
    if (value.is_number_unsigned()) return std::optional<std::uint64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0) return std::unexpected("invalid value: " + describe(value) + ", expected u64");
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
    }
    return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::optional<std::string>, std::string> read_description(const Json& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
    return std::unexpected(invalid_type(value, "a string"));
}

std::string duplicate(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

enum class Field { Permissions, Servers, Workspaces, Projects, Views, MaxChanges, Description, Ignored };

Field field_of(std::string_view key) {
    if (key == "permissions") return Field::Permissions;
    if (key == "servers") return Field::Servers;
    if (key == "workspaces") return Field::Workspaces;
    if (key == "projects" || key == "repository_patterns") return Field::Projects;
    if (key == "views" || key == "stack_patterns" || key == "view_patterns") return Field::Views;
    if (key == "max_changes") return Field::MaxChanges;
    if (key == "description") return Field::Description;
    return Field::Ignored;
}

std::expected<DelegationScope, std::string> read_scope(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct DelegationScope"));

    DelegationScope scope;
    bool have_permissions = false;
    bool have_servers = false;
    bool have_workspaces = false;
    bool have_projects = false;
    bool have_views = false;
    bool have_max_changes = false;
    bool have_description = false;

    // Members are visited in the object's (sorted) order, so the first fault
    // in that order is the one reported.
    for (const auto& [key, member] : value.items()) {
        switch (field_of(key)) {
            case Field::Permissions: {
                if (have_permissions) return std::unexpected(duplicate("permissions"));
                auto list = read_permissions(member);
                if (!list) return std::unexpected(std::move(list.error()));
                scope.permissions = std::move(*list);
                have_permissions = true;
                break;
            }
            case Field::Servers:
            case Field::Workspaces:
            case Field::Projects:
            case Field::Views: {
                const Field field = field_of(key);
                bool& seen = field == Field::Servers      ? have_servers
                             : field == Field::Workspaces ? have_workspaces
                             : field == Field::Projects   ? have_projects
                                                          : have_views;
                std::vector<std::string>& target = field == Field::Servers      ? scope.servers
                                                   : field == Field::Workspaces ? scope.workspaces
                                                   : field == Field::Projects   ? scope.projects
                                                                                : scope.views;
                const char* name = field == Field::Servers      ? "servers"
                                   : field == Field::Workspaces ? "workspaces"
                                   : field == Field::Projects   ? "projects"
                                                                : "views";
                if (seen) return std::unexpected(duplicate(name));
                auto list = read_strings(member);
                if (!list) return std::unexpected(std::move(list.error()));
                target = std::move(*list);
                seen = true;
                break;
            }
            case Field::MaxChanges: {
                if (have_max_changes) return std::unexpected(duplicate("max_changes"));
                auto n = read_max_changes(member);
                if (!n) return std::unexpected(std::move(n.error()));
                scope.max_changes = *n;
                have_max_changes = true;
                break;
            }
            case Field::Description: {
                if (have_description) return std::unexpected(duplicate("description"));
                auto text = read_description(member);
                if (!text) return std::unexpected(std::move(text.error()));
                scope.description = std::move(*text);
                have_description = true;
                break;
            }
            case Field::Ignored: break;
        }
    }
    if (!have_permissions) return std::unexpected(std::string("missing field `permissions`"));
    return scope;
}

}  // namespace

Json DelegationScope::to_json() const { return scope_json<Json>(*this); }

std::string DelegationScope::to_json_text() const {
    // Texts that are not well-formed UTF-8 are written with U+FFFD in place
    // of the bad bytes, so writing never fails.
    return scope_json<nlohmann::ordered_json>(*this).dump(-1, ' ', false,
                                                          nlohmann::ordered_json::error_handler_t::replace);
}

IdentityResult<DelegationScope> DelegationScope::from_json(const Json& value) {
    try {
        auto scope = read_scope(value);
        if (!scope) return std::unexpected(IdentityError::invalid_scope(std::move(scope.error())));
        return std::move(*scope);
    } catch (const std::exception& e) {
        return std::unexpected(IdentityError::invalid_scope(e.what()));
    }
}

// ---------------------------------------------------------------------------
// Delegation identifiers

namespace {

constexpr std::string_view kIdDomain = "quorix:delegation:v1";
constexpr std::string_view kUrnPrefix = "urn:quorix:delegation:";

}  // namespace

DelegationId DelegationId::from_delegation_data(const IdentityId& delegator, const IdentityId& delegate,
                                                UtcInstant issued) {
    const std::int64_t seconds = unix_seconds_floor(issued);
    std::array<std::uint8_t, 8> le{};
    const auto bits = static_cast<std::uint64_t>(seconds);
    for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(bits >> (8 * i));

    blake3_hasher hasher;
    quorix::identity::detail::blake3_hasher_init_once(&hasher);
    blake3_hasher_update(&hasher, kIdDomain.data(), kIdDomain.size());
    blake3_hasher_update(&hasher, delegator.as_bytes().data(), delegator.as_bytes().size());
    blake3_hasher_update(&hasher, delegate.as_bytes().data(), delegate.as_bytes().size());
    blake3_hasher_update(&hasher, le.data(), le.size());
    std::array<std::uint8_t, kLength> out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return DelegationId(out);
}

std::optional<DelegationId> DelegationId::from_base32(std::string_view text) {
    if (text.starts_with(kUrnPrefix)) text.remove_prefix(kUrnPrefix.size());
    const auto decoded = codec::base32_decode(text);
    if (!decoded || decoded->size() != kLength) return std::nullopt;
    std::array<std::uint8_t, kLength> bytes{};
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
    return DelegationId(bytes);
}

std::string DelegationId::to_base32() const { return codec::base32_encode(bytes_); }

std::string DelegationId::to_urn() const { return std::string(kUrnPrefix) + to_base32(); }

// ---------------------------------------------------------------------------
// Delegation record

Delegation Delegation::create(const Identity& delegator, const Identity& delegate, DelegationScope scope) {
    const UtcInstant issued = utc_now();
    return Delegation{
        .id = DelegationId::from_delegation_data(delegator.id, delegate.id, issued),
        .delegator = delegator.id.to_did(),
        .delegator_name = delegator.name,
        .delegator_key = delegator.public_key.to_did_key(),
        .delegate = delegate.id.to_did(),
        .delegate_key = delegate.public_key.to_did_key(),
        .delegate_name = delegate.name,
        .software_agent = std::nullopt,
        .scope = std::move(scope),
        .issued = issued,
        .expires = std::nullopt,
    };
}

bool Delegation::is_expired() const { return expires.has_value() && is_expired_at(utc_now()); }

bool Delegation::is_expired_at(UtcInstant now) const noexcept { return expires.has_value() && *expires < now; }

bool Delegation::id_matches(const IdentityId& delegator_id, const IdentityId& delegate_id) const {
    return DelegationId::from_delegation_data(delegator_id, delegate_id, issued) == id;
}

}  // namespace quorix::identity
