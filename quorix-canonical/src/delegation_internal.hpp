#pragma once

// Certificate steps shared inside the library.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorix/canonical/error.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/keypair.hpp"

namespace quorix::canonical::detail {

// The did:key texts read most recently and the keys they gave, kept by a
// caller that verifies many certificates in one go (all addressed to one
// delegate, often from one delegator) so that the same text is not decoded
// and checked as a curve point again. Reading a text always gives the same
// key, so the answers are those of reading afresh.
class DidKeyMemo {
public:
    // PublicKey::from_did_key(text), remembered when it succeeds.
    identity::IdentityResult<identity::PublicKey> read(const std::string& text);

private:
    struct Entry {
        std::string text;
        identity::PublicKey key;
    };
    std::optional<Entry> entries_[2];
    std::size_t next_ = 0;
};

// verify_value(value, key) for the key a did:key text names, with the key
// read by PublicKey::from_did_key_verifying: it comes back when everything
// verifies. A failure's error may differ from that of reading the key first
// and verifying after, as a malformed key is found only at the signature.
CanonicalResult<identity::PublicKey> verify_value_with_did_key(const Json& value, std::string_view did_key);

// verify_self_contained(document) for a document whose parse() has already
// given `parsed`: the same result, without parsing it again. `memo`, when
// given, serves the delegator and delegate keys.
CanonicalResult<identity::Delegation> verify_self_contained_parsed(const Json& document, identity::Delegation parsed,
                                                                   DidKeyMemo* memo = nullptr);

}  // namespace quorix::canonical::detail
