#include "quorix/canonical/filing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "quorix/canonical/hash.hpp"
#include "quorix/canonical/jcs.hpp"

namespace quorix::canonical {

namespace {

// Sleeps into the next second of the clock: the issue second of anything
// minted before is then in the past.
void sleep_until_next_second() {
    using Clock = std::chrono::system_clock;
    const auto next = std::chrono::floor<std::chrono::seconds>(Clock::now()) + std::chrono::seconds(1);
    while (Clock::now() < next) {
        std::this_thread::sleep_until(next + std::chrono::milliseconds(1));
    }
}

}  // namespace

std::string GrantStoreError::exhausted_message() {
    return "cannot issue the grant: the identifiers of the last " + std::to_string(kMaxGrantAttempts + 1) +
           " seconds are all taken in the store";
}

std::expected<StoredDelegation, GrantStoreError> store_new_grant(
    const identity::IdentityStore& store, const identity::Identity& issuer, const identity::KeyPair& key_pair,
    const std::function<std::optional<identity::Delegation>()>& make) {
    for (int attempt = 0;; ++attempt) {
        auto delegation = make();
        if (!delegation) return std::unexpected(GrantStoreError{GrantStoreError::Step::Refused, {}, {}});
        auto minted = mint_checked(issuer, key_pair, *delegation);
        if (!minted) {
            return std::unexpected(GrantStoreError{GrantStoreError::Step::Mint, std::move(minted.error()), {}});
        }
        Json document = std::move(*minted);
        auto verified = verify(document, issuer.public_key);
        if (!verified) {
            return std::unexpected(
                GrantStoreError{GrantStoreError::Step::Verify, std::move(verified.error()), {}});
        }
        auto text = encode_for_storage(document);
        if (!text) {
            return std::unexpected(GrantStoreError{GrantStoreError::Step::Encode, std::move(text.error()), {}});
        }
        std::string stored_id = verified->id.to_base32();
        // A revocation marker keeps its name too: a grant revoked in this
        // second. Saving refuses a stored certificate in the same step. When
        // the marker cannot be examined, neither can the next second's: the
        // store's fault is reported now instead of after every attempt.
        auto marker = store.has_revocation_marker(stored_id);
        if (!marker) {
            return std::unexpected(GrantStoreError{GrantStoreError::Step::Save, {}, std::move(marker.error())});
        }
        if (!*marker) {
            auto saved = store.save_new_delegation(stored_id, *text);
            if (saved) {
                return StoredDelegation{std::move(stored_id), std::move(*verified), std::move(document), false};
            }
            if (saved.error().io_error() != std::errc::file_exists) {
                return std::unexpected(GrantStoreError{GrantStoreError::Step::Save, {}, std::move(saved.error())});
            }
        }
        if (attempt >= kMaxGrantAttempts) {
            return std::unexpected(GrantStoreError{GrantStoreError::Step::Exhausted, {}, {}});
        }
        sleep_until_next_second();
    }
}

std::optional<StoredRevocation> read_stored_revocation(const identity::IdentityStore& store, const std::string& name,
                                                       const identity::PublicKey& issuer_key,
                                                       const identity::DelegationId& delegation) {
    auto bytes = store.read_revocation(name);
    if (!bytes) return std::nullopt;
    auto document = admit_document(*bytes);
    if (!document) return std::nullopt;
    auto revocation = verify_revocation(*document, issuer_key);
    if (!revocation || revocation->delegation != delegation.to_urn()) return std::nullopt;
    return StoredRevocation{std::move(*bytes), std::move(*revocation), std::move(*document)};
}

namespace {

// The delegation identifier a stored document carries in its "@id" member,
// when it has a readable one.
std::optional<identity::DelegationId> carried_id(const Json& document) {
    if (!document.is_object()) return std::nullopt;
    auto it = document.find("@id");
    if (it == document.end() || !it->is_string()) return std::nullopt;
    return identity::DelegationId::from_base32(it->get_ref<const std::string&>());
}

}  // namespace

identity::Result<std::vector<std::string>> revocation_names(const identity::IdentityStore& store,
                                                            const std::string& named,
                                                            const identity::DelegationId& id) {
    auto listed = store.list_delegations();
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<std::string> names{named};
    const std::string own = id.to_base32();
    if (own != named) names.push_back(own);
    for (auto& [name, content] : *listed) {
        if (name == named || name == own) continue;
        auto document = admit_document(content);
        std::string().swap(content);
        if (!document) continue;
        if (auto carried = carried_id(*document); carried && *carried == id) names.push_back(name);
    }
    return names;
}

identity::Result<RevocationState> revocation_state(const identity::IdentityStore& store, const std::string& named,
                                                   const identity::PublicKey& issuer_key,
                                                   const identity::DelegationId& id) {
    auto names = revocation_names(store, named, id);
    if (!names) return std::unexpected(std::move(names.error()));
    RevocationState state;
    for (auto& name : *names) {
        if (store.is_revoked_locally(name)) {
            state.named_revoked = state.named_revoked || name == named;
            if (!state.first) state.first = read_stored_revocation(store, name, issuer_key, id);
        } else {
            state.pending.push_back(std::move(name));
        }
    }
    return state;
}

Result<ImportableCertificate> prepare_import(std::string_view bytes) {
    auto document = admit_document(bytes);
    if (!document) return std::unexpected(std::move(document.error()));
    auto verified = verify_self_contained(*document);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const identity::UtcInstant now = identity::utc_now();
    if (verified->issued > now + kMaxIssuedAhead) {
        return std::unexpected(CanonicalError::verification(
            "the certificate is issued at " + rfc3339(verified->issued) + ", more than " +
            std::to_string(kMaxIssuedAhead.count() / 60) + " minutes after this machine's clock (" + rfc3339(now) +
            ")"));
    }
    auto text = encode_for_storage(*document);
    if (!text) return std::unexpected(std::move(text.error()));
    return ImportableCertificate{std::move(*document), std::move(*verified), std::move(*text)};
}

identity::Result<ImportedCertificate> store_import(const identity::IdentityStore& store,
                                                   ImportableCertificate certificate) {
    std::string stored_id = certificate.delegation.id.to_base32();
    bool newly_stored = true;
    if (auto saved = store.save_new_delegation(stored_id, certificate.text); !saved) {
        if (saved.error().io_error() != std::errc::file_exists) return std::unexpected(std::move(saved.error()));
        auto existing = store.read_delegation(stored_id);
        if (!existing || *existing != certificate.text) {
            return std::unexpected(identity::IdentityError::io(std::make_error_code(std::errc::file_exists),
                                                                    store.delegation_path(stored_id).string()));
        }
        newly_stored = false;
    }
    const bool revoked = store.is_revoked_locally(stored_id);
    return ImportedCertificate{StoredDelegation{std::move(stored_id), std::move(certificate.delegation),
                                                std::move(certificate.document), revoked},
                               newly_stored};
}


std::string FilingError::message() const {
    std::string text = what;
    auto add = [&](const std::string& cause) { text += (text.empty() ? "" : ": ") + cause; };
    if (error) add(error->text().empty() ? error->to_string() : error->text());
    if (store_error) add(store_error->message());
    return text;
}

namespace {

using Kind = FilingError::Kind;

// How much of refused bytes an error keeps: admission's words depend on
// how the text begins (a byte order mark).
constexpr std::size_t kInputHead = 16;

FilingError filing_error(Kind kind, std::string what, std::string subject = {}) {
    FilingError error;
    error.kind = kind;
    error.what = std::move(what);
    error.subject = std::move(subject);
    return error;
}

FilingError with_error(Kind kind, std::string what, CanonicalError cause, std::string subject = {}) {
    FilingError error = filing_error(kind, std::move(what), std::move(subject));
    error.error = std::move(cause);
    return error;
}

FilingError store_error(std::string what, identity::IdentityError cause, std::string subject = {}) {
    FilingError error = filing_error(Kind::Store, std::move(what), std::move(subject));
    error.store_error = std::move(cause);
    return error;
}

bool taken(const identity::IdentityError& error) { return error.io_error() == std::errc::file_exists; }
bool absent(const identity::IdentityError& error) { return error.io_error() == std::errc::no_such_file_or_directory; }

// A stored certificate, read, admitted and verified self-contained.
struct VerifiedCertificate {
    std::string text;
    Json document;
    identity::Delegation delegation;
};

FilingResult<VerifiedCertificate> read_verified_certificate(const identity::IdentityStore& store,
                                                            const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        return std::unexpected(
            filing_error(Kind::InvalidArgument, "'" + name + "' is not a stored certificate identifier", name));
    }
    const auto path = store.delegation_path(name);
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return std::unexpected(filing_error(
            Kind::NotFound, "no stored certificate " + name + " in " + store.delegations_dir().string(), name));
    }
    auto bytes = store.read_delegation(name);
    if (!bytes) {
        FilingError error = store_error("cannot read " + path.string(), std::move(bytes.error()), name);
        error.kind = Kind::Unreadable;
        return std::unexpected(std::move(error));
    }
    auto document = admit_document(*bytes);
    if (!document) {
        FilingError error = with_error(Kind::NotAdmitted, "stored certificate " + name + " is not admitted",
                                       std::move(document.error()), name);
        error.input = bytes->substr(0, kInputHead);
        return std::unexpected(std::move(error));
    }
    auto verified = verify_self_contained(*document);
    if (!verified) {
        return std::unexpected(with_error(Kind::NotVerified, "stored certificate " + name + " does not verify",
                                          std::move(verified.error()), name));
    }
    return VerifiedCertificate{std::move(*bytes), std::move(*document), std::move(*verified)};
}

// The revocation document as the store files it: compact JSON.
Result<std::string> revocation_text(const Json& document) {
    try {
        return document.dump();
    } catch (const Json::exception& e) {
        return std::unexpected(CanonicalError::proof(std::string("revocation does not serialize: ") + e.what()));
    }
}

// Signs a revocation of `id` by `issuer`, checked as any other would be.
FilingResult<StoredRevocation> sign_revocation(const identity::Identity& issuer, const identity::KeyPair& pair,
                                               const identity::DelegationId& id,
                                               const std::optional<std::string>& reason) {
    auto minted = mint_revocation_checked(issuer, pair, id, reason);
    if (!minted) {
        return std::unexpected(
            with_error(Kind::InvalidArgument, "the revocation cannot be minted", std::move(minted.error())));
    }
    auto checked = verify_revocation(*minted, issuer.public_key);
    if (!checked) {
        return std::unexpected(
            with_error(Kind::Unsound, "the minted revocation does not verify", std::move(checked.error())));
    }
    if (checked->delegation != id.to_urn()) {
        return std::unexpected(filing_error(Kind::Unsound, "the minted revocation names another delegation"));
    }
    auto text = revocation_text(*minted);
    if (!text) {
        return std::unexpected(
            with_error(Kind::Unsound, "the revocation cannot be written", std::move(text.error())));
    }
    return StoredRevocation{std::move(*text), std::move(*checked), std::move(*minted)};
}

// Files `text` under every name of `names` that carries no marker; a name
// marked meanwhile keeps its marker. The names written, or the store's
// failure naming the name (and, in `written`, those written before).
FilingResult<std::vector<std::string>> file_markers(const identity::IdentityStore& store,
                                                    const std::vector<std::string>& names, const std::string& text) {
    std::vector<std::string> written;
    for (const auto& name : names) {
        auto saved = store.save_new_revocation(name, text);
        if (saved) {
            written.push_back(name);
            continue;
        }
        if (taken(saved.error())) continue;  // revoked meanwhile: that revocation stays
        FilingError error = store_error("cannot save the revocation of " + name, std::move(saved.error()), name);
        error.written = std::move(written);
        return std::unexpected(std::move(error));
    }
    return written;
}

}  // namespace

FilingResult<GrantRevocation> revoke_grant(const identity::IdentityStore& store, const identity::Identity& issuer,
                                           const std::string& stored_id, const KeySource& key,
                                           const std::optional<std::string>& reason) {
    auto certificate = read_verified_certificate(store, stored_id);
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    auto by_issuer = verify(certificate->document, issuer.public_key);
    if (!by_issuer) {
        FilingError error = filing_error(Kind::NotDelegator,
                                         issuer.name + " is not the delegator of " + stored_id + " (delegated by " +
                                             certificate->delegation.delegator_name + ", " +
                                             certificate->delegation.delegator + ")",
                                         stored_id);
        error.delegation = std::move(certificate->delegation);
        return std::unexpected(std::move(error));
    }
    const identity::DelegationId id = by_issuer->id;
    const std::string own = id.to_base32();

    auto state = revocation_state(store, stored_id, issuer.public_key, id);
    if (!state) return std::unexpected(store_error("cannot list the stored certificates", std::move(state.error())));

    GrantRevocation done{stored_id, std::move(*by_issuer), std::move(state->first), false, state->named_revoked,
                         {}, {}, false};
    if (state->pending.empty()) return done;

    if (!done.revocation) {
        const identity::KeyPair* pair = key();
        if (pair == nullptr) return std::unexpected(filing_error(Kind::Refused, "the issuer's key is not available"));
        auto signed_revocation = sign_revocation(issuer, *pair, id, reason);
        if (!signed_revocation) return std::unexpected(std::move(signed_revocation.error()));
        done.revocation = std::move(*signed_revocation);
        done.minted = true;
    }

    auto lock = store.lock_delegations();
    if (!lock) return std::unexpected(store_error("cannot lock the certificates", std::move(lock.error())));
    std::vector<std::string> rest = state->pending;
    if (rest.front() == stored_id) {
        // The name asked for first: revoked meanwhile, its revocation is the
        // one in force and the one the other names get.
        rest.erase(rest.begin());
        auto saved = store.save_new_revocation(stored_id, done.revocation->text);
        if (saved) {
            done.written.push_back(stored_id);
        } else if (!taken(saved.error())) {
            return std::unexpected(
                store_error("cannot save the revocation of " + stored_id, std::move(saved.error()), stored_id));
        } else if (auto recorded = read_stored_revocation(store, stored_id, issuer.public_key, id)) {
            done.revocation = std::move(*recorded);
            done.minted = false;
        }
    }
    auto written = file_markers(store, rest, done.revocation->text);
    if (!written) {
        written.error().written.insert(written.error().written.begin(), done.written.begin(), done.written.end());
        return std::unexpected(std::move(written.error()));
    }
    done.written.insert(done.written.end(), written->begin(), written->end());
    for (const auto& name : done.written) {
        if (name == stored_id) continue;
        struct ::stat st {};
        const bool certificate_there = ::lstat(store.delegation_path(name).c_str(), &st) == 0 || errno != ENOENT;
        if (name == own && !certificate_there) {
            done.identifier_marked = true;
        } else {
            done.copies.push_back(name);
        }
    }
    return done;
}

FilingResult<IssuerRevocations> revoke_all(const identity::IdentityStore& store, const identity::Identity& issuer,
                                           const identity::Identity& delegate, const KeySource& key,
                                           const std::optional<std::string>& reason) {
    auto list = load_for_delegate(store, delegate);
    if (!list) {
        return std::unexpected(with_error(Kind::Store, "cannot list the stored certificates", std::move(list.error())));
    }
    // One key for every grant, asked for once.
    std::optional<const identity::KeyPair*> pair;
    const KeySource once = [&]() -> const identity::KeyPair* {
        if (!pair) pair = key();
        return *pair;
    };
    IssuerRevocations done;
    for (const auto& entry : *list) {
        // Asked now, not taken from the listing: revoking one entry also
        // revokes every stored copy of it that comes later in the list.
        if (store.is_revoked_locally(entry.stored_id) || !verify(entry.document, issuer.public_key)) continue;
        auto revoked = revoke_grant(store, issuer, entry.stored_id, once, reason);
        if (!revoked) {
            done.stopped = std::move(revoked.error());
            break;
        }
        done.revoked.push_back(std::move(*revoked));
    }
    return done;
}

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
                return std::unexpected(with_error(Kind::NotVerified,
                                                  "the revocation of " + own + " is not signed by " + known->name +
                                                      ", whom it names as delegator",
                                                  std::move(checked.error())));
            }
        }
        if (revocation.text.size() > kMaxPendingRevocationSize) {
            return std::unexpected(filing_error(
                Kind::TooMany, "the revocation of " + own + " is larger than " +
                                   std::to_string(kMaxPendingRevocationSize) +
                                   " bytes, too large to keep until its certificate arrives"));
        }
        const std::string name = pending_name(revocation.id, revocation.document);
        auto waiting = store.list_pending_revocations();
        if (!waiting) {
            return std::unexpected(store_error("cannot list the revocations waiting for their certificates",
                                               std::move(waiting.error())));
        }
        if (std::find(waiting->begin(), waiting->end(), name) != waiting->end()) {
            done.outcome = RevocationImport::Outcome::AlreadyPending;
            return done;
        }
        if (waiting->size() >= kMaxPendingRevocations) {
            return std::unexpected(filing_error(
                Kind::TooMany, "the store keeps " + std::to_string(waiting->size()) +
                                   " revocations waiting for their certificates already, as many as it keeps (" +
                                   store.pending_revocations_dir().string() + ")"));
        }
        auto saved = store.save_new_pending_revocation(name, revocation.text);
        if (!saved && !taken(saved.error())) {
            return std::unexpected(store_error("cannot keep the revocation of " + own + " until its certificate arrives",
                                               std::move(saved.error())));
        }
        done.outcome = saved ? RevocationImport::Outcome::Pending : RevocationImport::Outcome::AlreadyPending;
        return done;
    }
    for (std::size_t i = 0; i < stored.names.size(); ++i) {
        auto checked = verify_revocation(revocation.document, stored.keys[i]);
        if (!checked) {
            return std::unexpected(with_error(Kind::NotVerified,
                                              "the revocation of " + own +
                                                  " is not signed by the delegator of stored certificate " +
                                                  stored.names[i],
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
        return std::unexpected(store_error("cannot list the revocations waiting for their certificates",
                                           std::move(waiting.error())));
    }
    const std::string own = id.to_base32();
    std::vector<std::string> names;
    for (const auto& name : *waiting) {
        if (name.starts_with(own + ".")) names.push_back(name);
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
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.revocation.revoked_at < b.revocation.revoked_at;
    });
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
    DelegationRevocation revocation{
        *named, *delegator_text, *revoked_at,
        reason != (*object)->end() && reason->second.is_string() ? std::optional<std::string>(reason->second.get<std::string>())
                                                                  : std::nullopt};
    return ImportableRevocation{std::move(*document), std::move(revocation), *id, *delegator, std::string(bytes)};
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
        const Kind kind = certificate.error().is(CanonicalError::Kind::Admission) ? Kind::NotAdmitted : Kind::NotVerified;
        FilingError error = with_error(kind, "", std::move(certificate.error()));
        error.input = std::string(bytes.substr(0, kInputHead));
        return std::unexpected(std::move(error));
    }
    return ImportableDocument(std::move(*certificate));
}

FilingResult<CertificateImport> import_certificate(const identity::IdentityStore& store,
                                                   ImportableCertificate certificate) {
    const std::string stored_id = certificate.delegation.id.to_base32();
    const identity::DelegationId id = certificate.delegation.id;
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

FilingResult<DocumentImport> import_prepared(const identity::IdentityStore& store, ImportableDocument document) {
    if (auto* certificate = std::get_if<ImportableCertificate>(&document)) {
        auto imported = import_certificate(store, std::move(*certificate));
        if (!imported) return std::unexpected(std::move(imported.error()));
        return DocumentImport(std::move(*imported));
    }
    auto imported = import_revocation(store, std::move(std::get<ImportableRevocation>(document)));
    if (!imported) return std::unexpected(std::move(imported.error()));
    return DocumentImport(std::move(*imported));
}

FilingResult<ExportedDocument> export_certificate(const identity::IdentityStore& store,
                                                  const std::string& stored_id) {
    auto certificate = read_verified_certificate(store, stored_id);
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    return ExportedDocument{stored_id, std::move(certificate->text)};
}

FilingResult<ExportedDocument> export_revocation(const identity::IdentityStore& store,
                                                 const std::string& stored_id) {
    auto certificate = read_verified_certificate(store, stored_id);
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    auto marker = store.has_revocation_marker(stored_id);
    if (!marker) {
        return std::unexpected(store_error("cannot tell whether " + stored_id + " is revoked",
                                           std::move(marker.error()), stored_id));
    }
    if (!*marker) {
        return std::unexpected(filing_error(Kind::NotFound, stored_id + " is not revoked in this store", stored_id));
    }
    auto key = delegator_public_key(certificate->delegation);
    std::optional<StoredRevocation> recorded;
    if (key) recorded = read_stored_revocation(store, stored_id, *key, certificate->delegation.id);
    if (!recorded) {
        return std::unexpected(filing_error(Kind::NotVerified,
                                            "the revocation marker of " + stored_id +
                                                " does not read as its delegator's revocation of it (" +
                                                store.revocation_path(stored_id).string() + ")",
                                            stored_id));
    }
    return ExportedDocument{stored_id, std::move(recorded->text)};
}

FilingResult<std::vector<PrunedCertificate>> prune(const identity::IdentityStore& store,
                                                   std::chrono::seconds expired_for, bool dry_run,
                                                   identity::UtcInstant now) {
    auto lock = store.lock_delegations();
    if (!lock) return std::unexpected(store_error("cannot lock the certificates", std::move(lock.error())));
    auto listed = store.list_delegations();
    if (!listed) return std::unexpected(store_error("cannot list the stored certificates", std::move(listed.error())));
    auto waiting = store.list_pending_revocations();
    if (!waiting) {
        return std::unexpected(store_error("cannot list the revocations waiting for their certificates",
                                           std::move(waiting.error())));
    }

    // What goes: certificates that are verified and expired long enough.
    struct Doomed {
        std::string name;
        identity::DelegationId id;
        identity::UtcInstant expired;
    };
    // Past ten thousand years every expiry is long enough ago.
    const auto kept_for = std::clamp(expired_for, std::chrono::seconds(0), std::chrono::seconds(10'000LL * 366 * 86400));
    const identity::UtcInstant cutoff = now - kept_for;
    std::vector<Doomed> doomed;
    std::set<std::string> names;
    for (auto& [name, text] : *listed) {
        auto document = admit_document(text);
        std::string().swap(text);
        if (!document) continue;
        auto verified = verify_self_contained(*document);
        if (!verified || !verified->expires) continue;
        if (!(*verified->expires < cutoff)) continue;
        names.insert(name);
        doomed.push_back(Doomed{name, verified->id, *verified->expires});
    }

    std::vector<PrunedCertificate> removed;
    std::vector<std::string> gone;  // every file removed so far
    auto remove = [&](PrunedCertificate& entry, std::string file,
                      const std::function<identity::Result<void>()>& unlink) -> FilingResult<void> {
        if (!dry_run) {
            auto done = unlink();
            if (!done && absent(done.error())) return {};
            if (!done) {
                FilingError error = store_error("cannot remove " + file, std::move(done.error()), entry.stored_id);
                error.written = gone;
                return std::unexpected(std::move(error));
            }
        }
        gone.push_back(file);
        entry.files.push_back(std::move(file));
        return {};
    };
    auto exists = [](const std::filesystem::path& path) {
        struct ::stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    };
    for (const auto& d : doomed) {
        PrunedCertificate entry{d.name, d.expired, {}};
        const std::string own = d.id.to_base32();
        if (auto r = remove(entry, store.delegation_path(d.name).string(),
                            [&] { return store.remove_delegation(d.name); });
            !r) {
            return std::unexpected(std::move(r.error()));
        }
        if (exists(store.revocation_path(d.name))) {
            if (auto r = remove(entry, store.revocation_path(d.name).string(),
                                [&] { return store.remove_revocation(d.name); });
                !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        // The marker under the identifier's own name, once no certificate
        // of that name stays.
        if (own != d.name && !names.contains(own) && !exists(store.delegation_path(own)) &&
            exists(store.revocation_path(own))) {
            if (auto r = remove(entry, store.revocation_path(own).string(), [&] { return store.remove_revocation(own); });
                !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        for (const auto& name : *waiting) {
            if (!name.starts_with(own + ".")) continue;
            if (auto r = remove(entry, store.pending_revocation_path(name).string(),
                                [&] { return store.remove_pending_revocation(name); });
                !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        removed.push_back(std::move(entry));
    }
    return removed;
}

}  // namespace quorix::canonical
