#include "quorix/config/error.hpp"

namespace quorix::config {

namespace {
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;
}  // namespace

std::string ConfigError::message() const {
    return std::visit(overloaded{
                          [](const ReadError& e) { return "Failed to read configuration file: " + e.path.string(); },
                          [](const ParseError& e) { return "Failed to parse configuration: " + e.message; },
                          [](const SerializeError& e) { return "Failed to serialize configuration: " + e.message; },
                          [](const WriteError& e) { return "Failed to write configuration file: " + e.path.string(); },
                          [](const NoConfigDir&) { return std::string("Could not determine configuration directory"); },
                      },
                      value_);
}

}  // namespace quorix::config
