// libFuzzer target: the structured-field parser that reads Signature-Input,
// Signature and Content-Digest. Any text either fails with a message or
// gives a dictionary whose members write a text that reads back equal; a
// dictionary's inner lists give a signature base for a fixed request or a
// message, and a Content-Digest check answers without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quorix/request/content_digest.hpp"
#include "quorix/request/grant_field.hpp"
#include "quorix/request/message.hpp"
#include "quorix/request/structured_fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace rq = quorix::request;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)rq::check_content_digest(text, "{}");
    if (auto decoded = rq::base64url_decode(text)) {
        QUORIX_FUZZ_CHECK(rq::base64url_encode(*decoded) == text, "base64url reads only its canonical form");
    }

    auto parsed = rq::sf::parse_dictionary(text);
    if (!parsed) {
        QUORIX_FUZZ_CHECK(!parsed.error().message().empty(), "error has a message");
        return 0;
    }
    std::string written;
    for (const auto& member : *parsed) {
        if (!written.empty()) written += ", ";
        written += member.key;
        written += '=';
        written +=
            member.is_inner_list ? rq::sf::serialize_inner_list(member.list) : rq::sf::serialize_item(member.item);
    }
    auto again = rq::sf::parse_dictionary(written);
    QUORIX_FUZZ_CHECK(again.has_value(), "written dictionary reads back");
    QUORIX_FUZZ_CHECK(again->size() == parsed->size(), "written dictionary has the same members");
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        const auto& a = (*parsed)[i];
        const auto& b = (*again)[i];
        QUORIX_FUZZ_CHECK(a.key == b.key && a.is_inner_list == b.is_inner_list, "member reads back");
        if (a.is_inner_list) {
            QUORIX_FUZZ_CHECK(a.list == b.list, "inner list reads back equal");
        } else {
            QUORIX_FUZZ_CHECK(a.item == b.item, "item reads back equal");
        }
    }

    rq::HttpRequest request;
    request.method = "POST";
    request.target_uri = "https://example.com/foo?param=Value&Pet=dog";
    request.fields = {{"Date", "Tue, 20 Apr 2021 02:07:55 GMT"}, {"Content-Type", "application/json"}};
    request.body = "{}";
    auto target = rq::parse_target_uri(request.target_uri);
    QUORIX_FUZZ_CHECK(target.has_value(), "the fixed target URI parses");
    for (const auto& member : *parsed) {
        if (!member.is_inner_list) continue;
        auto base = rq::signature_base(request, *target, member.list);
        if (!base) {
            QUORIX_FUZZ_CHECK(!base.error().message().empty(), "base error has a message");
        } else {
            QUORIX_FUZZ_CHECK(base->find("\"@signature-params\": ") != std::string::npos, "base ends in its params");
        }
    }
    return 0;
}
