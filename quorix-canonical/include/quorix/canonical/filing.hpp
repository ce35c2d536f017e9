#pragma once

// Filing: every operation that changes the certificates and revocations of
// a store, written once for the command, the Python package and any later
// front-end. Each returns a value the front-end only renders.
//
//   issue      store_new_grant
//   revoke     revoke_grant, revoke_all
//   import     prepare_document + import_prepared (either kind of document),
//              or prepare_import + store_import for a certificate alone;
//              apply_pending_revocations when a certificate arrives by
//              another road
//   export     export_certificate, export_revocation
//   prune      prune
//
// Writers of markers and pending revocations hold the store's write lock
// (IdentityStore::lock_delegations) while they write. A revocation is only
// ever written once it verifies against the delegator key of the
// certificate it revokes; one already stored stays (the first wins).

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/error.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"

namespace quorix::canonical {

// ---------------------------------------------------------------------------
// Building blocks: issuing, the names of a revocation, certificates from outside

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

// What store_new_grant stored (under its identifier, not revoked), and the
// grant it took the place of: the issuer's grant to the same delegate that
// was active until now (find_active_for_delegate with the issuer's key,
// asked before saving) and is superseded by this newer one. Nothing when
// there was none, when the new grant is not usable (issued expired), when
// the one active stays so (issued later still: imported from a machine
// whose clock runs ahead), or when the delegate is not an identity of the
// store.
struct IssuedGrant : StoredDelegation {
    std::optional<StoredDelegation> superseded;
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
std::expected<IssuedGrant, GrantStoreError> store_new_grant(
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
identity::IdentityResult<std::vector<std::string>> revocation_names(const identity::IdentityStore& store,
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
identity::IdentityResult<RevocationState> revocation_state(const identity::IdentityStore& store,
                                                           const std::string& named,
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
CanonicalResult<ImportableCertificate> prepare_import(std::string_view bytes);

// What store_import did.
struct ImportedCertificate {
    StoredDelegation stored;    // under its identifier; revoked when a marker holds that name
    bool newly_stored = false;  // false: the same text was stored already
};

// Saves a prepared certificate under its identifier, never replacing a
// stored one: the same text stored already is fine, another text there is
// Io(file_exists) naming the certificate's file, any other failure the
// store's error.
identity::IdentityResult<ImportedCertificate> store_import(const identity::IdentityStore& store,
                                                           ImportableCertificate certificate);

// ---------------------------------------------------------------------------
// Errors of the filing operations

// Why a filing operation stopped: `what` failed, because of `error` or
// `store_error` when there is one; message() says it in one sentence. The
// other members let a front-end say it in its own words.
struct FilingError {
    enum class Kind {
        Refused,          // a callback of the caller gave nothing; the caller knows why
        InvalidArgument,  // an unusable identifier, or a text that cannot be signed (error)
        NotFound,         // nothing stored under that name (or no revocation of it)
        Unreadable,       // the stored certificate cannot be read (store_error)
        NotAdmitted,      // bytes refused by admission (error)
        NotVerified,      // a document that does not verify, or is of the wrong kind (error)
        NotDelegator,     // the issuer did not delegate the grant (delegation: whose it is)
        Unsound,          // what this operation just signed does not check (error)
        Conflict,         // another document holds the name
        TooMany,          // the pending revocations are at their bound
        Untrusted,        // a certificate from an issuer the store does not trust (delegation)
        Store,            // the store failed (store_error, or error for a listing)
        Ambiguous,        // an identifier's beginning that begins several stored names (matches)
    };
    Kind kind = Kind::Store;
    std::string what;
    std::optional<CanonicalError> error;
    std::optional<identity::IdentityError> store_error;
    std::optional<identity::Delegation> delegation;  // NotDelegator, Untrusted
    std::string subject;                             // the stored name or file concerned, when there is one
    std::vector<std::string> written;                // names given a marker (files removed) before the failure
    std::string input;                               // NotAdmitted: how the refused bytes begin
    std::vector<std::string> matches;                // Ambiguous: stored names the text begins

    bool is(Kind k) const noexcept { return kind == k; }
    // `what`, then ": " and the cause's text when there is a cause (`what`
    // is empty when the cause says it all).
    std::string message() const;
};

template <class T>
using FilingResult = std::expected<T, FilingError>;

// ---------------------------------------------------------------------------
// Revoking

// The issuer's key pair, asked for only when a revocation must be signed
// (a grant revoked already needs none), at most once per operation;
// nullptr when it cannot be had (the operation then fails as Refused).
using KeySource = std::function<const identity::KeyPair*()>;

// What revoke_grant did.
struct GrantRevocation {
    std::string stored_id;            // the name asked for
    identity::Delegation delegation;  // as verified against the issuer's key
    // The revocation in force now: the first one stored (kept), or the one
    // signed by this call (minted); nothing when the grant was revoked
    // already by a marker that cannot be read as the issuer's revocation.
    std::optional<StoredRevocation> revocation;
    bool minted = false;
    bool already_revoked = false;      // stored_id carried a marker before
    std::vector<std::string> written;  // names given a marker now, in revocation_names order
    std::vector<std::string> copies;   // of written: other stored files of the grant
    bool identifier_marked = false;    // written under the identifier's own name, where no certificate is
};

// Revokes the grant stored as `stored_id`, issued by `issuer`: the stored
// certificate must be admitted and verify against the issuer's key. When no
// certificate is stored under `stored_id` and it is a delegation identifier
// (bare base32, as stored_name_for gives it), the grant is the one of the
// first stored file whose "@id" is that identifier and that verifies
// against the issuer's key, whatever the file's name (".hidden.json", say).
// The revocation is filed under every name of revocation_names that carries
// no marker yet; a revocation already stored for the grant is filed there
// too instead of a new one (the first stays). A name whose marker cannot
// exist (a certificate placed by hand under a name too long for its
// marker's) is never left silently unrevoked: the other names are marked,
// and the result is Store naming that certificate's file and saying to
// rename it (Io(filename_too_long) for the marker; `written` says what was
// marked). Kinds: InvalidArgument for an unusable name (holding "/" or a
// NUL), NotFound, Store (unreadable certificate, listing, lock, save:
// `written` says what was revoked before), NotAdmitted, NotVerified (the
// stored certificate does not verify), NotDelegator, Refused (no key),
// InvalidArgument (a reason that cannot be signed), Unsound.
FilingResult<GrantRevocation> revoke_grant(const identity::IdentityStore& store, const identity::Identity& issuer,
                                           const std::string& stored_id, const KeySource& key,
                                           const std::optional<std::string>& reason);

// What revoke_all did: the grants revoked, in the order of
// load_for_delegate, and the failure that stopped it, if one did. A grant
// stored under a name whose marker cannot exist stops nothing: the others
// are revoked all the same, and `stopped` is its failure (the first such),
// unless another failure stopped the rest.
struct IssuerRevocations {
    std::vector<GrantRevocation> revoked;
    std::optional<FilingError> stopped;
};

// Revokes every stored grant of `issuer` to `delegate` that carries no
// marker yet (each as revoke_grant does, with one key for all). Store
// (with `error`) when the certificates cannot be listed.
FilingResult<IssuerRevocations> revoke_all(const identity::IdentityStore& store, const identity::Identity& issuer,
                                           const identity::Identity& delegate, const KeySource& key,
                                           const std::optional<std::string>& reason);

// ---------------------------------------------------------------------------
// Importing

// How many revocations of certificates not stored yet a store keeps aside,
// and how large each may be: far more than any real backlog (a server that
// never holds the agents' certificates keeps every revocation it reads),
// bounded so that no sender fills the disk (some 4 GiB of small files at
// the bound). Keeping one looks up its names and counts the directory only
// when it changed under another process (the count is remembered), so a
// catch-up stays linear. A revocation refused at the bound is an error the
// caller must not pass over: a feed stops before its row and denies every
// grant until it is kept (quorix/feed/freshness.hpp).
inline constexpr std::size_t kMaxPendingRevocations = 1000000;
inline constexpr std::size_t kMaxPendingRevocationSize = 65536;

// A revocation from outside, read on its own: admitted, a
// "DelegationRevocation" naming a delegation identifier and a delegator.
// Its signature can only be checked against a key: the delegator key of the
// certificate it revokes (or, before that certificate arrives, the key of
// the identity this store knows by the delegator's DID).
struct ImportableRevocation {
    Json document;                    // as admitted
    DelegationRevocation revocation;  // as it reads, not verified yet
    identity::DelegationId id;        // the delegation it revokes
    identity::IdentityId delegator;   // the identity it names as delegator
    std::string text;                 // the bytes it arrived as
};

// `bytes` read as a revocation: NotAdmitted, or NotVerified when it is no
// revocation document, names no delegation identifier
// ("urn:quorix:delegation:" and the base32 text) or no well-formed
// delegator DID, or lacks "revokedAt".
FilingResult<ImportableRevocation> prepare_revocation(std::string_view bytes);

// What importing a revocation did.
struct RevocationImport {
    enum class Outcome {
        Applied,         // markers written (`written`)
        AlreadyRevoked,  // every name carried a marker already; the first stays
        Pending,         // no certificate of it is stored: kept aside until one is
        AlreadyPending,  // the same revocation waits already
    };
    Outcome outcome = Outcome::Applied;
    DelegationRevocation revocation;
    identity::DelegationId id;
    std::vector<std::string> certificates;  // stored names of the certificates it was verified against
    std::vector<std::string> written;       // names given a marker now
};

// Files a prepared revocation. When the store holds a certificate of its
// identifier (under any name), the revocation must verify against that
// certificate's delegator key, or nothing is written (NotVerified naming
// the certificate); then every name of revocation_names without a marker
// gets one. Otherwise it is kept aside until the certificate arrives,
// unless the identifier's own name is marked already; when the store knows
// the identity it names as delegator, it must verify against that key
// first (NotVerified). Several revocations of one grant may wait (a forged
// one cannot keep the delegator's out); the same document twice is
// AlreadyPending. More than kMaxPendingRevocations waiting, or a revocation
// larger than kMaxPendingRevocationSize, is TooMany (`max_pending` lowers
// the first bound for a store that wants a smaller one). Store for a store
// that fails. Takes the write lock.
FilingResult<RevocationImport> import_revocation(const identity::IdentityStore& store, ImportableRevocation revocation,
                                                 std::size_t max_pending = kMaxPendingRevocations);

// What applying the revocations kept aside for a certificate did.
struct PendingApplied {
    std::optional<DelegationRevocation> revocation;  // the one applied, if one verified
    std::vector<std::string> written;                // names given a marker now
    std::size_t discarded = 0;                       // removed unapplied (another grant's, or not needed)
    // Kept for the identifier but doubtful (unreadable, no revocation, or
    // not verifying against the delegator key) when none verified: the
    // grant is marked revoked for them, they stay kept, and `doubt` says why
    // in one sentence.
    std::vector<std::string> doubtful;
    std::string doubt;
};

// Applies the revocations kept aside for the delegation `id`, whose
// certificate has just been stored, against the delegator key of a stored,
// verified certificate of that identifier; the earliest revoked that
// verifies is filed as import_revocation files one, and every one kept
// aside for the identifier is then removed. A kept revocation that names
// another identifier is not this grant's and is removed unapplied. When
// none verifies but one kept for the identifier is doubtful (cannot be
// read, is no revocation, empty or cut short, or does not verify), doubt
// denies, as presented_revocation says: every name of revocation_names
// gets a marker holding the doubtful bytes, and the doubtful documents
// stay kept. With no verified certificate of `id` stored, nothing is
// applied or removed. Reads the directory of kept revocations once. Takes
// the write lock; Store when the store fails.
// Where a certificate presented to this store stands against the
// revocations the store holds for its identifier, whether or not the
// certificate itself is stored here (a server keeps the person's identity
// and trust, not the agents' certificates): the marker filed under the
// identifier's own name, and a revocation kept aside for it. The first
// revocation kept for an identifier waits under the identifier's own name
// (later ones under that name and a hash), so both are found by name: the
// check reads a file or two, lists no directory and writes nothing.
//
// A kept revocation is checked against the delegator key of the presented
// certificate. One that cannot be read, is malformed, names another grant
// or does not verify against that key still counts (Doubt): it was kept
// after the checks of import_revocation (signed by the delegator it names
// when the store knows that identity; a feed keeps only its trusted
// issuers' revocations), so nothing shows that the grant presented is not
// the one it revokes, and doubt denies. A store that cannot tell whether a
// marker is there is Doubt as well.
struct PresentedRevocation {
    enum class Status {
        NotRevoked,
        Revoked,         // a marker is filed under the identifier
        RevokedPending,  // a kept revocation verifies against the delegator key
        Doubt,           // see above
    };
    Status status = Status::Doubt;
    std::string reason;                              // one sentence; empty for NotRevoked
    std::optional<identity::UtcInstant> revoked_at;  // when a verified revocation says

    bool revoked() const noexcept { return status != Status::NotRevoked; }
};

// The revocation status in `store` of `delegation`, a certificate verified
// self-contained (its delegator key signed it).
PresentedRevocation presented_revocation(const identity::IdentityStore& store, const identity::Delegation& delegation);

// A certificate or a revocation from outside, checked on its own.
using ImportableDocument = std::variant<ImportableCertificate, ImportableRevocation>;

// `bytes` admitted and read by their "@type": a "DelegationRevocation" as
// prepare_revocation reads it, anything else as prepare_import reads a
// certificate (its error as NotAdmitted or NotVerified).
FilingResult<ImportableDocument> prepare_document(std::string_view bytes);

// What importing a certificate did.
struct CertificateImport {
    ImportedCertificate imported;  // stored.locally_revoked after any pending revocation
    PendingApplied pending;        // revocations that waited for it
};

// Stores a prepared certificate as store_import does (Conflict when a
// different certificate holds its identifier, Store otherwise), then
// applies the revocations kept aside for it. A store with trusted issuers
// (quorix/canonical/trusted_grants.hpp) stores a certificate of anyone else
// only with allow_untrusted: Untrusted otherwise, naming the issuer, and
// nothing is stored; Store when the trust list cannot be read.
FilingResult<CertificateImport> import_certificate(const identity::IdentityStore& store,
                                                   ImportableCertificate certificate, bool allow_untrusted = false);

// What import_prepared stored: one of the two.
using DocumentImport = std::variant<CertificateImport, RevocationImport>;
FilingResult<DocumentImport> import_prepared(const identity::IdentityStore& store, ImportableDocument document,
                                             bool allow_untrusted = false);

// ---------------------------------------------------------------------------
// Exporting

// A stored document as it travels: its stored name and its text.
struct ExportedDocument {
    std::string stored_id;
    std::string text;
};

// The shortest beginning of a stored name that stored_name_for takes for
// the whole name, and how many of the names an ambiguous one begins its
// error lists.
inline constexpr std::size_t kMinStoredNamePrefix = 8;
inline constexpr std::size_t kMaxListedPrefixMatches = 10;

// The stored name an identifier given by a person means: the text itself
// when a certificate is stored under that name (any name a listing gives,
// hidden ones and the empty one of ".json" included), else the bare base32 form
// of a delegation identifier given bare or as "urn:quorix:delegation:...",
// in any letter case; else, as git takes a unique beginning of an object
// name, the one stored name that a text of at least kMinStoredNamePrefix
// characters begins (as given, or in upper case, bare or after the URN's
// prefix: the 12 characters `quorix grants` shows, say); else the text
// unchanged (for the caller to report as not found). Ambiguous when the
// text begins several stored names (`matches`: the first
// kMaxListedPrefixMatches of them in byte order; the message says how many
// there are); Store when the delegations directory cannot be listed to
// look for the names it begins.
FilingResult<std::string> stored_name_for(const identity::IdentityStore& store, std::string_view text);

// The storage text of the certificate stored as `stored_id`, which must be
// admitted and verify self-contained. InvalidArgument, NotFound, Store
// (unreadable), NotAdmitted, NotVerified.
FilingResult<ExportedDocument> export_certificate(const identity::IdentityStore& store, const std::string& stored_id);

// The revocation document filed for the certificate stored as `stored_id`,
// as its delegator signed it: the certificate is checked as by
// export_certificate, then NotFound when it is not revoked in this store,
// NotVerified when its marker does not read as its delegator's revocation
// of it (an empty marker, for one).
FilingResult<ExportedDocument> export_revocation(const identity::IdentityStore& store, const std::string& stored_id);

// ---------------------------------------------------------------------------
// Pruning

// The time prune keeps an expired certificate by default.
inline constexpr std::chrono::seconds kDefaultPruneAfter{30 * 24 * 3600};

// One certificate prune removed (or, in a dry run, would remove).
struct PrunedCertificate {
    std::string stored_id;
    identity::UtcInstant expired;    // its expiry
    std::vector<std::string> files;  // every file removed for it, certificate first
};

// Removes every stored certificate that is admitted, verifies
// self-contained and expired more than `expired_for` before `now`, with
// its revocation marker and, once no stored file that stays carries its
// identifier (as "@id"), the marker under its identifier's own name when
// no certificate is stored there and the revocations kept aside for it.
// Nothing else is touched: files that cannot be read or identified stay,
// and so does every marker of a certificate that has not expired so long.
// With dry_run nothing is removed and the result says what would be.
// Takes the write lock; Store when the store fails (what was removed
// before is in `written`).
FilingResult<std::vector<PrunedCertificate>> prune(const identity::IdentityStore& store,
                                                   std::chrono::seconds expired_for, bool dry_run,
                                                   identity::UtcInstant now = identity::utc_now());

}  // namespace quorix::canonical
