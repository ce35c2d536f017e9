// The active-grant lookup. It gives what the first usable entry of
// load_for_delegate is, without loading every certificate: each stored file
// is read once, files that cannot name the delegate are dropped unparsed,
// the others are ordered by the issue instant they claim (read by the
// admission check without building the document), and are then loaded,
// checked and verified in that order until one is usable.
//
// Why the answer is the same: an entry of load_for_delegate is a file that
// is admitted, parses, names the delegate and verifies; its place in the
// list is its issue instant, then its place in the store's listing. The
// claimed instant of a file that is admitted is the one parsing gives, so
// every such entry is met here at its place in that order, and one that is
// revoked, expired or of another issuer is never the answer, verified or
// not. Files that fail a test are skipped here as there. A file that
// changed between its two reads (a writer at work) and now claims another
// instant leaves the order unknown: the lookup then loads everything.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "active_lookup_internal.hpp"
#include "admission_internal.hpp"
#include "delegation_internal.hpp"

namespace quorix::canonical {

namespace {

bool contains(std::string_view text, std::string_view wanted) {
    if (wanted.empty()) return true;
    return ::memmem(text.data(), text.size(), wanted.data(), wanted.size()) != nullptr;
}

// A stored file that may be the delegate's certificate, by what it claims.
struct Candidate {
    identity::UtcInstant issued;  // as the file claims it, unverified
    std::size_t index;            // its place in the store's listing
};

// load_for_delegate's order: newest issue instant first, then the listing.
bool comes_first(const Candidate& a, const Candidate& b) {
    return a.issued != b.issued ? a.issued > b.issued : a.index < b.index;
}

// The first usable entry of a loaded list whose delegator key is *issuer_key
// (any, without one).
std::optional<StoredDelegation> first_usable(std::vector<StoredDelegation>& loaded,
                                             const identity::PublicKey* issuer_key) {
    for (auto& entry : loaded) {
        if (!entry.is_usable()) continue;
        if (issuer_key != nullptr) {
            // Verified against the delegator key it names: that key is its issuer.
            auto key = delegator_public_key(entry.delegation);
            if (!key || !(*key == *issuer_key)) continue;
        }
        return std::move(entry);
    }
    return std::nullopt;
}

CanonicalResult<std::optional<StoredDelegation>> find_active(const identity::IdentityStore& store,
                                                             const identity::Identity& delegate,
                                                             const identity::PublicKey* issuer_key) {
    const std::string delegate_did = delegate.id.to_did();
    auto listing = store.list_delegation_files();
    if (!listing) {
        return std::unexpected(CanonicalError::proof("failed to list delegations: " + listing.error().message()));
    }
    const auto& files = listing->files();

    static constexpr std::array<std::string_view, 2> kClaimed{"delegate", "issued"};
    std::array<std::optional<std::string>, kClaimed.size()> claimed;
    std::vector<Candidate> candidates;
    for (std::size_t index = 0; index < files.size(); ++index) {
        const auto text = listing->read(index);
        if (!text || !detail::may_hold_string(*text, delegate_did)) continue;
        if (!detail::admit_reading_members(*text, kClaimed, claimed)) continue;
        // parse() would refuse the file, or find it addressed to another.
        if (claimed[0] != delegate_did || !claimed[1]) continue;
        auto issued = identity::parse_rfc3339(*claimed[1]);
        if (!issued) continue;
        candidates.push_back(Candidate{*issued, index});
    }

    // A heap: only the candidates met before the answer are ordered.
    const auto later = [](const Candidate& a, const Candidate& b) { return comes_first(b, a); };
    std::make_heap(candidates.begin(), candidates.end(), later);
    detail::DidKeyMemo keys;
    while (!candidates.empty()) {
        std::pop_heap(candidates.begin(), candidates.end(), later);
        const Candidate next = candidates.back();
        candidates.pop_back();

        auto text = listing->read(next.index);
        if (!text) continue;
        auto document = admit_document(*text);
        if (!document) continue;
        auto parsed = parse(*document);
        if (!parsed || parsed->delegate != delegate_did) continue;
        if (parsed->issued != next.issued) {
            auto loaded = load_for_delegate(store, delegate);
            if (!loaded) return std::unexpected(std::move(loaded.error()));
            return first_usable(*loaded, issuer_key);
        }
        // Expired, of another issuer or revoked: never the answer, whether
        // it verifies or not.
        if (parsed->is_expired()) continue;
        if (issuer_key != nullptr) {
            auto key = delegator_public_key(*parsed);
            if (!key || !(*key == *issuer_key)) continue;
        }
        const std::string_view stored_id = files[next.index].id();
        if (store.is_revoked_locally(stored_id)) continue;
        auto verified = detail::verify_self_contained_parsed(*document, std::move(*parsed), &keys);
        if (!verified) continue;
        return std::optional<StoredDelegation>(
            StoredDelegation{std::string(stored_id), std::move(*verified), std::move(*document), false});
    }
    return std::optional<StoredDelegation>();
}

}  // namespace

bool detail::may_hold_string(std::string_view text, std::string_view wanted) {
    if (contains(text, wanted)) return true;
    if (text.find('\\') == std::string_view::npos) return false;
    return contains(detail::decode_escapes(text), wanted);
}

CanonicalResult<std::optional<StoredDelegation>> find_active_for_delegate(const identity::IdentityStore& store,
                                                                          const identity::Identity& delegate) {
    return find_active(store, delegate, nullptr);
}

CanonicalResult<std::optional<StoredDelegation>> find_active_for_delegate(const identity::IdentityStore& store,
                                                                          const identity::Identity& delegate,
                                                                          const identity::PublicKey& issuer_key) {
    return find_active(store, delegate, &issuer_key);
}

std::optional<StoredDelegation> active_for_delegate(const identity::IdentityStore& store,
                                                    const identity::Identity& delegate) {
    auto found = find_active_for_delegate(store, delegate);
    if (!found) return std::nullopt;
    return std::move(*found);
}

}  // namespace quorix::canonical
