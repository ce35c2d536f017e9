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

CanonicalResult<std::string> encode_for_storage(const Json& document) {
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

CanonicalResult<std::vector<StoredDelegation>> load_for_delegate(const identity::IdentityStore& store,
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

identity::IdentityResult<KnownIdentities> KnownIdentities::of(const identity::IdentityStore& store) {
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
