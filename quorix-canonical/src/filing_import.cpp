// Importing: documents from outside, revocations applied at once or kept
// until their certificate arrives.

#include "quorix/canonical/filing.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorix/canonical/hash.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/trusted_grants.hpp"
#include "filing_internal.hpp"

namespace quorix::canonical {

using namespace detail;

namespace {

// The delegation identifier a URN names ("urn:quorix:delegation:" and the
// base32 text, exactly as written by to_urn).
std::optional<identity::DelegationId> from_urn(std::string_view urn) {
    constexpr std::string_view kPrefix = "urn:quorix:delegation:";
    if (!urn.starts_with(kPrefix)) return std::nullopt;
    auto id = identity::DelegationId::from_base32(urn.substr(kPrefix.size()));
    if (!id || id->to_urn() != urn) return std::nullopt;
    return id;
}

// The name a revocation waits under: the identifier it revokes and its
// content hash, so that several revocations of one grant can wait (a
// forged one cannot keep the delegator's out) and one document waits once.
std::string pending_name(const identity::DelegationId& id, const Json& document) {
    const std::string hash = content_hash(document);
    const auto colon = hash.find(':');
    return id.to_base32() + "." + hash.substr(colon == std::string::npos ? 0 : colon + 1, 32);
}

// Whether a name of the pending revocations is one kept for the grant
// whose identifier text is `own`: the identifier itself (the first kept),
// or the identifier, "." and a hash.
bool kept_for(std::string_view name, std::string_view own) {
    return name.starts_with(own) && (name.size() == own.size() || name[own.size()] == '.');
}

// The pending_name of the revocation kept under `name`, when it reads.
std::optional<std::string> kept_pending_name(const identity::IdentityStore& store, const std::string& name,
                                             const identity::DelegationId& id) {
    auto bytes = store.read_pending_revocation(name);
    if (!bytes) return std::nullopt;
    auto document = admit_document(*bytes);
    if (!document) return std::nullopt;
    return pending_name(id, *document);
}

// Gives every identifier with revocations kept aside one under its own
// name, where presented_revocation looks: revocations kept by an earlier
// version of this library wait only under the identifier and a hash, and
// the first of them is moved (written anew, then the old name removed).
// Updates `waiting`, the sorted listing.
FilingResult<void> give_heads(const identity::IdentityStore& store, std::vector<std::string>& waiting) {
    bool changed = false;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const std::string& name = waiting[i];
        const auto dot = name.find('.');
        if (dot == std::string::npos) continue;
        const std::string own = name.substr(0, dot);
        if (!identity::DelegationId::from_base32(own)) continue;
        if (std::binary_search(waiting.begin(), waiting.end(), own)) continue;
        auto bytes = store.read_pending_revocation(name);
        if (!bytes) continue;  // unreadable: it stays where it is, as before
        auto saved = store.save_new_pending_revocation(own, *bytes);
        if (!saved && !taken(saved.error())) {
            return std::unexpected(
                store_error("cannot keep the revocation of " + own + " under its own name", std::move(saved.error())));
        }
        if (auto removed = store.remove_pending_revocation(name); !removed && !absent(removed.error())) {
            return std::unexpected(store_error("cannot remove " + store.pending_revocation_path(name).string(),
                                               std::move(removed.error())));
        }
        waiting[i] = own;
        changed = true;
    }
    if (changed) std::sort(waiting.begin(), waiting.end());
    return {};
}

// The stored certificates whose identifier is `id`, verified: their names
// among `names`, with the delegator key of the first.
struct CertificatesOf {
    std::vector<std::string> names;
    std::vector<identity::PublicKey> keys;
};
CertificatesOf certificates_of(const identity::IdentityStore& store, const std::vector<std::string>& names,
                               const identity::DelegationId& id) {
    CertificatesOf found;
    for (const auto& name : names) {
        auto bytes = store.read_delegation(name);
        if (!bytes) continue;
        auto document = admit_document(*bytes);
        if (!document) continue;
        auto verified = verify_self_contained(*document);
        if (!verified || verified->id != id) continue;
        auto key = delegator_public_key(*verified);
        if (!key) continue;
        found.names.push_back(name);
        found.keys.push_back(std::move(*key));
    }
    return found;
}

// Files a revocation checked on its own (prepare_revocation) against the
// certificates stored now, with the write lock held.
FilingResult<RevocationImport> file_revocation(const identity::IdentityStore& store,
                                               const ImportableRevocation& revocation) {
    const std::string own = revocation.id.to_base32();
    RevocationImport done{RevocationImport::Outcome::Applied, revocation.revocation, revocation.id, {}, {}};
    auto names = revocation_names(store, own, revocation.id);
    if (!names) return std::unexpected(store_error("cannot list the stored certificates", std::move(names.error())));
    CertificatesOf stored = certificates_of(store, *names, revocation.id);
    if (stored.names.empty()) {
        // No certificate to verify it against yet.
        if (store.is_revoked_locally(own)) {
            done.outcome = RevocationImport::Outcome::AlreadyRevoked;
            return done;
        }
        auto known = store.load_by_id(revocation.delegator);
        if (!known && !known.error().is(identity::IdentityError::Kind::NotFound)) {
            return std::unexpected(store_error("cannot read the identities of the store", std::move(known.error())));
        }
        if (known) {
            if (auto checked = verify_revocation(revocation.document, known->public_key); !checked) {
                return std::unexpected(with_error(
                    Kind::NotVerified,
                    "the revocation of " + own + " is not signed by " + known->name + ", whom it names as delegator",
                    std::move(checked.error())));
            }
        }
        if (revocation.text.size() > kMaxPendingRevocationSize) {
            return std::unexpected(
                filing_error(Kind::TooMany, "the revocation of " + own + " is larger than " +
                                                std::to_string(kMaxPendingRevocationSize) +
                                                " bytes, too large to keep until its certificate arrives"));
        }
        const std::string name = pending_name(revocation.id, revocation.document);
        auto waiting = store.list_pending_revocations();
        if (!waiting) {
            return std::unexpected(
                store_error("cannot list the revocations waiting for their certificates", std::move(waiting.error())));
        }
        if (auto given = give_heads(store, *waiting); !given) return std::unexpected(std::move(given.error()));
        // The first revocation kept for the identifier waits under its own
        // name, where presented_revocation finds it; later ones beside it.
        const bool head_taken = std::binary_search(waiting->begin(), waiting->end(), own);
        if (std::binary_search(waiting->begin(), waiting->end(), name) ||
            (head_taken && kept_pending_name(store, own, revocation.id) == name)) {
            done.outcome = RevocationImport::Outcome::AlreadyPending;
            return done;
        }
        if (waiting->size() >= kMaxPendingRevocations) {
            return std::unexpected(filing_error(
                Kind::TooMany, "the store keeps " + std::to_string(waiting->size()) +
                                   " revocations waiting for their certificates already, as many as it keeps (" +
                                   store.pending_revocations_dir().string() + ")"));
        }
        auto saved = store.save_new_pending_revocation(head_taken ? name : own, revocation.text);
        if (!saved && !head_taken && taken(saved.error()))
            saved = store.save_new_pending_revocation(name, revocation.text);
        if (!saved && !taken(saved.error())) {
            return std::unexpected(store_error(
                "cannot keep the revocation of " + own + " until its certificate arrives", std::move(saved.error())));
        }
        done.outcome = saved ? RevocationImport::Outcome::Pending : RevocationImport::Outcome::AlreadyPending;
        return done;
    }
    for (std::size_t i = 0; i < stored.names.size(); ++i) {
        auto checked = verify_revocation(revocation.document, stored.keys[i]);
        if (!checked) {
            return std::unexpected(with_error(
                Kind::NotVerified,
                "the revocation of " + own + " is not signed by the delegator of stored certificate " + stored.names[i],
                std::move(checked.error()), stored.names[i]));
        }
    }
    done.certificates = stored.names;
    auto written = file_markers(store, *names, revocation.text);
    if (!written) return std::unexpected(std::move(written.error()));
    done.written = std::move(*written);
    if (done.written.empty()) done.outcome = RevocationImport::Outcome::AlreadyRevoked;
    return done;
}

// apply_pending_revocations, with the write lock held.
FilingResult<PendingApplied> apply_pending_locked(const identity::IdentityStore& store,
                                                  const identity::DelegationId& id) {
    PendingApplied done;
    auto waiting = store.list_pending_revocations();
    if (!waiting) {
        return std::unexpected(
            store_error("cannot list the revocations waiting for their certificates", std::move(waiting.error())));
    }
    const std::string own = id.to_base32();
    std::vector<std::string> names;
    for (const auto& name : *waiting) {
        if (kept_for(name, own)) names.push_back(name);
    }
    if (names.empty()) return done;
    auto all_names = revocation_names(store, own, id);
    if (!all_names) {
        return std::unexpected(store_error("cannot list the stored certificates", std::move(all_names.error())));
    }
    if (certificates_of(store, *all_names, id).names.empty()) return done;  // nothing to verify them against

    // The earliest revocation first: the first one stays.
    std::vector<ImportableRevocation> candidates;
    for (const auto& name : names) {
        auto bytes = store.read_pending_revocation(name);
        if (!bytes) continue;
        auto prepared = prepare_revocation(*bytes);
        if (prepared && prepared->id == id) candidates.push_back(std::move(*prepared));
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.revocation.revoked_at < b.revocation.revoked_at; });
    for (const auto& candidate : candidates) {
        auto filed = file_revocation(store, candidate);
        if (!filed && !filed.error().is(Kind::NotVerified)) return std::unexpected(std::move(filed.error()));
        if (filed) {
            done.revocation = filed->revocation;
            done.written = std::move(filed->written);
            break;
        }
    }
    done.discarded = names.size() - (done.revocation ? 1 : 0);
    for (const auto& name : names) {
        if (auto removed = store.remove_pending_revocation(name); !removed && !absent(removed.error())) {
            return std::unexpected(
                store_error("cannot remove the revocation kept for " + own, std::move(removed.error())));
        }
    }
    return done;
}

}  // namespace

FilingResult<ImportableRevocation> prepare_revocation(std::string_view bytes) {
    auto document = admit_document(bytes);
    if (!document) {
        FilingError error = with_error(Kind::NotAdmitted, "", std::move(document.error()));
        error.input = std::string(bytes.substr(0, kInputHead));
        return std::unexpected(std::move(error));
    }
    auto not_read = [](CanonicalError cause) {
        return std::unexpected(with_error(Kind::NotVerified, "not a revocation document", std::move(cause)));
    };
    if (auto typed = expect_type(*document, kDelegationRevocationType); !typed) return not_read(typed.error());
    auto object = as_object(*document);
    if (!object) return not_read(object.error());
    auto delegator_text = string_field(**object, "delegator");
    if (!delegator_text) return not_read(delegator_text.error());
    auto delegator = identity::IdentityId::from_did(*delegator_text);
    if (!delegator) {
        return not_read(CanonicalError::verification("delegator DID is malformed: " + delegator.error().message()));
    }
    auto named = string_field(**object, "delegation");
    if (!named) return not_read(named.error());
    auto id = from_urn(*named);
    if (!id) return not_read(CanonicalError::verification("'delegation' is not a delegation URN: " + *named));
    auto revoked_at = timestamp_field(**object, "revokedAt");
    if (!revoked_at) return not_read(revoked_at.error());
    const auto reason = (*object)->find("reason");
    DelegationRevocation revocation{*named, *delegator_text, *revoked_at,
                                    reason != (*object)->end() && reason->second.is_string()
                                        ? std::optional<std::string>(reason->second.get<std::string>())
                                        : std::nullopt};
    return ImportableRevocation{std::move(*document), std::move(revocation), *id, *delegator, std::string(bytes)};
}

PresentedRevocation presented_revocation(const identity::IdentityStore& store, const identity::Delegation& delegation) {
    using Status = PresentedRevocation::Status;
    const std::string own = delegation.id.to_base32();
    auto marker = store.has_revocation_marker(own);
    if (!marker) {
        return {Status::Doubt,
                "this store cannot tell whether the grant " + own + " is revoked: " + marker.error().message(),
                std::nullopt};
    }
    if (*marker) {
        PresentedRevocation out{Status::Revoked, "the grant " + own + " is revoked in this store", std::nullopt};
        if (auto key = delegator_public_key(delegation)) {
            if (auto recorded = read_stored_revocation(store, own, *key, delegation.id)) {
                out.revoked_at = recorded->revocation.revoked_at;
            }
        }
        return out;
    }
    auto kept = store.read_pending_revocation(own);
    if (!kept) {
        if (absent(kept.error())) return {Status::NotRevoked, {}, std::nullopt};
        return {Status::Doubt,
                "a revocation of the grant " + own + " is kept in this store but cannot be read (" +
                    kept.error().message() + "), and doubt denies",
                std::nullopt};
    }
    const std::string unchecked = "a revocation of the grant " + own + " is kept in this store but ";
    const std::string why = ": a kept revocation counts unless it is shown not to be this grant's, and doubt denies";
    auto key = delegator_public_key(delegation);
    auto document = admit_document(*kept);
    if (!document) return {Status::Doubt, unchecked + "is not admitted (" + document.error().message() + ")" + why, {}};
    if (!key) return {Status::Doubt, unchecked + "the certificate's delegator key does not read" + why, std::nullopt};
    auto checked = verify_revocation(*document, *key);
    if (!checked) {
        return {Status::Doubt,
                unchecked + "does not verify against the key of the certificate's delegator " + delegation.delegator +
                    " (" + checked.error().message() + ")" + why,
                std::nullopt};
    }
    if (checked->delegation != delegation.id.to_urn()) {
        return {Status::Doubt, unchecked + "names another grant (" + checked->delegation + ")" + why, std::nullopt};
    }
    return {Status::RevokedPending,
            "the grant " + own + " is revoked: this store keeps its delegator's revocation of it (revoked at " +
                rfc3339(checked->revoked_at) + ")",
            checked->revoked_at};
}

FilingResult<RevocationImport> import_revocation(const identity::IdentityStore& store,
                                                 ImportableRevocation revocation) {
    auto lock = store.lock_delegations();
    if (!lock) return std::unexpected(store_error("cannot lock the certificates", std::move(lock.error())));
    return file_revocation(store, revocation);
}

FilingResult<PendingApplied> apply_pending_revocations(const identity::IdentityStore& store,
                                                       const identity::DelegationId& id) {
    auto lock = store.lock_delegations();
    if (!lock) return std::unexpected(store_error("cannot lock the certificates", std::move(lock.error())));
    return apply_pending_locked(store, id);
}

FilingResult<ImportableDocument> prepare_document(std::string_view bytes) {
    auto document = admit_document(bytes);
    if (!document) {
        FilingError error = with_error(Kind::NotAdmitted, "", std::move(document.error()));
        error.input = std::string(bytes.substr(0, kInputHead));
        return std::unexpected(std::move(error));
    }
    const auto type = document->is_object() ? document->find("@type") : document->end();
    if (type != document->end() && type->is_string() && *type == kDelegationRevocationType) {
        auto revocation = prepare_revocation(bytes);
        if (!revocation) return std::unexpected(std::move(revocation.error()));
        return ImportableDocument(std::move(*revocation));
    }
    auto certificate = prepare_import(bytes);
    if (!certificate) {
        const Kind kind =
            certificate.error().is(CanonicalError::Kind::Admission) ? Kind::NotAdmitted : Kind::NotVerified;
        FilingError error = with_error(kind, "", std::move(certificate.error()));
        error.input = std::string(bytes.substr(0, kInputHead));
        return std::unexpected(std::move(error));
    }
    return ImportableDocument(std::move(*certificate));
}

FilingResult<CertificateImport> import_certificate(const identity::IdentityStore& store,
                                                   ImportableCertificate certificate, bool allow_untrusted) {
    const std::string stored_id = certificate.delegation.id.to_base32();
    const identity::DelegationId id = certificate.delegation.id;
    if (!allow_untrusted) {
        auto counted = counts_issuer(store, certificate.delegation);
        if (!counted)
            return std::unexpected(store_error("cannot read the trusted issuers", std::move(counted.error())));
        if (!*counted) {
            FilingError error =
                filing_error(Kind::Untrusted,
                             "the certificate " + stored_id + " is issued by " + certificate.delegation.delegator_name +
                                 " (" + certificate.delegation.delegator_key +
                                 "), who is not a trusted issuer of this store; it is not stored",
                             stored_id);
            error.delegation = std::move(certificate.delegation);
            return std::unexpected(std::move(error));
        }
    }
    auto lock = store.lock_delegations();
    if (!lock) return std::unexpected(store_error("cannot lock the certificates", std::move(lock.error())));
    auto imported = store_import(store, std::move(certificate));
    if (!imported) {
        if (taken(imported.error())) {
            FilingError error = filing_error(Kind::Conflict,
                                             "a different certificate is stored as " + stored_id + " (" +
                                                 store.delegation_path(stored_id).string() + "); not replaced",
                                             stored_id);
            return std::unexpected(std::move(error));
        }
        return std::unexpected(store_error("cannot save the certificate", std::move(imported.error()), stored_id));
    }
    auto pending = apply_pending_locked(store, id);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (!pending->written.empty() || pending->revocation) {
        imported->stored.locally_revoked = store.is_revoked_locally(imported->stored.stored_id);
    }
    return CertificateImport{std::move(*imported), std::move(*pending)};
}

FilingResult<DocumentImport> import_prepared(const identity::IdentityStore& store, ImportableDocument document,
                                             bool allow_untrusted) {
    if (auto* certificate = std::get_if<ImportableCertificate>(&document)) {
        auto imported = import_certificate(store, std::move(*certificate), allow_untrusted);
        if (!imported) return std::unexpected(std::move(imported.error()));
        return DocumentImport(std::move(*imported));
    }
    auto imported = import_revocation(store, std::move(std::get<ImportableRevocation>(document)));
    if (!imported) return std::unexpected(std::move(imported.error()));
    return DocumentImport(std::move(*imported));
}

}  // namespace quorix::canonical
