#include "quorix/canonical/stored_delegation.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <numeric>
#include <system_error>
#include <thread>
#include <type_traits>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/jcs.hpp"
#include "delegation_internal.hpp"

namespace quorix::canonical {

// The store reads certificate files up to the size admission accepts, so
// that every file it leaves out would have been refused anyway.
static_assert(identity::kMaxStoredDocumentSize == kMaxDocumentSize);
// Shrinking and ordering the list move its entries; a move that could throw
// would make the vector copy every document instead.
static_assert(std::is_nothrow_move_constructible_v<StoredDelegation> &&
              std::is_nothrow_move_assignable_v<StoredDelegation>);

Result<std::string> encode_for_storage(const Json& document) {
    std::string text;
    try {
        text = document.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(CanonicalError::proof(std::string("certificate does not serialize: ") + e.what()));
    }
    if (auto admitted = admit_document(text); !admitted) {
        return std::unexpected(std::move(admitted).error());
    }
    return text;
}

namespace {

// Newest issue instant first; entries issued in the same instant keep the
// order they arrived in. The entries are large (over 500 bytes each, not
// counting what they point to), so the order is found on a small vector of
// positions and then applied in place: a stable sort of the entries
// themselves would take a second buffer of as many entries.
void sort_newest_first(std::vector<StoredDelegation>& entries) {
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& issued_a = entries[a].delegation.issued;
        const auto& issued_b = entries[b].delegation.issued;
        return issued_a != issued_b ? issued_a > issued_b : a < b;
    });
    // order[i] is the entry that belongs at i: follow each cycle once.
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        StoredDelegation held = std::move(entries[start]);
        std::size_t at = start;
        while (order[at] != start) {
            const std::size_t from = order[at];
            entries[at] = std::move(entries[from]);
            order[at] = at;
            at = from;
        }
        entries[at] = std::move(held);
        order[at] = at;
    }
}

}  // namespace

bool StoredDelegation::is_usable() const { return !locally_revoked && !delegation.is_expired(); }

Result<std::vector<StoredDelegation>> load_for_delegate(const identity::IdentityStore& store,
                                                        const identity::Identity& delegate) {
    const std::string delegate_did = delegate.id.to_did();
    auto listed = store.list_delegations();
    if (!listed) {
        return std::unexpected(CanonicalError::proof("failed to list delegations: " + listed.error().message()));
    }

    std::vector<StoredDelegation> found;
    found.reserve(listed->size());
    // Certificates addressed to one delegate name its key again and again.
    detail::DidKeyMemo keys;
    for (auto& [stored_id, text] : *listed) {
        auto document = admit_document(text);
        // The text is not needed again; giving it back now keeps the texts
        // and the documents read from them from being held all at once.
        std::string().swap(text);
        if (!document) continue;
        auto parsed = parse(*document);
        if (!parsed || parsed->delegate != delegate_did) continue;
        // verify_self_contained, without parsing the same document again.
        auto verified = detail::verify_self_contained_parsed(*document, std::move(*parsed), &keys);
        if (!verified) continue;
        const bool revoked = store.is_revoked_locally(stored_id);
        found.push_back(StoredDelegation{std::move(stored_id), std::move(*verified), std::move(*document), revoked});
    }

    // Room was made for every stored certificate; a list of one delegate's
    // grants in a store shared by many keeps only what it holds.
    if (found.size() != found.capacity()) found.shrink_to_fit();
    sort_newest_first(found);
    return found;
}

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

identity::Result<KnownIdentities> KnownIdentities::of(const identity::IdentityStore& store) {
    auto all = store.list_identities();
    if (!all) return std::unexpected(std::move(all.error()));
    KnownIdentities known;
    for (const auto& who : *all) {
        // Listed by name: of two names for one key, the first stays.
        known.names_.emplace(who.public_key.to_did_key(), who.name);
    }
    return known;
}

std::optional<std::string> KnownIdentities::name_of(const identity::PublicKey& key) const {
    auto it = names_.find(key.to_did_key());
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> KnownIdentities::issuer_of(const identity::Delegation& delegation) const {
    auto key = delegator_public_key(delegation);
    if (!key) return std::nullopt;
    return name_of(*key);
}

}  // namespace quorix::canonical
