// verify, admit, canonicalize: commands on document files.

#include <string>

#include "commands.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/identity/keypair.hpp"
#include "arguments.hpp"
#include "files.hpp"
#include "output.hpp"
#include "passwords.hpp"
#include "store_access.hpp"
#include "views.hpp"

namespace quorix::cli {

namespace id = quorix::identity;
namespace qc = quorix::canonical;

namespace {

// Admission of input bytes read from `file` ("-" for standard input): the
// document, or the failure already reported, naming the file.
Outcome<Json> admit_or_report(const std::string& bytes, const std::string& file, Json* error_json) {
    auto document = qc::admit_document(bytes);
    if (document) {
        return std::move(*document);
    }
    if (const auto* admission = document.error().admission_error(); admission != nullptr) {
        *error_json = admission_json(*admission);
    }
    const std::string where = file == "-" ? std::string() : file + ": ";
    return fail(kExitNegative, where + describe(document.error(), bytes));
}

std::string document_type(const Json& document) {
    if (document.is_object()) {
        auto it = document.find("@type");
        if (it != document.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return {};
}

}  // namespace

int verify(const GlobalOptions& global, const VerifyOptions& options) {
    const Output out(global.json);
    std::optional<id::PublicKey> key;
    std::string key_owner;
    if (options.key) {
        auto parsed = id::PublicKey::from_did_key(*options.key);
        if (!parsed) {
            return out.failure({kExitUsage, "--key is not a did:key: " + describe(parsed.error())});
        }
        key = *parsed;
        key_owner = *options.key;
    }
    auto bytes = read_input(options.file);
    if (!bytes) {
        return out.failure(bytes.error());
    }
    // The store, when one is needed or at hand: for --issuer, and to say
    // whether it holds the certificate as revoked.
    std::optional<id::IdentityStore> store;
    if (options.issuer) {
        auto opened = open_store(global.store);
        if (!opened) {
            return out.failure(opened.error());
        }
        store.emplace(std::move(*opened));
        auto issuer = resolve_issuer(*store, *options.issuer);
        if (!issuer) {
            return out.failure(issuer.error());
        }
        key = issuer->key;
        key_owner = issuer->label;
    }
    Json error_detail = nullptr;
    auto document = admit_or_report(*bytes, options.file, &error_detail);
    if (!document) {
        return out.failure(document.error(), Json{{"valid", false}, {"admission", error_detail}});
    }

    // Failures name the file (standard input is not named).
    const std::string where = options.file == "-" ? std::string() : options.file + ": ";
    const std::string type = document_type(*document);
    if (type == qc::kDelegationRevocationType) {
        if (!key) {
            return out.failure({kExitUsage, "a revocation names no key of its own: give --issuer or --key"});
        }
        auto revocation = qc::verify_revocation(*document, *key);
        if (!revocation) {
            return out.failure({kExitNegative, where + "revocation does not verify: " + describe(revocation.error())},
                               Json{{"valid", false}, {"type", type}});
        }
        Json result = Json::object();
        result["valid"] = true;
        result["type"] = type;
        result["delegation"] = revocation->delegation;
        result["delegator"] = revocation->delegator;
        result["revoked_at"] = qc::rfc3339(revocation->revoked_at);
        result["reason"] = revocation->reason ? Json(*revocation->reason) : Json(nullptr);
        out.object(result);
        out.line("valid DelegationRevocation, signed by " + key_owner);
        out.line("delegation:  " + revocation->delegation);
        out.line("delegator:   " + revocation->delegator);
        out.line("revoked at:  " + qc::rfc3339(revocation->revoked_at));
        if (revocation->reason) {
            out.line("reason:      " + *revocation->reason);
        }
        return kExitOk;
    }

    // Anything else is read as a certificate; its verification reports a
    // wrong or missing "@type".
    auto delegation = key ? qc::verify(*document, *key) : qc::verify_self_contained(*document);
    if (!delegation) {
        std::string message = where + "certificate does not verify: " + describe(delegation.error());
        // Intact, but signed by someone else than the issuer asked about.
        if (key) {
            if (auto intact = qc::verify_self_contained(*document); intact) {
                message = where + "certificate does not verify: it was not issued by " + key_owner + " (issued by " +
                          intact->delegator_name + ", " + intact->delegator + ")";
            }
        }
        return out.failure({kExitNegative, message},
                           Json{{"valid", false}, {"type", type.empty() ? Json(nullptr) : Json(type)}});
    }
    // Whether the store at hand (when there is one) holds it as revoked.
    if (!store) {
        if (auto opened = open_store(global.store); opened) {
            store.emplace(std::move(*opened));
        }
    }
    std::optional<std::string> revoked_since;
    std::optional<qc::PresentedRevocation> revocation;
    if (store) {
        revocation = qc::presented_revocation(*store, *delegation);
        if (revocation->revoked_at) {
            revoked_since = qc::rfc3339(*revocation->revoked_at);
        }
    }
    const bool revoked = revocation && revocation->revoked();
    Json result = delegation_json(*delegation);
    result["valid"] = true;
    result["type"] = std::string(qc::kAgentDelegationType);
    result["self_contained"] = !key.has_value();
    result["revoked_in_store"] = revoked;
    result["revoked_at"] = revoked_since ? Json(*revoked_since) : Json(nullptr);
    out.object(result);
    out.line(key ? "valid AgentDelegation, signed by " + key_owner
                 : std::string("valid AgentDelegation (self-contained: signed by the key it names)"));
    if (revoked && revocation->status == qc::PresentedRevocation::Status::Revoked) {
        out.line("valid signature; revoked in this store" +
                 (revoked_since ? " since " + *revoked_since : std::string()));
    } else if (revoked) {
        out.line("valid signature; not honoured here: " + revocation->reason);
    }
    out.line("id:          " + delegation->id.to_urn());
    out.line("delegator:   " + delegation->delegator_name + " (" + delegation->delegator + ")");
    out.line("delegate:    " + delegation->delegate_name + " (" + delegation->delegate + ")");
    if (delegation->software_agent) {
        out.line("agent:       " + *delegation->software_agent);
    }
    out.line("scope:       " + scope_text(delegation->scope));
    out.line("issued:      " + qc::rfc3339(delegation->issued));
    out.line("expires:     " + expiry_text(*delegation) + (delegation->is_expired() ? " (expired)" : ""));
    return kExitOk;
}

int admit(const GlobalOptions& global, const InputOptions& options) {
    const Output out(global.json);
    auto bytes = read_input(options.file);
    if (!bytes) {
        return out.failure(bytes.error());
    }
    Json error_detail = nullptr;
    auto document = admit_or_report(*bytes, options.file, &error_detail);
    if (!document) {
        return out.failure(document.error(), Json{{"admitted", false}, {"admission", error_detail}});
    }
    const std::string text = qc::canonicalize(*document);
    out.object(Json{{"admitted", true}, {"canonical", text}});
    out.document_text(text);
    return kExitOk;
}

int canonicalize(const GlobalOptions& global, const InputOptions& options) {
    const Output out(global.json);
    auto bytes = read_input(options.file);
    if (!bytes) {
        return out.failure(bytes.error());
    }
    // Outside bytes become a value only through strict admission.
    Json error_detail = nullptr;
    auto value = admit_or_report(*bytes, options.file, &error_detail);
    if (!value) {
        return out.failure(value.error(), Json{{"admission", error_detail}});
    }
    const std::string text = qc::canonicalize(*value);
    out.object(Json{{"canonical", text}});
    out.document_text(text);
    return kExitOk;
}

}  // namespace quorix::cli
