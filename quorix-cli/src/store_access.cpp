#include "store_access.hpp"

#include <cstdlib>

#include "views.hpp"

namespace quorix::cli {

namespace id = quorix::identity;

Outcome<std::filesystem::path> resolve_store_path(const std::optional<std::string>& explicit_path) {
    if (explicit_path) {
        if (explicit_path->empty()) {
            return fail(kExitUsage, "--store names no directory");
        }
        return std::filesystem::path(*explicit_path);
    }
    if (const char* env = std::getenv("QUORIX_STORE"); env != nullptr && *env != '\0') {
        return std::filesystem::path(env);
    }
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "quorix";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".local" / "share" / "quorix";
    }
    return fail(kExitStore, "no store directory: give --store or set QUORIX_STORE, XDG_DATA_HOME or HOME");
}

Outcome<id::IdentityStore> open_store(const std::optional<std::string>& explicit_path) {
    auto path = resolve_store_path(explicit_path);
    if (!path) {
        return std::unexpected(path.error());
    }
    auto store = id::IdentityStore::open(*path);
    if (!store) {
        return fail(kExitStore, "cannot open store " + path->string() + ": " + describe(store.error()));
    }
    return std::move(*store);
}

Outcome<id::Identity> load_identity(const id::IdentityStore& store, std::string_view name) {
    auto who = store.load_by_name(name);
    if (!who) {
        return fail(kExitStore, describe(who.error()));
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

}  // namespace quorix::cli
