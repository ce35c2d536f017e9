#include "quorix/identity/store_location.hpp"

#include <cstdlib>

namespace quorix::identity {

std::optional<std::string> process_environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string StoreLocationError::message() const {
    switch (kind) {
        case Kind::EmptyExplicit: return "the store directory is empty";
        case Kind::NoLocation: break;
    }
    return "no store directory: QUORIX_STORE, XDG_DATA_HOME and HOME are unset";
}

std::expected<std::filesystem::path, StoreLocationError> resolve_store_location(
    std::optional<std::string_view> explicit_path, const EnvironmentReader& environment) {
    if (explicit_path) {
        if (explicit_path->empty()) {
            return std::unexpected(StoreLocationError{StoreLocationError::Kind::EmptyExplicit});
        }
        return std::filesystem::path(*explicit_path);
    }
    auto read = [&](std::string_view name) -> std::optional<std::string> {
        auto value = environment ? environment(name) : std::nullopt;
        if (value && value->empty()) {
            return std::nullopt;
        }
        return value;
    };
    if (auto store = read("QUORIX_STORE")) {
        return std::filesystem::path(*store);
    }
    // The XDG base directory rule: a relative XDG_DATA_HOME is invalid and
    // ignored.
    if (auto xdg = read("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        return std::filesystem::path(*xdg) / "quorix";
    }
    if (auto home = read("HOME")) {
        return std::filesystem::path(*home) / ".local" / "share" / "quorix";
    }
    return std::unexpected(StoreLocationError{StoreLocationError::Kind::NoLocation});
}

}  // namespace quorix::identity
