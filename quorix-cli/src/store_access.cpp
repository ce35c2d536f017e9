#include "store_access.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "arguments.hpp"
#include "files.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/store_location.hpp"
#include "views.hpp"

namespace quorix::cli {

namespace id = quorix::identity;

Outcome<std::filesystem::path> resolve_store_path(const std::optional<std::string>& explicit_path) {
    auto location =
        id::resolve_store_location(explicit_path ? std::optional<std::string_view>(*explicit_path) : std::nullopt);
    if (!location) {
        if (location.error().kind == id::StoreLocationError::Kind::EmptyExplicit) {
            return fail(kExitUsage, "--store names no directory");
        }
        return fail(kExitStore, "no store directory: give --store or set QUORIX_STORE, XDG_DATA_HOME or HOME");
    }
    return std::move(*location);
}

StoreUse creating_store(bool create_option) {
    return create_option ? StoreUse::CreateAnywhere : StoreUse::CreateWhenMissing;
}

Outcome<id::IdentityStore> open_store(const std::optional<std::string>& explicit_path, StoreUse use) {
    auto path = resolve_store_path(explicit_path);
    if (!path) {
        return std::unexpected(path.error());
    }
    if (use == StoreUse::Existing) {
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return fail(kExitStore, "cannot open store: no store at " + path->string() +
                                        " (create one with quorix identity create)");
        }
    }
    auto store = use == StoreUse::Existing ? id::IdentityStore::open_existing(*path)
                 : use == StoreUse::CreateAnywhere
                     ? id::IdentityStore::create(*path, id::StoreCreation::InAnyDirectory)
                     : id::IdentityStore::create(*path, id::StoreCreation::InEmptyDirectory);
    if (!store && store.error().io_error() == id::make_error_code(id::StoreFileFault::NotAStore)) {
        if (use == StoreUse::Existing) {
            return fail(kExitStore, "cannot open store: " + path->string() +
                                        " is not a quorix store (it holds no config.toml); nothing was written "
                                        "there (create one with quorix identity create)");
        }
        return fail(kExitStore, "cannot create a store in " + path->string() +
                                    ": the directory is not empty and holds no config.toml (give --create to "
                                    "make it a store anyway)");
    }
    if (!store) {
        return fail(kExitStore, "cannot open store " + path->string() + ": " + describe(store.error()));
    }
    return std::move(*store);
}

Outcome<id::Identity> load_identity(const id::IdentityStore& store, std::string_view name) {
    auto who = store.load_by_name(name);
    if (!who) {
        if (who.error().is(id::IdentityError::Kind::NotFound)) {
            return fail(kExitStore, describe(who.error()));
        }
        // The search reads every record of the store; say which store.
        return fail(kExitStore,
                    describe(who.error()) + " (reading the identity records of " + store.root().string() + ")");
    }
    return std::move(*who);
}

Outcome<StoreWithIdentity> open_with_identity(const std::optional<std::string>& explicit_path, std::string_view name) {
    auto store = open_store(explicit_path);
    if (!store) {
        return std::unexpected(store.error());
    }
    auto who = load_identity(*store, name);
    if (!who) {
        return std::unexpected(who.error());
    }
    return StoreWithIdentity{std::move(*store), std::move(*who)};
}

std::optional<Failure> name_refusal(const id::IdentityError& error, const char* verb) {
    if (error.is(id::IdentityError::Kind::InvalidName)) {
        return Failure{kExitUsage, error.text()};
    }
    if (error.is(id::IdentityError::Kind::ConfusableName)) {
        return Failure{kExitStore, "the name " + error.text() + "; give --allow-confusable to " + verb + " it anyway"};
    }
    return std::nullopt;
}

id::NameCheck name_check(bool allow_confusable) {
    return allow_confusable ? id::NameCheck::AllowConfusable : id::NameCheck::RefuseConfusable;
}

Outcome<IssuerKey> resolve_issuer(const id::IdentityStore& store, std::string_view text) {
    auto known_as = [&](const id::PublicKey& key) -> std::optional<std::string> {
        if (auto who = store.load_by_id(id::IdentityId::from_public_key(key))) {
            return who->name;
        }
        return std::nullopt;
    };
    if (text.starts_with("did:key:")) {
        auto key = did_key_issuer(text);
        if (!key) {
            return std::unexpected(key.error());
        }
        return IssuerKey{*key, known_as(*key).value_or(std::string(text))};
    }
    if (text.starts_with("did:quorix:")) {
        auto wanted = id::IdentityId::from_did(text);
        if (!wanted) {
            return fail(kExitUsage,
                        "issuer " + std::string(text) + " is not a did:quorix: " + describe(wanted.error()));
        }
        auto who = store.load_by_id(*wanted);
        if (who) {
            return IssuerKey{who->public_key, who->name};
        }
        if (!who.error().is(id::IdentityError::Kind::NotFound)) {
            return fail(kExitStore,
                        "cannot list the identities of " + store.root().string() + ": " + describe(who.error()));
        }
        return fail(kExitStore, "no identity " + std::string(text) +
                                    " in the store (import its public record with quorix identity import)");
    }
    auto who = load_identity(store, text);
    if (!who) {
        return std::unexpected(who.error());
    }
    return IssuerKey{who->public_key, who->name};
}

Outcome<id::PublicKey> did_key_issuer(std::string_view text) {
    auto key = id::PublicKey::from_did_key(text);
    if (!key) {
        return fail(kExitUsage, "issuer " + std::string(text) + " is not a did:key: " + describe(key.error()));
    }
    return std::move(*key);
}

Outcome<std::optional<IssuerKey>> resolve_optional_issuer(const id::IdentityStore& store,
                                                          const std::optional<std::string>& text) {
    if (!text) {
        return std::optional<IssuerKey>();
    }
    auto resolved = resolve_issuer(store, *text);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    return std::optional<IssuerKey>(std::move(*resolved));
}

Failure stored_name_failure(const canonical::FilingError& error) {
    return {error.is(canonical::FilingError::Kind::Ambiguous) ? kExitUsage : kExitStore, error.message()};
}

Outcome<std::string> read_certificate_text(const id::IdentityStore& store, const std::string& name) {
    auto read = store.read_delegation(name);
    if (read) {
        return std::move(*read);
    }
    return fail(kExitStore, read_failure_text(store, name, read.error()));
}

std::string read_failure_text(const id::IdentityStore& store, const std::string& name, const id::IdentityError& error) {
    const std::error_code& why = error.io_error();
    const std::string reason = why == id::make_error_code(id::StoreFileFault::TooLarge)
                                   ? "larger than " + size_text(id::kMaxStoredDocumentSize)
                                   : why.message();
    return "cannot read " + store.delegation_path(name).string() + ": " + reason;
}

bool lock_held(const id::IdentityError& error) {
    return error.io_error() == id::make_error_code(id::StoreFileFault::LockHeld);
}

bool lock_held(const canonical::FilingError& error) { return error.store_error && lock_held(*error.store_error); }

void say_waiting_for_lock(const id::IdentityStore& store) {
    std::cerr << "quorix: waiting for another process to release the store's lock " << (store.root() / ".lock").string()
              << std::endl;
}

}  // namespace quorix::cli
