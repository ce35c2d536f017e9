#pragma once

// Certificates as the store keeps them, and the selection of a delegate's
// active grant. Part of the delegation module; included by delegation.hpp.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/error.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::canonical {

// The storage text of a certificate: the JSON writer's indented form (two
// blanks per level, keys sorted, UTF-8, no trailing line break), checked to
// be admitted when it is read back.
Result<std::string> encode_for_storage(const Json& document);

// A certificate found in the store, addressed to the delegate asked about and
// verified against the delegator key it names.
struct StoredDelegation {
    std::string stored_id;           // file name without ".json"
    identity::Delegation delegation; // as returned by self-contained verification
    Json document;                   // exactly as admitted from the stored text
    bool locally_revoked = false;    // a revocation marker exists for stored_id

    // Neither locally revoked nor expired.
    bool is_usable() const;
};

// Every stored certificate that is admitted, parses, names `delegate` and
// verifies, newest issue instant first (ties keep ascending stored name).
// Only a failure to list the store is an error; any other faulty entry is
// skipped.
Result<std::vector<StoredDelegation>> load_for_delegate(const identity::IdentityStore& store,
                                                        const identity::Identity& delegate);

// The first usable entry of load_for_delegate, or nothing; the error of
// load_for_delegate when the store cannot be listed. The selection is local:
// it proves nothing about who issued the grant. A caller that must know
// verifies `document` against the expected issuer's key.
// Its cost does not grow with the delegate's history: every stored file is
// read once, a file that cannot name the delegate is not admitted, and the
// delegate's certificates are loaded and verified newest first only until
// the answer is found.
Result<std::optional<StoredDelegation>> find_active_for_delegate(const identity::IdentityStore& store,
                                                                 const identity::Identity& delegate);

// The first usable entry of load_for_delegate whose delegator key is
// `issuer_key`: that issuer's active grant, however recently another issuer
// granted the delegate something; the error of load_for_delegate. Found
// as above; other issuers' certificates are not verified.
Result<std::optional<StoredDelegation>> find_active_for_delegate(const identity::IdentityStore& store,
                                                                 const identity::Identity& delegate,
                                                                 const identity::PublicKey& issuer_key);

// find_active_for_delegate, with a store that cannot be listed read as
// holding no active grant.
std::optional<StoredDelegation> active_for_delegate(const identity::IdentityStore& store,
                                                    const identity::Identity& delegate);

// How many more seconds store_new_grant tries after the first.
inline constexpr int kMaxGrantAttempts = 120;

// Why store_new_grant stored nothing, and at which step.
struct GrantStoreError {
    enum class Step {
        Refused,    // make() gave no delegation; the caller knows why
        Mint,       // a text of the delegation is not well-formed UTF-8
        Verify,     // the minted certificate does not verify against the issuer's key
        Encode,     // its storage text cannot be made
        Save,       // the store refused it, and not because the name is taken, or
                    // cannot tell whether a revocation marker holds the name
        Exhausted,  // the identifiers of kMaxGrantAttempts + 1 seconds are all taken
    };
    Step step = Step::Refused;
    std::optional<CanonicalError> error;                 // Mint, Verify and Encode
    std::optional<identity::IdentityError> store_error;  // Save

    // Exhausted: "cannot issue the grant: the identifiers of the last 121
    // seconds are all taken in the store".
    static std::string exhausted_message();
};

// Mints the delegation make() gives for the current second with the
// issuer's key, verifies it against the issuer's public key and saves it as
// a new stored certificate under its identifier. A delegation carrying text
// that is not well-formed UTF-8 (a software agent taken from a request, for
// instance) stores nothing and fails at the Mint step. The identifier hashes the
// issue second, so a second grant of the same pair within one second would
// take the name of the first, or of one revoked in that second; a taken name
// is never replaced. make() is then asked again in the next second, at most
// kMaxGrantAttempts more times.
std::expected<StoredDelegation, GrantStoreError> store_new_grant(
    const identity::IdentityStore& store, const identity::Identity& issuer, const identity::KeyPair& key_pair,
    const std::function<std::optional<identity::Delegation>()>& make);

// A revocation marker as the store keeps it: its text, what it says and its
// admitted document.
struct StoredRevocation {
    std::string text;
    DelegationRevocation revocation;
    Json document;  // exactly as admitted from `text`
};

// The marker stored under `name` when it can be read, is admitted and
// verifies against the issuer's key as a revocation of `delegation`; nothing
// otherwise (no marker, an unreadable one, or one about something else).
std::optional<StoredRevocation> read_stored_revocation(const identity::IdentityStore& store, const std::string& name,
                                                       const identity::PublicKey& issuer_key,
                                                       const identity::DelegationId& delegation);

// The names under which a revocation of the grant `id`, stored as `named`,
// is filed: `named` first, then the identifier's own name, where any copy of
// the certificate is stored by an import later, then every other stored
// certificate file whose "@id" is the identifier. The store's error when it
// cannot be listed.
identity::Result<std::vector<std::string>> revocation_names(const identity::IdentityStore& store,
                                                            const std::string& named,
                                                            const identity::DelegationId& id);

// Where a revocation of the grant `id`, stored as `named`, stands: the names
// of revocation_names that carry no marker yet (`pending`), whether `named`
// carries one, and the first marker that reads as the issuer's revocation of
// the grant, which the pending names get as well, as the first revocation
// stays. The store's error when it cannot be listed.
struct RevocationState {
    std::optional<StoredRevocation> first;
    bool named_revoked = false;
    std::vector<std::string> pending;
};
identity::Result<RevocationState> revocation_state(const identity::IdentityStore& store, const std::string& named,
                                                   const identity::PublicKey& issuer_key,
                                                   const identity::DelegationId& id);

// How far past this machine's clock an imported certificate may be issued:
// clocks differ a little, but a grant dated ahead would outrank every grant
// issued in the meantime.
inline constexpr std::chrono::seconds kMaxIssuedAhead{300};

// A certificate from outside, checked and ready to be stored.
struct ImportableCertificate {
    Json document;                    // as admitted
    identity::Delegation delegation;  // as verified self-contained
    std::string text;                 // its storage text
};

// `bytes` admitted, verified self-contained and given their storage text;
// the admission or verification error, a Verification error for a
// certificate issued more than kMaxIssuedAhead after now, or the error of
// encode_for_storage.
Result<ImportableCertificate> prepare_import(std::string_view bytes);

// What store_import did.
struct ImportedCertificate {
    StoredDelegation stored;    // under its identifier; revoked when a marker holds that name
    bool newly_stored = false;  // false: the same text was stored already
};

// Saves a prepared certificate under its identifier, never replacing a
// stored one: the same text stored already is fine, another text there is
// Io(file_exists) naming the certificate's file, any other failure the
// store's error.
identity::Result<ImportedCertificate> store_import(const identity::IdentityStore& store,
                                                   ImportableCertificate certificate);

// Who the keys of certificates are, as this store knows them. A certificate
// writes its issuer's and delegate's names itself, and anyone can sign one
// that calls its issuer "alice": only the stored identity holding a key
// tells whose it is.
class KnownIdentities {
public:
    // The store's identities, read once; the error of list_identities.
    static identity::Result<KnownIdentities> of(const identity::IdentityStore& store);

    // The name of the stored identity holding `key`, or nothing.
    std::optional<std::string> name_of(const identity::PublicKey& key) const;
    // The name of the stored identity holding the delegator key, or nothing
    // (for a delegator key that does not parse too).
    std::optional<std::string> issuer_of(const identity::Delegation& delegation) const;

private:
    std::map<std::string, std::string> names_;  // did:key text to name
};

}  // namespace quorix::canonical
