#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace quorix::config {

// Errors of the configuration library. Each variant displays a fixed message;
// the operating-system error of ReadError and WriteError travels with the
// value but is not part of the message.
class ConfigError {
public:
    struct ReadError {
        std::filesystem::path path;
        std::error_code source;
    };
    struct ParseError {
        std::string message;  // the TOML reader's own message
    };
    struct SerializeError {
        std::string message;  // the TOML writer's own message
    };
    struct WriteError {
        std::filesystem::path path;
        std::error_code source;
    };
    struct NoConfigDir {};

    using Variant = std::variant<ReadError, ParseError, SerializeError, WriteError, NoConfigDir>;

    ConfigError(Variant v) : value_(std::move(v)) {}  // NOLINT: implicit by design

    const Variant& value() const noexcept { return value_; }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }

    // The display text, e.g. "Failed to read configuration file: /etc/x.toml".
    std::string message() const;

    friend bool operator==(const ConfigError& a, const ConfigError& b) {
        return a.message() == b.message() && a.value_.index() == b.value_.index();
    }

private:
    Variant value_;
};

}  // namespace quorix::config
