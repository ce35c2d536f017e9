#include "quorix/canonical/filing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quorix/canonical/jcs.hpp"
#include "filing_internal.hpp"

// Issuing, the names a revocation is filed under, certificates from
// outside, revoking and exporting. Importing revocations is in
// filing_import.cpp, pruning in filing_prune.cpp.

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

namespace {

// The issuer's active grant to the delegate a delegation names, when the
// store knows the delegate and can be read; nothing otherwise (what is
// superseded is told, never relied on).
std::optional<StoredDelegation> issuers_active_grant(const identity::IdentityStore& store,
                                                     const identity::Identity& issuer,
                                                     const identity::Delegation& delegation) {
    auto wanted = identity::IdentityId::from_did(delegation.delegate);
    if (!wanted) return std::nullopt;
    auto delegate = store.load_by_id(*wanted);
    if (!delegate) return std::nullopt;
    auto active = find_active_for_delegate(store, *delegate, issuer.public_key);
    if (!active) return std::nullopt;
    return std::move(*active);
}

// Whether `newer` comes before `older` in load_for_delegate's order.
bool outranks(const StoredDelegation& newer, const StoredDelegation& older) {
    if (newer.delegation.issued != older.delegation.issued) return newer.delegation.issued > older.delegation.issued;
    return newer.stored_id < older.stored_id;
}

}  // namespace

std::expected<IssuedGrant, GrantStoreError> store_new_grant(
    const identity::IdentityStore& store, const identity::Identity& issuer, const identity::KeyPair& key_pair,
    const std::function<std::optional<identity::Delegation>()>& make) {
    std::optional<std::optional<StoredDelegation>> active_before;
    for (int attempt = 0;; ++attempt) {
        auto delegation = make();
        if (!delegation) return std::unexpected(GrantStoreError{GrantStoreError::Step::Refused, {}, {}});
        if (!active_before) active_before = issuers_active_grant(store, issuer, *delegation);
        auto minted = mint_checked(issuer, key_pair, *delegation);
        if (!minted) {
            return std::unexpected(GrantStoreError{GrantStoreError::Step::Mint, std::move(minted.error()), {}});
        }
        Json document = std::move(*minted);
        auto verified = verify(document, issuer.public_key);
        if (!verified) {
            return std::unexpected(GrantStoreError{GrantStoreError::Step::Verify, std::move(verified.error()), {}});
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
                store.note_delegation_file(stored_id, *text, verified->delegate);
                IssuedGrant issued{
                    StoredDelegation{std::move(stored_id), std::move(*verified), std::move(document), false}, {}};
                if (*active_before && issued.is_usable() && outranks(issued, **active_before)) {
                    issued.superseded = std::move(**active_before);
                }
                return issued;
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

identity::IdentityResult<std::vector<std::string>> revocation_names(const identity::IdentityStore& store,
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
        if (auto carried = detail::carried_id(*document); carried && *carried == id) names.push_back(name);
    }
    return names;
}

identity::IdentityResult<RevocationState> revocation_state(const identity::IdentityStore& store,
                                                           const std::string& named,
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

CanonicalResult<ImportableCertificate> prepare_import(std::string_view bytes) {
    auto document = admit_document(bytes);
    if (!document) return std::unexpected(std::move(document.error()));
    auto verified = verify_self_contained(*document);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const identity::UtcInstant now = identity::utc_now();
    if (verified->issued > now + kMaxIssuedAhead) {
        return std::unexpected(
            CanonicalError::verification("the certificate is issued at " + rfc3339(verified->issued) + ", more than " +
                                         std::to_string(kMaxIssuedAhead.count() / 60) +
                                         " minutes after this machine's clock (" + rfc3339(now) + ")"));
    }
    auto text = encode_for_storage(*document);
    if (!text) return std::unexpected(std::move(text.error()));
    return ImportableCertificate{std::move(*document), std::move(*verified), std::move(*text)};
}

identity::IdentityResult<ImportedCertificate> store_import(const identity::IdentityStore& store,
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
    } else {
        store.note_delegation_file(stored_id, certificate.text, certificate.delegation.delegate);
    }
    const bool revoked = store.is_revoked_locally(stored_id);
    return ImportedCertificate{StoredDelegation{std::move(stored_id), std::move(certificate.delegation),
                                                std::move(certificate.document), revoked},
                               newly_stored};
}

namespace {

// The stored names that `text` or `bare` begins, in byte order, each once;
// at most kMaxListedPrefixMatches + 1 of them, which tells a unique beginning
// from an ambiguous one. Beginnings shorter than kMinStoredNamePrefix begin
// nothing.
identity::IdentityResult<std::vector<std::string>> names_begun_by(const identity::IdentityStore& store,
                                                                  std::string_view text, std::string_view bare,
                                                                  std::size_t& count) {
    std::vector<std::string> names;
    count = 0;
    if (text.size() < kMinStoredNamePrefix && bare.size() < kMinStoredNamePrefix) return names;
    auto listing = store.list_delegation_files();
    if (!listing) return std::unexpected(std::move(listing.error()));
    auto begins = [](std::string_view name, std::string_view prefix) {
        return prefix.size() >= kMinStoredNamePrefix && name.starts_with(prefix);
    };
    std::string_view last;
    for (const auto& file : listing->files()) {  // sorted by identifier
        const std::string_view id = file.id();
        if ((!begins(id, text) && !begins(id, bare)) || (count > 0 && id == last)) continue;
        last = id;
        ++count;
        if (names.size() < kMaxListedPrefixMatches) names.emplace_back(id);
    }
    return names;
}

}  // namespace

FilingResult<std::string> stored_name_for(const identity::IdentityStore& store, std::string_view text) {
    const bool usable = text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
    if (usable) {
        struct ::stat st {};
        if (::lstat(store.delegation_path(text).c_str(), &st) == 0 || errno != ENOENT) return std::string(text);
    }
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    constexpr std::string_view kUrn = "URN:QUORIX:DELEGATION:";
    std::string_view bare = upper;
    if (bare.starts_with(kUrn)) bare.remove_prefix(kUrn.size());
    if (auto parsed = identity::DelegationId::from_base32(bare)) return parsed->to_base32();
    std::size_t count = 0;
    auto begun = names_begun_by(store, text, bare, count);
    if (!begun) {
        return std::unexpected(
            detail::store_error("cannot list the certificates in " + store.delegations_dir().string(),
                                std::move(begun.error()), std::string(text)));
    }
    if (count == 1) return std::move(begun->front());
    if (count > 1) {
        std::string listed;
        for (const auto& name : *begun) listed += (listed.empty() ? "" : ", ") + name;
        if (count > begun->size()) listed += " and " + std::to_string(count - begun->size()) + " more";
        FilingError error =
            detail::filing_error(FilingError::Kind::Ambiguous,
                                 "'" + std::string(text) + "' begins " + std::to_string(count) +
                                     " stored certificate names (" + listed + "); give more of the identifier",
                                 std::string(text));
        error.matches = std::move(*begun);
        return std::unexpected(std::move(error));
    }
    return std::string(text);
}

std::string FilingError::message() const {
    std::string text = what;
    auto add = [&](const std::string& cause) { text += (text.empty() ? "" : ": ") + cause; };
    if (error) add(error->text().empty() ? error->message() : error->text());
    if (store_error) add(store_error->message());
    return text;
}

namespace detail {

std::optional<identity::DelegationId> carried_id(const Json& document) {
    if (!document.is_object()) return std::nullopt;
    auto it = document.find("@id");
    if (it == document.end() || !it->is_string()) return std::nullopt;
    return identity::DelegationId::from_base32(it->get_ref<const std::string&>());
}

FilingError filing_error(Kind kind, std::string what, std::string subject) {
    FilingError error;
    error.kind = kind;
    error.what = std::move(what);
    error.subject = std::move(subject);
    return error;
}

FilingError with_error(Kind kind, std::string what, CanonicalError cause, std::string subject) {
    FilingError error = filing_error(kind, std::move(what), std::move(subject));
    error.error = std::move(cause);
    return error;
}

FilingError store_error(std::string what, identity::IdentityError cause, std::string subject) {
    FilingError error = filing_error(Kind::Store, std::move(what), std::move(subject));
    error.store_error = std::move(cause);
    return error;
}

bool taken(const identity::IdentityError& error) { return error.io_error() == std::errc::file_exists; }
bool absent(const identity::IdentityError& error) { return error.io_error() == std::errc::no_such_file_or_directory; }

FilingResult<VerifiedCertificate> read_verified_certificate(const identity::IdentityStore& store,
                                                            const std::string& name) {
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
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

// Files `text` under every name of `names` that carries no marker; a name
// marked meanwhile keeps its marker. The names written, or the store's
// failure naming the name (and, in `written`, those written before).
FilingResult<std::vector<std::string>> file_markers(const identity::IdentityStore& store,
                                                    const std::vector<std::string>& names, const std::string& text) {
    std::vector<std::string> written;
    std::optional<FilingError> unmarkable;
    for (const auto& name : names) {
        auto saved = store.save_new_revocation(name, text);
        if (saved) {
            written.push_back(name);
            continue;
        }
        if (taken(saved.error())) continue;  // revoked meanwhile: that revocation stays
        if (saved.error().io_error() == std::errc::filename_too_long) {
            // The others are filed first: this one can only be refused.
            if (!unmarkable) unmarkable = unmarkable_error(store, name, std::move(saved.error()));
            continue;
        }
        FilingError error = store_error("cannot save the revocation of " + name, std::move(saved.error()), name);
        error.written = std::move(written);
        return std::unexpected(std::move(error));
    }
    if (unmarkable) {
        unmarkable->written = std::move(written);
        return std::unexpected(std::move(*unmarkable));
    }
    return written;
}

FilingError unmarkable_error(const identity::IdentityStore& store, const std::string& name,
                             identity::IdentityError cause) {
    return store_error("the stored certificate " + store.delegation_path(name).string() +
                           " cannot be marked revoked, as the name of its revocation marker would be longer than a "
                           "file name may be; rename it to a shorter name (at most " +
                           std::to_string(identity::kMaxStoredIdLength) +
                           " bytes before \".json\") and revoke it again, or remove it",
                       std::move(cause), name);
}

}  // namespace detail

using namespace detail;

namespace {

// The revocation document as the store files it: compact JSON.
CanonicalResult<std::string> revocation_text(const Json& document) {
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
        return std::unexpected(with_error(Kind::Unsound, "the revocation cannot be written", std::move(text.error())));
    }
    return StoredRevocation{std::move(*text), std::move(*checked), std::move(*minted)};
}

}  // namespace

namespace {

// For a delegation identifier under which no certificate is stored: the
// first stored file (in listing order) whose "@id" is the identifier and
// that verifies against the issuer's key, else the first that verifies
// self-contained (not the issuer's: revoke_grant says whose it is). NotFound
// when no stored file carries the identifier; the first carrier's failure
// when none verifies; Store when the store cannot be listed.
FilingResult<VerifiedCertificate> certificate_carrying(const identity::IdentityStore& store,
                                                       const identity::DelegationId& id,
                                                       const identity::Identity& issuer) {
    const std::string own = id.to_base32();
    auto listed = store.list_delegations();
    if (!listed) return std::unexpected(store_error("cannot list the stored certificates", std::move(listed.error())));
    std::optional<FilingResult<VerifiedCertificate>> first;
    for (auto& [name, content] : *listed) {
        auto document = admit_document(content);
        if (!document) continue;
        if (auto carried = carried_id(*document); !carried || *carried != id) continue;
        auto verified = verify_self_contained(*document);
        if (!verified) {
            if (!first) {
                first = std::unexpected(with_error(Kind::NotVerified, "stored certificate " + name + " does not verify",
                                                   std::move(verified.error()), name));
            }
            continue;
        }
        VerifiedCertificate found{std::move(content), std::move(*document), std::move(*verified)};
        if (verify(found.document, issuer.public_key)) return found;
        if (!first || !first->has_value()) first = std::move(found);
    }
    if (first) return std::move(*first);
    return std::unexpected(filing_error(Kind::NotFound,
                                        "no stored certificate " + own + " in " + store.delegations_dir().string() +
                                            ", and no stored file carries it as its @id",
                                        own));
}

}  // namespace

FilingResult<GrantRevocation> revoke_grant(const identity::IdentityStore& store, const identity::Identity& issuer,
                                           const std::string& stored_id, const KeySource& key,
                                           const std::optional<std::string>& reason) {
    auto certificate = read_verified_certificate(store, stored_id);
    if (!certificate && certificate.error().is(Kind::NotFound)) {
        // A delegation identifier stored under no name of its own: revoked
        // wherever a stored file carries it.
        if (auto id = identity::DelegationId::from_base32(stored_id); id && id->to_base32() == stored_id) {
            auto carrier = certificate_carrying(store, *id, issuer);
            if (carrier || !carrier.error().is(Kind::NotFound)) certificate = std::move(carrier);
        }
    }
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    auto by_issuer = verify(certificate->document, issuer.public_key);
    if (!by_issuer) {
        FilingError error =
            filing_error(Kind::NotDelegator,
                         issuer.name + " is not the delegator of " + stored_id + " (delegated by " +
                             certificate->delegation.delegator_name + ", " + certificate->delegation.delegator + ")",
                         stored_id);
        error.delegation = std::move(certificate->delegation);
        return std::unexpected(std::move(error));
    }
    const identity::DelegationId id = by_issuer->id;
    const std::string own = id.to_base32();

    auto state = revocation_state(store, stored_id, issuer.public_key, id);
    if (!state) return std::unexpected(store_error("cannot list the stored certificates", std::move(state.error())));

    GrantRevocation done{stored_id, std::move(*by_issuer), std::move(state->first), false, state->named_revoked, {}, {},
                         false};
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
    std::optional<FilingError> unmarkable;
    if (rest.front() == stored_id) {
        // The name asked for first: revoked meanwhile, its revocation is the
        // one in force and the one the other names get.
        rest.erase(rest.begin());
        auto saved = store.save_new_revocation(stored_id, done.revocation->text);
        if (saved) {
            done.written.push_back(stored_id);
        } else if (saved.error().io_error() == std::errc::filename_too_long) {
            // The other names are marked all the same; then this one is refused.
            unmarkable = unmarkable_error(store, stored_id, std::move(saved.error()));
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
    if (unmarkable) {
        unmarkable->written = std::move(done.written);
        return std::unexpected(std::move(*unmarkable));
    }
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
            // A file whose marker cannot exist keeps the others from
            // nothing: it is reported once the rest are revoked.
            const bool unmarkable = revoked.error().is(Kind::Store) && revoked.error().store_error &&
                                    revoked.error().store_error->io_error() == std::errc::filename_too_long;
            if (unmarkable) {
                if (!done.stopped) done.stopped = std::move(revoked.error());
                continue;
            }
            done.stopped = std::move(revoked.error());
            break;
        }
        done.revoked.push_back(std::move(*revoked));
    }
    return done;
}

FilingResult<ExportedDocument> export_certificate(const identity::IdentityStore& store, const std::string& stored_id) {
    auto certificate = read_verified_certificate(store, stored_id);
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    return ExportedDocument{stored_id, std::move(certificate->text)};
}

FilingResult<ExportedDocument> export_revocation(const identity::IdentityStore& store, const std::string& stored_id) {
    auto certificate = read_verified_certificate(store, stored_id);
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    auto marker = store.has_revocation_marker(stored_id);
    if (!marker) {
        return std::unexpected(
            store_error("cannot tell whether " + stored_id + " is revoked", std::move(marker.error()), stored_id));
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

}  // namespace quorix::canonical
