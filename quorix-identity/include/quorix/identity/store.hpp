#pragma once

// The identity store: a directory tree holding identities ("identity.toml"),
// their secret keys ("secret.key"), delegation certificates and revocation
// markers ("delegations/"), and the store's own "config.toml".
//
// Every file is replaced atomically: written to a hidden temporary file in
// the same directory, flushed, renamed over the target, and the directory
// flushed. Temporary names begin with "." and never end in ".json", so no
// reader takes them for a record or a certificate. A writer holds a lock
// (flock) on its temporary file (or directory) from before its first byte
// until it is renamed into place, and a writer removes the temporary files
// left behind in the directory it writes to: those whose lock it can take, as
// their writer is gone (exited, or killed by SIGKILL), whatever pid their
// name gives (a writer in another PID namespace has a pid that means
// nothing here). A temporary whose writer held no lock (left by an older
// version of this program, or on a file system without locks) is removed
// once its writer's pid does not answer and nobody touched it for ten
// minutes.
//
// Reading never blocks and is bounded (see the limits below): files are
// opened without blocking, and only regular files are read.
//
// A store belongs to the owner of its root directory. Like ssh, the store
// trusts nothing that others could have written: a directory or file it
// reads (the root, "delegations", an identity directory, "identity.toml",
// "secret.key", "config.toml", a certificate) that is writable by group or
// others, or owned by a user other than the store's owner and root, is
// refused with Io(StoreFileFault::WritableByOthers or ForeignOwner) naming
// it, whose message says how to fix it ("chmod go-w PATH"). Lookups over
// many certificates skip such a certificate like any unreadable one; a
// revocation marker counts by its presence alone, whatever its modes, but
// in a delegations directory that is not trusted its absence tells nothing
// (an error, and is_revoked_locally answers true). Nothing the store
// creates is group- or other-writable, whatever the umask:
// directories 0755, files 0644, "secret.key" exactly 0600.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/identity/error.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"

namespace quorix::identity {

namespace detail {
struct WriteBatchState;
}

// Bounds of every read of a store file, so that no file makes a reader
// allocate without limit. Certificates and revocation documents may be as
// large as document admission accepts (20 MiB); the TOML records
// ("config.toml", "identity.toml", "secret.key") are small. A larger file is
// refused without being read whole.
inline constexpr std::size_t kMaxStoredDocumentSize = 20971520;
inline constexpr std::size_t kMaxStoredRecordSize = 65536;

// The longest identifier a certificate is saved under: its revocation
// marker's name (the identifier and ".revocation.json") must fit in a
// file name of 255 bytes.
inline constexpr std::size_t kMaxStoredIdLength = 255 - 16;

// The contents of "config.toml". A fresh store writes version 0; a file
// without a version key reads as default_version().
struct StoreConfig {
    std::optional<std::string> default_identity;
    std::map<std::string, std::string> default_by_usage;
    std::uint32_t version = 0;

    static StoreConfig create();

    friend bool operator==(const StoreConfig&, const StoreConfig&) = default;
};

// The version assumed for a "config.toml" that carries none: 1.
std::uint32_t default_version();

// The record kept in "identity.toml".
struct StoredIdentity {
    std::string id;
    std::string name;
    std::optional<std::string> email;
    std::string public_key;
    std::string identity_type;
    std::string usage;
    IdentityMetadata metadata;
    std::optional<std::string> delegated_by;
    bool has_secret_key = false;

    static StoredIdentity from_identity(const Identity& identity, bool has_secret_key);
    // The identifier is derived from public_key; the stored id is not read.
    IdentityResult<Identity> to_identity() const;
};

// The record kept in "secret.key". Unprotected: data is the base64 of the
// 32 seed bytes and encryption is "none". Protected with a password:
// encryption names the key derivation and cipher with their parameters
// ("scrypt-n15-r8-p1+chacha20-poly1305"), data is the base64 of ciphertext
// and tag, salt and nonce are base64. The text in data is wiped on
// destruction.
struct StoredSecretKey {
    std::string data;
    std::string encryption;
    std::optional<std::string> salt;
    std::optional<std::string> nonce;

    ~StoredSecretKey();
};

// Whether a new identity name may look like the name of another stored
// identity (see names.hpp); a name breaking check_identity_name is refused
// either way.
enum class NameCheck : bool { RefuseConfusable, AllowConfusable };

// The certificate files of a store's delegations directory, listed without
// being read, so that a lookup can read them one at a time and keep only
// what it needs: the files list_delegations reads, with the same
// identifiers, in the same order. Holds the directory open (one
// descriptor) until it is destroyed; made by
// IdentityStore::list_delegation_files.
class DelegationListing {
public:
    struct File {
        std::string name;           // the file name in the delegations directory
        std::size_t id_length = 0;  // the identifier is the name's first id_length bytes
        // Listed as a regular file, not a link (whose target can change
        // while the directory stays as it was) or anything else.
        bool regular = false;

        // The identifier list_delegations gives the file: its name without
        // the ".json" suffixes.
        std::string_view id() const noexcept { return std::string_view(name).substr(0, id_length); }
    };

    DelegationListing(DelegationListing&& other) noexcept;
    DelegationListing& operator=(DelegationListing&& other) noexcept;
    DelegationListing(const DelegationListing&) = delete;
    DelegationListing& operator=(const DelegationListing&) = delete;
    ~DelegationListing();

    // Sorted by identifier bytes; equal identifiers keep listing order.
    // (IdentityStore::journaled_delegation_files_as_listed leaves them in
    // the order listed.)
    const std::vector<File>& files() const noexcept { return files_; }
    // Whether files()[a] comes before files()[b] in the store's order: by
    // identifier bytes, equal identifiers in the order listed. In a sorted
    // listing that is a < b; in one left as listed, it orders a few files
    // without sorting them all. Both must be indices of files().
    bool comes_before(std::size_t a, std::size_t b) const noexcept;

    // The bytes of files()[index], read as list_delegations reads a
    // certificate (without blocking, at most kMaxStoredDocumentSize bytes,
    // a regular file the store's owner trusts), or nothing when it cannot
    // be read. Unlike list_delegations, the bytes are not checked to be
    // UTF-8: a caller admitting them as a document checks that anyway.
    std::optional<std::string> read(std::size_t index) const;
    // Why read(index) gives nothing for a file the store refuses to read
    // (Io naming it: not a regular file, larger than kMaxStoredDocumentSize,
    // writable by group or others or owned by another user, or the open's
    // own error, a file removed meanwhile among them); nothing when the
    // store would read it. The file is opened and examined, not read, so
    // that a listing can say which files every lookup skips and why.
    std::optional<IdentityError> refusal(std::size_t index) const;

private:
    friend class IdentityStore;
    DelegationListing(std::filesystem::path dir, int dir_fd, ::uid_t owner, std::vector<File> files) noexcept
        : dir_(std::move(dir)), dir_fd_(dir_fd), owner_(owner), files_(std::move(files)) {}

    std::filesystem::path dir_;
    int dir_fd_ = -1;  // the delegations directory; -1 when there is none
    ::uid_t owner_ = 0;
    std::vector<File> files_;
};

// Which delegate each file of a listing names, as the delegate journal
// tells it and a stat of the file confirms, so that a lookup can leave the
// files of other delegates unopened (see
// IdentityStore::journaled_delegation_files).
struct DelegateClaims {
    // Not known: the journal has no entry for the file, or one the file no
    // longer matches; a lookup reads the file.
    static constexpr std::uint32_t kUnknown = 0xfffffffeU;

    std::vector<std::string> delegates;        // each named once
    std::vector<std::uint32_t> file_delegate;  // per listed file: an index into delegates, or kUnknown
};

// `text` as a TOML basic string, quoted and escaped as the store writes
// the texts of its records: for side records (see IdentityStore) written in
// the same form.
std::string toml_basic_string(std::string_view text);

// Where IdentityStore::create may make a new store: in a missing or empty
// directory only, or (when the caller was told so explicitly) in any
// directory, one holding other files too.
enum class StoreCreation { InEmptyDirectory, InAnyDirectory };

class IdentityStore {
public:
    // Creates the root (with its parents) when missing and writes a fresh
    // "config.toml" when there is none; an existing one is only read. A root,
    // "delegations" directory or "config.toml" that is not trusted (see
    // above) is refused before anything is written.
    static IdentityResult<IdentityStore> open(const std::filesystem::path& root);
    // Opens the store at root only when there is one, writing nothing: a
    // directory holding "config.toml". Io naming the root otherwise: the
    // error of stat for nothing there, not_a_directory, or
    // StoreFileFault::NotAStore for a directory without "config.toml"
    // (an empty one included), which is left as it was.
    static IdentityResult<IdentityStore> open_existing(const std::filesystem::path& root);
    // Opens the store at root, making one where there is none as open does:
    // in a missing directory (created with its parents) or an empty one, and
    // with InAnyDirectory in any directory. A directory that holds other
    // things but no "config.toml" (a home directory given by mistake) is
    // refused with Io(StoreFileFault::NotAStore) naming it, and nothing is
    // written there.
    static IdentityResult<IdentityStore> create(const std::filesystem::path& root,
                                                StoreCreation where = StoreCreation::InEmptyDirectory);

    const std::filesystem::path& root() const noexcept { return root_; }
    // The user the store belongs to (its root's owner when it was opened):
    // files kept beside it are trusted by the same rule (distrusted_by).
    ::uid_t owner() const noexcept { return owner_; }
    const StoreConfig& config() const noexcept { return config_; }

    // How long the writers that take the store's lock (creating, adding,
    // renaming and deleting identities) wait for another process to let go
    // of it before they fail with Io(StoreFileFault::LockHeld) naming the
    // lock file, having changed nothing; kDefaultLockWait unless set.
    // std::nullopt waits without bound.
    static constexpr std::chrono::milliseconds kDefaultLockWait{5000};
    void set_lock_wait(std::optional<std::chrono::milliseconds> wait) noexcept { lock_wait_ = wait; }
    std::optional<std::chrono::milliseconds> lock_wait() const noexcept { return lock_wait_; }

    // root / (name with every character other than a Unicode letter or
    // digit, "-" and "_" replaced by "-") + "-" + short identifier. Pure.
    std::filesystem::path identity_dir(const Identity& identity) const;

    IdentityResult<void> save(const Identity& identity) const;
    // Writes "identity.toml" and, with a secret, "secret.key" as
    // save_secret_key does; InvalidKey when the secret's public key is not
    // the identity's (nothing written then).
    IdentityResult<void> save_with_secret(const Identity& identity, const SecretKey& secret,
                                          std::optional<std::string_view> password = std::nullopt) const {
        return save_identity(identity, &secret, password);
    }
    // The earlier spelling, where a null secret meant save().
    [[deprecated("use save() or save_with_secret(identity, secret)")]] IdentityResult<void> save_with_secret(
        const Identity& identity, const SecretKey* secret,
        std::optional<std::string_view> password = std::nullopt) const {
        return save_identity(identity, secret, password);
    }
    // Creates a new identity with its secret key, whole or not at all: the
    // directory is built under a hidden temporary name in the root, with
    // "identity.toml" and "secret.key", and renamed into place. Names are
    // unique: the check and the write happen under an exclusive lock on the
    // store's lock file (".lock" in the root), which only creating writers
    // take. InvalidName when check_identity_name refuses the name;
    // InvalidKey when the secret's public key is not the identity's;
    // AlreadyExists when an identity of that name is stored; ConfusableName
    // when another stored identity's name looks like it (unless names is
    // AllowConfusable); the error of load_by_name when the store cannot be
    // searched; Io when the identity's directory is already taken. A failed
    // create leaves nothing behind.
    IdentityResult<void> create_identity(const Identity& identity, const SecretKey& secret,
                                         std::optional<std::string_view> password = std::nullopt,
                                         NameCheck names = NameCheck::RefuseConfusable) const;
    // The refusals create_identity would give name now (InvalidName,
    // AlreadyExists, ConfusableName, the store's error when it cannot be
    // searched), creating nothing: for an early answer, as creation checks
    // again under the lock.
    IdentityResult<void> check_new_name(std::string_view name, NameCheck names = NameCheck::RefuseConfusable) const;
    // Stores an identity known by its public key only (no "secret.key",
    // has_secret_key false), like create_identity: whole or not at all, and
    // the same refusals (InvalidName, AlreadyExists, ConfusableName).
    IdentityResult<void> add_public_identity(const Identity& identity,
                                             NameCheck names = NameCheck::RefuseConfusable) const;
    // Gives the identity called old_name the name new_name, keeping
    // everything else of its record (has_secret_key, times, type) and its
    // "secret.key" byte for byte. Under the store's lock, like creation:
    // NotFound when no identity is called old_name, InvalidName,
    // AlreadyExists and ConfusableName for new_name as when creating (a name
    // that looks like old_name itself is no reason to refuse). As the
    // directory name follows the name, the
    // renamed identity is built whole under a hidden name and renamed into
    // place before the old directory is removed: a crash leaves the old
    // name, or both, never neither. An identity directory that holds files
    // other than "identity.toml" and "secret.key" is not renamed (Io naming
    // the file). Returns the renamed identity.
    IdentityResult<Identity> rename_identity(std::string_view old_name, std::string_view new_name,
                                             NameCheck names = NameCheck::RefuseConfusable) const;
    // Removes the identity called name with its secret key, under the
    // store's lock: its directory is first renamed to a hidden name (never
    // read again) and then removed. NotFound when there is none. Returns the
    // deleted identity.
    IdentityResult<Identity> delete_identity(std::string_view name) const;
    // Writes the identity's "secret.key" (mode 0600) into its directory
    // (identity_dir, created when missing), protected by the password when
    // one is given.
    // InvalidKey when the secret's public key is not the identity's.
    IdentityResult<void> save_secret_key(const Identity& identity, const SecretKey& secret,
                                         std::optional<std::string_view> password = std::nullopt) const;
    // The identity's secret key, read from "secret.key" in its directory.
    // PasswordRequired for a protected key read without a password,
    // InvalidPassword for a wrong password or a tampered record,
    // Serialization for a malformed record (its text ends with the file),
    // InvalidKey when the stored key's public key is not the identity's.
    IdentityResult<SecretKey> load_secret_key(const Identity& identity,
                                              std::optional<std::string_view> password = std::nullopt) const;

    // Scans the root's subdirectories in listing order for an "identity.toml"
    // whose name matches exactly; NotFound when none does. A record that
    // cannot be parsed is a Serialization error whose text ends with the
    // file's path.
    IdentityResult<Identity> load_by_name(std::string_view name) const;
    // The identity whose identifier (derived from its public key) is `id`,
    // the first in listing order; NotFound with the did:quorix text when none
    // is. Records are read as by list_identities.
    IdentityResult<Identity> load_by_id(const IdentityId& id) const;
    // Every identity of the store, sorted by name (byte order; equal names
    // keep listing order). A record that cannot be read fails the listing,
    // as it fails load_by_name.
    IdentityResult<std::vector<Identity>> list_identities() const;

    std::filesystem::path delegations_dir() const;
    std::filesystem::path delegation_path(std::string_view id) const;  // pure
    std::filesystem::path revocation_path(std::string_view id) const;  // pure

    // Identifier texts that contain "/" or a NUL are refused with
    // Io(invalid_argument), and so are certificates (not revocations: a
    // listed certificate can be revoked) under one that is empty or begins
    // with "."; an identifier longer than kMaxStoredIdLength bytes, whose
    // revocation marker's name would not fit, with Io(filename_too_long)
    // naming the marker's path. The empty identifier is the one a file
    // named ".json" lists under; its marker is ".revocation.json".
    IdentityResult<void> save_delegation(std::string_view id, std::string_view bytes) const;
    IdentityResult<void> save_revocation(std::string_view id, std::string_view bytes) const;
    // The same, but never replacing anything: when a certificate (or a
    // revocation marker) is stored under id already, or appears meanwhile,
    // it stays and the result is Io(file_exists) naming the file. The check
    // and the write are one step.
    IdentityResult<void> save_new_delegation(std::string_view id, std::string_view bytes) const;
    IdentityResult<void> save_new_revocation(std::string_view id, std::string_view bytes) const;

    // (identifier, content) of every readable UTF-8 certificate file, sorted
    // by identifier bytes; a missing delegations directory gives no entries.
    // Names beginning with "." are listed too (".hidden.json" as ".hidden");
    // the store's temporary files never end in ".json".
    IdentityResult<std::vector<std::pair<std::string, std::string>>> list_delegations() const;
    // The files list_delegations would read, not read yet; its errors.
    IdentityResult<DelegationListing> list_delegation_files() const;

    // The listing list_delegation_files gives, with the delegate each file
    // names as the delegate journal ("delegations.journal" in the root)
    // records it. The journal is written only by the store's writers (see
    // note_delegation_file), never by a lookup. A file's claim is given
    // only when the journal's last entry for its name matches what a stat
    // of it gives now (device, inode, size, modification and change times
    // to the nanosecond, a regular file and not a link) and the entry is
    // not racily clean: both times are strictly older than the file
    // system's clock when the entry was taken, so that a change made after
    // it sets a change time the entry does not hold. Every other file is
    // kUnknown. Nothing at all (the caller reads every file) when the
    // journal is missing, larger than its bound, not owned by the store's
    // owner, writable by group or others, or not whole (any entry failing
    // its checksum), and for any doubt about the directories.
    //
    // What that makes of the journal's content: a claim is only ever used
    // to leave a file unread, and only for a file unchanged since a writer
    // read it back and recorded it. Rewriting a file in place (through any
    // of its names), truncating it, replacing it, or editing the journal
    // therefore never changes a lookup's answer. What the journal cannot
    // tell apart is a forgery by the store's owner that claims other
    // delegates for files as they are: such a journal can make lookups pass
    // over those files, the effect of moving them out of the directory,
    // which that user can do anyway; it can never make a lookup answer with
    // a file it did not read and verify, nor hide a revocation. Setting the
    // system clock back can defeat the racy-clean rule, as for git's index.
    std::optional<std::pair<DelegationListing, DelegateClaims>> journaled_delegation_files() const;
    // The same with the files left in the order the directory lists them
    // (and the claims in that order): for a lookup that reads a few of
    // them and orders only those (DelegationListing::comes_before), rather
    // than sorting every name.
    std::optional<std::pair<DelegationListing, DelegateClaims>> journaled_delegation_files_as_listed() const;
    // Records in the delegate journal that the certificate file of `id`
    // holds `bytes` naming `delegate`: the file is read back, and recorded
    // (with its stat) only when it holds exactly those bytes and did not
    // change while read. Entries left racily clean by earlier writes are
    // refreshed (read again, and recorded anew when their content hash is
    // unchanged), and a journal grown past twice its size at the last
    // compaction is rewritten from the directory's listing, keeping the last
    // entry of each listed name (the store's temporary files left behind
    // in the directory are removed then as well). Costs O(1) amortised per
    // call. Best effort, and only by the store's owner: a journal that
    // cannot be written leaves lookups reading the files.
    void note_delegation_file(std::string_view id, std::string_view bytes, std::string_view delegate) const;

    // The stored bytes of one certificate or revocation document, read like
    // every store file (without blocking, at most kMaxStoredDocumentSize
    // bytes, regular files only). Io naming the file otherwise; Io
    // (invalid_argument) for an unusable identifier: one holding "/" or a
    // NUL.
    IdentityResult<std::string> read_delegation(std::string_view id) const;
    IdentityResult<std::string> read_revocation(std::string_view id) const;

    // Whether a revocation marker is stored under id: true when its name
    // exists at all, whatever a link there points to; false when it is known
    // to be absent, which includes a marker name longer than the file
    // system allows (a certificate placed by hand under a name of more than
    // kMaxStoredIdLength bytes can have no marker). Io naming the marker's
    // path when that cannot be told (the delegations path is not a
    // directory, for example); Io (invalid_argument) for an unusable
    // identifier.
    IdentityResult<bool> has_revocation_marker(std::string_view id) const;

    // False only when the revocation marker is known to be absent; any doubt
    // (an unusable identifier, a failed test) answers true.
    bool is_revoked_locally(std::string_view id) const;

    // Removes the certificate file, or the revocation marker, stored under
    // id: the name itself is unlinked (a link there, not what it points to;
    // a directory there stays and is an Io error). Io(no_such_file_or_directory)
    // when nothing is there; Io(invalid_argument) for an unusable identifier.
    IdentityResult<void> remove_delegation(std::string_view id) const;
    IdentityResult<void> remove_revocation(std::string_view id) const;

    // Revocation documents of certificates the store does not hold yet, kept
    // aside in "delegations/pending" (one file "<name>.revocation.json" each)
    // until the certificate arrives. The store only keeps the bytes: what
    // they say, and how many may wait, is for the caller. The name follows
    // the rules of a certificate's identifier. Saving never replaces
    // (Io(file_exists) naming the file); the listing gives the names of the
    // files there, sorted, and an empty list when there is no such directory.
    std::filesystem::path pending_revocations_dir() const;
    std::filesystem::path pending_revocation_path(std::string_view name) const;  // pure
    IdentityResult<void> save_new_pending_revocation(std::string_view name, std::string_view bytes) const;
    IdentityResult<std::string> read_pending_revocation(std::string_view name) const;
    IdentityResult<std::vector<std::string>> list_pending_revocations() const;
    // The same names, unsorted, each given to `each` as the directory is
    // read, so that a caller that counts or picks a few holds no list;
    // returns how many there were.
    IdentityResult<std::size_t> scan_pending_revocations(const std::function<void(std::string_view)>& each) const;
    IdentityResult<void> remove_pending_revocation(std::string_view name) const;

    // An exclusive lock on "delegations/.write.lock", held until the value is
    // destroyed, that the writers of certificates and revocation markers
    // take so that revoking, importing and pruning never interleave (each
    // save already checks and writes in one step; readers never take it).
    // It waits like the store's own lock (lock_wait), then fails with
    // Io(StoreFileFault::LockHeld) naming the file.
    class WriteLock {
    public:
        explicit WriteLock(int fd) noexcept : fd_(fd) {}
        WriteLock(const WriteLock&) = delete;
        WriteLock& operator=(const WriteLock&) = delete;
        WriteLock(WriteLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
        WriteLock& operator=(WriteLock&&) = delete;
        ~WriteLock();

    private:
        int fd_;
    };
    IdentityResult<WriteLock> lock_delegations() const;

    // Many writes to the delegations directory made durable together, for
    // bulk writers whose input can be read again until commit() succeeds
    // (a feed catching up keeps its cursor where it was until then). While
    // the batch is open, the writes the opening thread makes go into place
    // at once as always (readers see each whole) but are flushed to disk
    // only by commit(): one flush of the file system that holds the store,
    // then of each directory written in. Until then a crash of the machine
    // can leave a file of the batch empty or cut short. So an open batch
    // keeps a marker in the delegations directory (".batch-<pid>-<16 hex
    // digits>-locked", locked while the batch is open), and the first batch
    // a process opens on a store repairs
    // what a batch cut short by a crash left (a crash of the machine ends
    // every process): the files of the delegations directory and of
    // pending_revocations_dir() changed since such a batch began that are
    // empty or hold a NUL byte (what no complete write of a document
    // leaves) are removed, then its marker. Revocations are never removed,
    // whatever they hold: a revocation marker (or a revocation kept in
    // pending_revocations_dir()) that a crash left empty still revokes. A
    // batch counts as cut short when its writer is gone: its marker's lock
    // can be taken; a marker whose writer held no lock (an older version's)
    // when its pid does not answer here or it is ten minutes old.
    // Io(device_or_resource_busy) when the thread has a batch
    // open already. Destroying an open batch commits it, errors ignored;
    // a batch belongs to its thread and is committed there.
    class WriteBatch {
    public:
        WriteBatch(WriteBatch&& other) noexcept;
        WriteBatch& operator=(WriteBatch&&) = delete;
        WriteBatch(const WriteBatch&) = delete;
        WriteBatch& operator=(const WriteBatch&) = delete;
        ~WriteBatch();

        // Flushes what the batch wrote and closes it, also when the flush
        // fails (Io naming what failed; the marker then stays, so that
        // the next batch examines the files).
        IdentityResult<void> commit();

    private:
        friend class IdentityStore;
        explicit WriteBatch(std::unique_ptr<detail::WriteBatchState> state) noexcept;
        std::unique_ptr<detail::WriteBatchState> state_;
    };
    IdentityResult<WriteBatch> begin_write_batch() const;

    // Records of tools built on the store (a feed's settings, say), kept in
    // a directory of their own under the root (`dir`, "feeds" for
    // instance), which the identity scan passes over as it holds no
    // "identity.toml". A record is read like every record of the store:
    // without blocking, at most kMaxStoredRecordSize bytes, UTF-8, a regular
    // file (not a link) that the store's owner trusts; it is replaced
    // atomically, and its directory is created 0755 when missing. `dir` and
    // `name` are one file-name component each, not beginning with "." (the
    // store's lock and temporary files are hidden), and not a name of the
    // store's own ("delegations" for `dir`, "identity.toml" or "secret.key"
    // for `name`): anything else is Io(invalid_argument).
    std::filesystem::path side_records_dir(std::string_view dir) const;  // pure
    // The record's text; nothing when there is no such record (or no such
    // directory). Io naming the file for anything that cannot be read.
    IdentityResult<std::optional<std::string>> read_side_record(std::string_view dir, std::string_view name) const;
    // The same with a bound of its own instead of kMaxStoredRecordSize, for
    // a record that lists many things (the trust list).
    IdentityResult<std::optional<std::string>> read_large_side_record(std::string_view dir, std::string_view name,
                                                                      std::size_t limit) const;
    IdentityResult<void> write_side_record(std::string_view dir, std::string_view name, std::string_view bytes) const;
    // True when the record was removed, false when there was none.
    IdentityResult<bool> remove_side_record(std::string_view dir, std::string_view name) const;
    // The names of the regular files of `dir` that do not begin with ".",
    // sorted; an empty list when there is no such directory.
    IdentityResult<std::vector<std::string>> list_side_records(std::string_view dir) const;
    // An exclusive lock on "<dir>/.lock" for writers that read, change and
    // write back a record of `dir`, waiting as lock_delegations does.
    IdentityResult<WriteLock> lock_side_records(std::string_view dir) const;
    // The same in a directory `sub` of `dir` ("feeds/main.chains", say), one
    // file-name component as `dir` is, for a tool that keeps many records of
    // one kind apart from the others: every directory on the way is
    // believed only as `dir` is. A lock is taken on `dir`.
    IdentityResult<std::optional<std::string>> read_side_record(std::string_view dir, std::string_view sub,
                                                                std::string_view name) const;
    IdentityResult<void> write_side_record(std::string_view dir, std::string_view sub, std::string_view name,
                                           std::string_view bytes) const;
    IdentityResult<bool> remove_side_record(std::string_view dir, std::string_view sub, std::string_view name) const;
    IdentityResult<std::vector<std::string>> list_side_records(std::string_view dir, std::string_view sub) const;

private:
    IdentityStore(std::filesystem::path root, StoreConfig config, ::uid_t owner)
        : root_(std::move(root)), config_(std::move(config)), owner_(owner) {}

    // open, with write_config false refusing a root without "config.toml"
    // (Io(NotAStore)) instead of writing one.
    static IdentityResult<IdentityStore> open_root(const std::filesystem::path& root, bool write_config);

    // An identity's record and the directory it was found in.
    struct FoundIdentity {
        StoredIdentity record;
        std::filesystem::path dir;
    };
    IdentityResult<FoundIdentity> find_by_name(std::string_view name) const;
    // list_delegation_files with the files in the order the directory gave
    // them, which is the order the delegate journal is rewritten in.
    IdentityResult<DelegationListing> list_delegation_files_as_listed() const;
    // Puts the files of such a listing in list_delegation_files' order;
    // gives, for each place, the file's place before.
    static std::vector<std::size_t> order_listing(DelegationListing& listing);
    IdentityResult<void> save_identity(const Identity& identity, const SecretKey* secret,
                                       std::optional<std::string_view> password) const;
    IdentityResult<void> create_whole(const Identity& identity, const SecretKey* secret,
                                      std::optional<std::string_view> password, NameCheck names) const;
    // "identity.toml" (and "secret.key" when there is a secret) in dir.
    IdentityResult<void> write_identity_files(const std::filesystem::path& dir, const Identity& identity,
                                              const SecretKey* secret, std::optional<std::string_view> password) const;

    std::filesystem::path root_;
    StoreConfig config_;
    ::uid_t owner_;  // of the root directory, when opened
    std::optional<std::chrono::milliseconds> lock_wait_ = kDefaultLockWait;
};

}  // namespace quorix::identity
