// libFuzzer target: the scope JSON reader. Any JSON text is read as a scope;
// an accepted scope writes a JSON form that reads back to an equal scope and
// answers the questions the lookup worker asks without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace qi = quorix::identity;
    // Glob matching costs the product of pattern and value lengths.
    if (size > 8192) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const quorix::Json value = quorix::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;

    const auto scope = qi::DelegationScope::from_json(value);
    if (!scope) {
        QUORIX_FUZZ_CHECK(!scope.error().text().empty(), "error has a description");
        return 0;
    }
    const auto again = qi::DelegationScope::from_json(scope->to_json());
    QUORIX_FUZZ_CHECK(again.has_value(), "written scope reads back");
    QUORIX_FUZZ_CHECK(*again == *scope, "written scope reads back equal");
    const std::string compact = scope->to_json_text();
    QUORIX_FUZZ_CHECK(quorix::Json::parse(compact, nullptr, false) == scope->to_json(),
                      "compact text is the JSON form");

    for (const auto p : qi::kAllPermissions) (void)scope->has_permission(p);
    (void)scope->allows_server("https://staging.example.com");
    (void)scope->allows_server(text);
    (void)scope->allows_project("acme/other");
    (void)scope->allows_view("release/main");
    return 0;
}
