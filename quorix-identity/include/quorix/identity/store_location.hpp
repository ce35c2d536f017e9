#pragma once

// Where the store lives when a program is not told otherwise. One rule for
// every program over the store (the command line, the Python package):
// the explicit directory, else $QUORIX_STORE, else $XDG_DATA_HOME/quorix when
// XDG_DATA_HOME is an absolute path (a relative one is ignored), else
// $HOME/.local/share/quorix. Empty variables count as unset.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorix::identity {

// Reads one environment variable; nothing when it is unset.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_environment(std::string_view name);

// Why no store directory could be chosen.
struct StoreLocationError {
    enum class Kind {
        EmptyExplicit,  // an explicit directory was given as empty text
        NoLocation,     // no explicit directory and none of the variables set
    };
    Kind kind = Kind::NoLocation;

    // "the store directory is empty" or "no store directory: QUORIX_STORE,
    // XDG_DATA_HOME and HOME are unset".
    std::string message() const;
    friend bool operator==(const StoreLocationError&, const StoreLocationError&) = default;
};

// The store directory under the rule above. Nothing is created or checked
// on disk.
std::expected<std::filesystem::path, StoreLocationError> resolve_store_location(
    std::optional<std::string_view> explicit_path, const EnvironmentReader& environment = process_environment);

}  // namespace quorix::identity
