#pragma once

// Finding and opening the store, and the identities in it by name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "output.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::cli {

// The store directory: the explicit one, else QUORIX_STORE, else
// $XDG_DATA_HOME/quorix, else $HOME/.local/share/quorix.
Outcome<std::filesystem::path> resolve_store_path(const std::optional<std::string>& explicit_path);
Outcome<identity::IdentityStore> open_store(const std::optional<std::string>& explicit_path);

// Looks an identity up by name; an unknown name is a store failure.
Outcome<identity::Identity> load_identity(const identity::IdentityStore& store, std::string_view name);

// The store, opened as open_store does, and an identity in it by name.
struct StoreWithIdentity {
    identity::IdentityStore store;
    identity::Identity identity;
};
Outcome<StoreWithIdentity> open_with_identity(const std::optional<std::string>& explicit_path, std::string_view name);

}  // namespace quorix::cli
