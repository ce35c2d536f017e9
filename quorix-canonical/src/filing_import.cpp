// Importing: documents from outside, revocations applied at once or kept
// until their certificate arrives.

#include "quorix/canonical/filing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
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

// Gives the revocations kept by an earlier version of this library, which
// wait only under the identifier and a hash (`dotted`, names of such files),
// a head under the identifier's own name, where presented_revocation looks:
// the file is written anew, then the old name removed.
FilingResult<void> give_heads(const identity::IdentityStore& store, const std::vector<std::string>& dotted) {
    for (const auto& name : dotted) {
        const std::string own = name.substr(0, name.find('.'));
        if (!identity::DelegationId::from_base32(own)) continue;
        auto head = store.read_pending_revocation(own);
        if (head || !absent(head.error())) continue;  // a head is there (or cannot be told): it stays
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
    }
    return {};
}

// How many revocations wait in the store. Counting reads the directory once
// (keeping no list) and gives heads to the revocations an earlier version
// kept; the count is then remembered with the directory's stat (device,
// inode, modification and change times) and updated by this process's own
// saves under the write lock, so that a catch-up keeping revocations one by
// one reads the directory once, not once per revocation. The count decides
// only whether one more may be kept, a guard on the disk: a file placed by
// hand can leave it low by that file, and no answer depends on it.
struct DirectoryStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const DirectoryStamp& o) const noexcept {
        return dev == o.dev && ino == o.ino && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};
struct RememberedCount {
    DirectoryStamp stamp;
    std::size_t count = 0;
};
std::mutex counts_mutex;
std::map<std::string, RememberedCount> remembered_counts;

std::optional<DirectoryStamp> stamp_of(const std::filesystem::path& dir) {
    struct ::stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirectoryStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

void remember_count(const identity::IdentityStore& store, std::size_t count) {
    const auto dir = store.pending_revocations_dir();
    const auto stamp = stamp_of(dir);
    std::lock_guard guard(counts_mutex);
    if (stamp) {
        remembered_counts[dir.string()] = {*stamp, count};
    } else {
        remembered_counts.erase(dir.string());
    }
}

FilingResult<std::size_t> pending_count(const identity::IdentityStore& store) {
    const auto dir = store.pending_revocations_dir();
    if (const auto stamp = stamp_of(dir)) {
        std::lock_guard guard(counts_mutex);
        auto found = remembered_counts.find(dir.string());
        if (found != remembered_counts.end() && found->second.stamp == *stamp) return found->second.count;
    }
    std::vector<std::string> dotted;
    auto counted = store.scan_pending_revocations([&dotted](std::string_view name) {
        if (name.find('.') != std::string_view::npos) dotted.emplace_back(name);
    });
    if (!counted) {
        return std::unexpected(
            store_error("cannot list the revocations waiting for their certificates", std::move(counted.error())));
    }
    if (auto given = give_heads(store, dotted); !given) return std::unexpected(std::move(given.error()));
    remember_count(store, *counted);
    return *counted;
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
                                               const ImportableRevocation& revocation,
                                               std::size_t max_pending = kMaxPendingRevocations) {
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
        auto count = pending_count(store);
        if (!count) return std::unexpected(std::move(count.error()));
        // The first revocation kept for the identifier waits under its own
        // name, where presented_revocation finds it; later ones beside it.
        // Both are looked up by name.
        auto head = store.read_pending_revocation(own);
        const bool head_taken = head || !absent(head.error());
        if (head_taken) {
            bool same = false;
            if (head) {
                auto head_document = admit_document(*head);
                same = head_document && pending_name(revocation.id, *head_document) == name;
            }
            if (same || store.read_pending_revocation(name)) {
                done.outcome = RevocationImport::Outcome::AlreadyPending;
                return done;
            }
        }
        if (*count >= max_pending) {
            return std::unexpected(filing_error(
                Kind::TooMany, "the store keeps " + std::to_string(*count) +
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
        if (saved) remember_count(store, *count + 1);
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
    const std::string own = id.to_base32();
    // One reading of the directory that keeps only this identifier's names
    // (revocations kept by an earlier version have no head: they are found
    // here too).
    std::vector<std::string> names;
    auto scanned = store.scan_pending_revocations([&names, &own](std::string_view name) {
        if (kept_for(name, own)) names.emplace_back(name);
    });
    if (!scanned) {
        return std::unexpected(
            store_error("cannot list the revocations waiting for their certificates", std::move(scanned.error())));
    }
    if (names.empty()) return done;
    std::sort(names.begin(), names.end());
    auto all_names = revocation_names(store, own, id);
    if (!all_names) {
        return std::unexpected(store_error("cannot list the stored certificates", std::move(all_names.error())));
    }
    const CertificatesOf stored = certificates_of(store, *all_names, id);
    if (stored.names.empty()) return done;  // nothing to verify them against

    // Each kept revocation is the delegator's revocation of this grant
    // (verified), another grant's (it names another identifier: not this
    // grant's business), or doubtful: it cannot be read, is no revocation
    // (empty, cut short by a crash) or does not verify against the
    // delegator key. The earliest verified one is filed.
    struct Doubtful {
        std::string name;
        std::string text;
        std::string why;
    };
    std::vector<Doubtful> doubtful;
    std::vector<std::pair<std::string, ImportableRevocation>> candidates;
    for (const auto& name : names) {
        auto bytes = store.read_pending_revocation(name);
        if (!bytes) {
            if (absent(bytes.error())) continue;  // removed meanwhile
            doubtful.push_back({name, {}, "cannot be read (" + bytes.error().message() + ")"});
            continue;
        }
        auto prepared = prepare_revocation(*bytes);
        if (!prepared) {
            doubtful.push_back({name, *bytes, "is not a revocation (" + prepared.error().message() + ")"});
            continue;
        }
        if (prepared->id != id) continue;  // another grant's
        candidates.emplace_back(name, std::move(*prepared));
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.second.revocation.revoked_at < b.second.revocation.revoked_at;
    });
    for (const auto& [name, candidate] : candidates) {
        auto filed = file_revocation(store, candidate);
        if (!filed && !filed.error().is(Kind::NotVerified)) return std::unexpected(std::move(filed.error()));
        if (filed) {
            done.revocation = filed->revocation;
            done.written = std::move(filed->written);
            break;
        }
        doubtful.push_back({name, candidate.text, "does not verify (" + filed.error().message() + ")"});
    }
    if (!done.revocation && !doubtful.empty()) {
        // Doubt denies: the grant is marked revoked (the marker holds the
        // doubtful bytes, which may be none), and the doubtful documents
        // stay where they are for a person to look at.
        std::sort(doubtful.begin(), doubtful.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        auto written = file_markers(store, *all_names, doubtful.front().text);
        if (!written) return std::unexpected(std::move(written.error()));
        done.written = std::move(*written);
        for (const auto& d : doubtful) done.doubtful.push_back(d.name);
        done.doubt =
            "the revocation kept for " + own + " as " + store.pending_revocation_path(doubtful.front().name).string() +
            " " + doubtful.front().why +
            ": it is not shown to be another grant's, so the grant is revoked here, and the kept document stays";
    }
    std::size_t removed_count = 0;
    for (const auto& name : names) {
        if (std::find(done.doubtful.begin(), done.doubtful.end(), name) != done.doubtful.end()) continue;
        if (auto removed = store.remove_pending_revocation(name); !removed && !absent(removed.error())) {
            return std::unexpected(
                store_error("cannot remove the revocation kept for " + own, std::move(removed.error())));
        }
        ++removed_count;
    }
    done.discarded = removed_count - (done.revocation && removed_count > 0 ? 1 : 0);  // not the one applied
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

FilingResult<RevocationImport> import_revocation(const identity::IdentityStore& store, ImportableRevocation revocation,
                                                 std::size_t max_pending) {
    auto lock = store.lock_delegations();
    if (!lock) return std::unexpected(store_error("cannot lock the certificates", std::move(lock.error())));
    return file_revocation(store, revocation, std::min(max_pending, kMaxPendingRevocations));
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
    if (!pending->written.empty() || pending->revocation || !pending->doubtful.empty()) {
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
