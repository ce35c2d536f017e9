#pragma once

// The steps of the active-grant lookup, shared with its tests.

#include <cstddef>
#include <optional>
#include <string_view>

#include "quorix/canonical/stored_delegation.hpp"

namespace quorix::canonical::detail {

// Whether a JSON text could hold a string equal to `wanted`: it holds the
// bytes literally, or does once its escapes are decoded. False only when no
// string of the text, read as a JSON document, can equal `wanted`; true
// may be wrong (the bytes across two strings, or outside any).
bool may_hold_string(std::string_view text, std::string_view wanted);

// How a lookup went: whether it took claims from the delegate journal,
// and how many files it read to find its candidates.
struct LookupTrace {
    bool journaled = false;
    std::size_t files_read = 0;
};

// find_active_for_delegate (of any issuer without issuer_key), telling
// how it went.
CanonicalResult<std::optional<StoredDelegation>> find_active_traced(const identity::IdentityStore& store,
                                                                    const identity::Identity& delegate,
                                                                    const identity::PublicKey* issuer_key,
                                                                    LookupTrace& trace);

}  // namespace quorix::canonical::detail
