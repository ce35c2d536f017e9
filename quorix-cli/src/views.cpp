#include "views.hpp"

#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/grant_check.hpp"
#include "quorix/identity/time.hpp"

namespace quorix::cli {

namespace id = quorix::identity;

std::string describe(const id::IdentityError& error) {
    if (error.io_error() == id::make_error_code(id::StoreFileFault::LockHeld)) {
        return error.message() + " (give --wait to wait for it)";
    }
    return error.message();
}

std::string describe(const canonical::CanonicalError& error) { return describe(error, {}); }

std::string describe(const canonical::FilingError& error) {
    std::string text = error.what;
    auto add = [&](const std::string& cause) { text += (text.empty() ? "" : ": ") + cause; };
    if (error.error) {
        add(describe(*error.error, error.input));
    }
    if (error.store_error) {
        add(describe(*error.store_error));
    }
    return text;
}

std::string describe(const canonical::CanonicalError& error, std::string_view input) {
    using Kind = canonical::CanonicalError::Kind;
    switch (error.kind()) {
        case Kind::HashMismatch:
            return "content hash mismatch (stored " + error.expected() + ", computed " + error.actual() + ")";
        case Kind::Identity:
            return error.identity_error() != nullptr ? error.identity_error()->message() : error.message();
        case Kind::Admission:
            return error.admission_error() != nullptr
                       ? "not admitted: " + admission_text(*error.admission_error(), input)
                       : error.message();
        default: return error.text().empty() ? error.message() : error.text();
    }
}

Json admission_json(const canonical::AdmissionError& error) {
    Json out = Json::object();
    out["kind"] = canonical::kind_name(error.kind);
    out["offset"] = error.offset;
    out["reason"] = error.reason;
    using Kind = canonical::AdmissionError::Kind;
    switch (error.kind) {
        case Kind::DuplicateMember: out["name"] = error.name; break;
        case Kind::UnsafeInteger:
        case Kind::NonIntegerNumber:
            out["token"] = error.token;
            out["offset"] = nullptr;  // the admission names the number, not its place
            break;
        case Kind::TooDeep: out["limit"] = error.limit; break;
        case Kind::TooLarge:
            out["limit"] = error.limit;
            out["len"] = error.len;
            break;
        default: break;
    }
    return out;
}

std::string admission_text(const canonical::AdmissionError& error, std::string_view input) {
    using Kind = canonical::AdmissionError::Kind;
    // A number's fault carries its text, not where it stands.
    const bool has_offset = error.kind != Kind::UnsafeInteger && error.kind != Kind::NonIntegerNumber;
    std::string out = std::string(canonical::kind_name(error.kind)) +
                      (has_offset ? " at offset " + std::to_string(error.offset) : std::string());
    switch (error.kind) {
        case Kind::Syntax:
        case Kind::StringNotScalar: out += ": " + error.reason; break;
        case Kind::DuplicateMember: out += ": duplicate member \"" + error.name + "\""; break;
        case Kind::UnsafeInteger: out += ": integer " + error.token + " is outside the exact range"; break;
        case Kind::NonIntegerNumber: out += ": number " + error.token + " is not an integer"; break;
        case Kind::TooDeep: out += ": nesting deeper than " + std::to_string(error.limit); break;
        case Kind::TooLarge:
            out = std::string(canonical::kind_name(error.kind)) + ": " + std::to_string(error.len) +
                  " bytes, more than " + std::to_string(error.limit);
            break;
        default: break;
    }
    if (input.starts_with("\xEF\xBB\xBF")) {
        out += " (the input begins with a byte order mark, which JSON text must not)";
    }
    return out;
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

std::string scope_text(const id::DelegationScope& scope) {
    std::vector<std::string> permissions;
    for (auto p : scope.permissions) {
        permissions.emplace_back(id::to_string(p));
    }
    // Appended piece by piece: g++ 12 at -O3 mistakes "literal" + std::string
    // for an overlapping copy (-Wrestrict).
    std::string out = "permissions [";
    out.append(join(permissions)).append("]");
    const auto list = [&out](std::string_view label, const std::vector<std::string>& items) {
        out.append(label);
        if (items.empty()) {
            out.append("any");
        } else {
            out.append("[").append(join(items)).append("]");
        }
    };
    list("; servers ", scope.servers);
    list("; projects ", scope.projects);
    list("; views ", scope.views);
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

std::string issuer_text(const canonical::KnownIdentities& known, const id::Delegation& delegation, bool brief) {
    if (!brief) {
        return canonical::issuer_description(known, delegation);
    }
    if (auto name = known.issuer_of(delegation)) {
        return *name;
    }
    const std::string& key = delegation.delegator_key;
    const std::string_view method = "did:key:";
    return "unknown " + (key.starts_with(method) ? key.substr(method.size(), 10) : key.substr(0, 10));
}

}  // namespace quorix::cli
