// The active-grant lookup. It gives what the first usable entry of
// load_for_delegate is, without loading every certificate: files that
// cannot name the delegate are dropped unparsed, the others are ordered by
// the issue instant they claim (read by the admission check without
// building the document), and are then loaded, checked and verified in
// that order until one is usable.
//
// Which files may name the delegate: the store's writers record in the
// delegate journal which delegate each certificate file they wrote names,
// and the store gives that claim for a file only while a stat of it shows
// it unchanged since (IdentityStore::journaled_delegation_files). A lookup
// then reads the files claimed as the delegate's and every file without a
// claim; it writes nothing. Without a journal, every file is read and those
// whose text cannot hold the delegate's DID are dropped before admission.
// A claim only ever leaves a file unread: the file holds what its writer
// read back, and that names another delegate, so examine() would drop it.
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
    std::size_t index;            // files()[index] of the listing
};

// load_for_delegate's order: newest issue instant first, then the store's
// order of the files.
bool comes_first(const identity::DelegationListing& listing, const Candidate& a, const Candidate& b) {
    return a.issued != b.issued ? a.issued > b.issued : listing.comes_before(a.index, b.index);
}

// Whether `key` is one of `issuers` (any key, without them).
bool counted(const identity::PublicKey& key, const std::vector<identity::PublicKey>* issuers) {
    return issuers == nullptr || std::find(issuers->begin(), issuers->end(), key) != issuers->end();
}

// The first usable entry of a loaded list whose delegator key is one of
// *issuers (any, without them).
std::optional<StoredDelegation> first_usable(std::vector<StoredDelegation>& loaded,
                                             const std::vector<identity::PublicKey>* issuers) {
    for (auto& entry : loaded) {
        if (!entry.is_usable()) continue;
        if (issuers != nullptr) {
            // Verified against the delegator key it names: that key is its issuer.
            auto key = delegator_public_key(entry.delegation);
            if (!key || !counted(*key, issuers)) continue;
        }
        return std::move(entry);
    }
    return std::nullopt;
}

// The members a file's place among the candidates is read from.
constexpr std::array<std::string_view, 2> kClaimed{"delegate", "issued"};
using Claimed = std::array<std::optional<std::string>, kClaimed.size()>;

// Adds the file to the candidates when its claimed members make it one: it
// is admitted, names the delegate and claims an issue instant.
void add_if_candidate(const Claimed& claimed, const std::string& delegate_did, std::size_t index,
                      std::vector<Candidate>& candidates) {
    // parse() would refuse the file, or find it addressed to another.
    if (claimed[0] != delegate_did || !claimed[1]) return;
    auto issued = identity::parse_rfc3339(*claimed[1]);
    if (!issued) return;
    candidates.push_back(Candidate{*issued, index});
}

// Reads file `index` as a lookup of the delegate does.
void examine(const identity::DelegationListing& listing, std::size_t index, const std::string& delegate_did,
             std::vector<Candidate>& candidates) {
    const auto text = listing.read(index);
    if (!text || !detail::may_hold_string(*text, delegate_did)) return;
    Claimed claimed;
    if (!detail::admit_reading_members(*text, kClaimed, claimed)) return;
    add_if_candidate(claimed, delegate_did, index, candidates);
}

CanonicalResult<std::optional<StoredDelegation>> find_active(const identity::IdentityStore& store,
                                                             const identity::Identity& delegate,
                                                             const std::vector<identity::PublicKey>* issuers,
                                                             detail::LookupTrace* trace) {
    const std::string delegate_did = delegate.id.to_did();
    std::optional<identity::DelegationListing> listing;
    std::vector<Candidate> candidates;
    if (auto journaled = store.journaled_delegation_files_as_listed()) {
        // Only the files claimed as the delegate's, and those not known, are
        // read; only they are ordered, not the whole listing.
        auto& [files, claims] = *journaled;
        const auto named = std::find(claims.delegates.begin(), claims.delegates.end(), delegate_did);
        const auto mine = named == claims.delegates.end()
                              ? identity::DelegateClaims::kUnknown
                              : static_cast<std::uint32_t>(named - claims.delegates.begin());
        std::size_t read = 0;
        for (std::size_t i = 0; i < files.files().size(); ++i) {
            const auto claimed = claims.file_delegate[i];
            if (claimed != identity::DelegateClaims::kUnknown && claimed != mine) continue;
            ++read;
            examine(files, i, delegate_did, candidates);
        }
        if (trace != nullptr) *trace = detail::LookupTrace{true, read};
        listing.emplace(std::move(files));
    } else {
        auto listed = store.list_delegation_files();
        if (!listed) {
            return std::unexpected(CanonicalError::proof("failed to list delegations: " + listed.error().message()));
        }
        const std::size_t count = listed->files().size();
        for (std::size_t i = 0; i < count; ++i) examine(*listed, i, delegate_did, candidates);
        if (trace != nullptr) *trace = detail::LookupTrace{false, count};
        listing.emplace(std::move(*listed));
    }
    const auto& files = listing->files();

    // A heap: only the candidates met before the answer are ordered.
    const auto later = [&](const Candidate& a, const Candidate& b) { return comes_first(*listing, b, a); };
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
            return first_usable(*loaded, issuers);
        }
        // Expired, of another issuer or revoked: never the answer, whether
        // it verifies or not.
        if (parsed->is_expired()) continue;
        if (issuers != nullptr) {
            auto key = delegator_public_key(*parsed);
            if (!key || !counted(*key, issuers)) continue;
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

CanonicalResult<std::optional<StoredDelegation>> detail::find_active_traced(const identity::IdentityStore& store,
                                                                            const identity::Identity& delegate,
                                                                            const identity::PublicKey* issuer_key,
                                                                            LookupTrace& trace) {
    if (issuer_key == nullptr) return find_active(store, delegate, nullptr, &trace);
    const std::vector<identity::PublicKey> issuers{*issuer_key};
    return find_active(store, delegate, &issuers, &trace);
}

CanonicalResult<std::optional<StoredDelegation>> find_active_for_delegate(const identity::IdentityStore& store,
                                                                          const identity::Identity& delegate) {
    return find_active(store, delegate, nullptr, nullptr);
}

CanonicalResult<std::optional<StoredDelegation>> find_active_for_delegate(const identity::IdentityStore& store,
                                                                          const identity::Identity& delegate,
                                                                          const identity::PublicKey& issuer_key) {
    const std::vector<identity::PublicKey> issuers{issuer_key};
    return find_active(store, delegate, &issuers, nullptr);
}

CanonicalResult<std::optional<StoredDelegation>> find_active_for_delegate(
    const identity::IdentityStore& store, const identity::Identity& delegate,
    const std::vector<identity::PublicKey>& issuer_keys) {
    return find_active(store, delegate, &issuer_keys, nullptr);
}

std::optional<StoredDelegation> active_for_delegate(const identity::IdentityStore& store,
                                                    const identity::Identity& delegate) {
    auto found = find_active_for_delegate(store, delegate);
    if (!found) return std::nullopt;
    return std::move(*found);
}

}  // namespace quorix::canonical
