#pragma once

// Finding and opening the store, and the identities in it by name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "output.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::cli {

// The store directory: the explicit one, else QUORIX_STORE, else
// $XDG_DATA_HOME/quorix (an absolute XDG_DATA_HOME only), else
// $HOME/.local/share/quorix.
Outcome<std::filesystem::path> resolve_store_path(const std::optional<std::string>& explicit_path);
// Whether a command may create the store: only the commands that add an
// identity or a certificate do, in a missing or empty directory, or with
// --create in any directory; every other one needs an existing store and
// writes nothing into a directory that is not one.
enum class StoreUse { Existing, CreateWhenMissing, CreateAnywhere };
// CreateAnywhere with --create, else CreateWhenMissing.
StoreUse creating_store(bool create_option);

// Opens the store. The store refuses what others than its owner could have
// written (its root, "delegations", a record), naming it.
Outcome<identity::IdentityStore> open_store(const std::optional<std::string>& explicit_path,
                                            StoreUse use = StoreUse::Existing);

// Looks an identity up by name; an unknown name is a store failure.
Outcome<identity::Identity> load_identity(const identity::IdentityStore& store, std::string_view name);

// The existing store, opened as open_store does, and an identity in it by
// name.
struct StoreWithIdentity {
    identity::IdentityStore store;
    identity::Identity identity;
};
Outcome<StoreWithIdentity> open_with_identity(const std::optional<std::string>& explicit_path, std::string_view name);

// The command's failure for a name the store refused to give an identity
// (creating, renaming or importing one): a usage error for an ill-formed
// name, a store failure for one that looks like another identity's, which
// says that --allow-confusable would `verb` it anyway; nothing for any
// other error.
std::optional<Failure> name_refusal(const identity::IdentityError& error, const char* verb);
// The store's name check under --allow-confusable.
identity::NameCheck name_check(bool allow_confusable);

// An issuer named on the command line: an identity's name, a "did:key:"
// text, or the "did:quorix:" identifier of an identity in the store (one
// imported with "identity import" among them).
struct IssuerKey {
    identity::PublicKey key;
    std::string label;  // the name when the store knows the key, else the text
};
Outcome<IssuerKey> resolve_issuer(const identity::IdentityStore& store, std::string_view text);
// The key of a "did:key:" text, which needs no store; a usage failure
// naming the text when it is not one.
Outcome<identity::PublicKey> did_key_issuer(std::string_view text);
// resolve_issuer of the text when one is given; no issuer otherwise.
Outcome<std::optional<IssuerKey>> resolve_optional_issuer(const identity::IdentityStore& store,
                                                          const std::optional<std::string>& text);

// Why an identifier given on the command line names no stored grant
// (canonical::stored_name_for): a usage error for one that begins several
// stored names, a store failure when they cannot be listed.
Failure stored_name_failure(const canonical::FilingError& error);

// The stored bytes of a certificate, read by the store (never blocking,
// bounded, regular files only); a failure names the file.
Outcome<std::string> read_certificate_text(const identity::IdentityStore& store, const std::string& name);
// "cannot read FILE: why" for a certificate the store could not read.
std::string read_failure_text(const identity::IdentityStore& store, const std::string& name,
                              const identity::IdentityError& error);

// Whether a failure is the store's lock (or write lock) staying held.
bool lock_held(const identity::IdentityError& error);
bool lock_held(const canonical::FilingError& error);

// Runs write(store) for a write that takes the store's lock (creating,
// importing, renaming or deleting an identity) or its write lock (revoking,
// importing, pruning). The store waits a few
// seconds for another holder; with --wait, it then says once on standard
// error what it waits for and waits as long as it takes. A write that did
// not get the lock changed nothing, so it is simply run again.
void say_waiting_for_lock(const identity::IdentityStore& store);
template <class Write>
auto under_store_lock(const identity::IdentityStore& store, bool wait, Write&& write) {
    auto done = write(store);
    if (done || !wait || !lock_held(done.error())) {
        return done;
    }
    say_waiting_for_lock(store);
    identity::IdentityStore patient = store;
    patient.set_lock_wait(std::nullopt);
    return write(std::as_const(patient));
}

}  // namespace quorix::cli
