// The examples of RFC 9421 (Appendix B.2) and RFC 9530, byte for byte.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "quorix/identity/codec.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/signing.hpp"
#include "quorix/request/content_digest.hpp"
#include "quorix/request/grant_field.hpp"
#include "quorix/request/message.hpp"
#include "quorix/request/structured_fields.hpp"

namespace quorix::request {
namespace {

// The test request of RFC 9421 Appendix B.2.
HttpRequest test_request() {
    HttpRequest request;
    request.method = "POST";
    request.target_uri = "https://example.com/foo?param=Value&Pet=dog";
    request.fields = {
        {"Host", "example.com"},
        {"Date", "Tue, 20 Apr 2021 02:07:55 GMT"},
        {"Content-Type", "application/json"},
        {"Content-Digest",
         "sha-512=:WZDPaVn/7XgHaAy8pmojAkGWoRx2UFChF41A2svX+TaPm+AbwAgBWnrIiYllu7BNNyealdVLvRwEmTHWXvJwew==:"},
        {"Content-Length", "18"},
    };
    request.body = R"({"hello": "world"})";
    return request;
}

std::string base_of(const std::string& signature_input, const std::string& label) {
    auto dictionary = sf::parse_dictionary(signature_input);
    EXPECT_TRUE(dictionary.has_value()) << dictionary.error().message();
    const sf::Member* member = sf::find(*dictionary, label);
    EXPECT_NE(member, nullptr);
    const HttpRequest request = test_request();
    auto target = parse_target_uri(request.target_uri);
    EXPECT_TRUE(target.has_value());
    auto base = signature_base(request, *target, member->list);
    EXPECT_TRUE(base.has_value()) << base.error().message();
    return base.value_or("");
}

struct BaseCase {
    const char* section;
    const char* label;
    const char* signature_input;
    const char* base;
};

TEST(Rfc9421Examples, SignatureBasesOfAppendixB2) {
    const BaseCase cases[] = {
        {"B.2.1", "sig-b21", R"(sig-b21=();created=1618884473;keyid="test-key-rsa-pss";nonce="b3k2pp5k7z-50gnwp.yemd")",
         R"("@signature-params": ();created=1618884473;keyid="test-key-rsa-pss";nonce="b3k2pp5k7z-50gnwp.yemd")"},
        {"B.2.2", "sig-b22",
         R"(sig-b22=("@authority" "content-digest" "@query-param";name="Pet");created=1618884473;keyid="test-key-rsa-pss";tag="header-example")",
         "\"@authority\": example.com\n"
         "\"content-digest\": "
         "sha-512=:WZDPaVn/7XgHaAy8pmojAkGWoRx2UFChF41A2svX+TaPm+AbwAgBWnrIiYllu7BNNyealdVLvRwEmTHWXvJwew==:\n"
         "\"@query-param\";name=\"Pet\": dog\n"
         R"("@signature-params": ("@authority" "content-digest" "@query-param";name="Pet");created=1618884473;keyid="test-key-rsa-pss";tag="header-example")"},
        {"B.2.3", "sig-b23",
         R"(sig-b23=("date" "@method" "@path" "@query" "@authority" "content-type" "content-digest" "content-length");created=1618884473;keyid="test-key-rsa-pss")",
         "\"date\": Tue, 20 Apr 2021 02:07:55 GMT\n"
         "\"@method\": POST\n"
         "\"@path\": /foo\n"
         "\"@query\": ?param=Value&Pet=dog\n"
         "\"@authority\": example.com\n"
         "\"content-type\": application/json\n"
         "\"content-digest\": "
         "sha-512=:WZDPaVn/7XgHaAy8pmojAkGWoRx2UFChF41A2svX+TaPm+AbwAgBWnrIiYllu7BNNyealdVLvRwEmTHWXvJwew==:\n"
         "\"content-length\": 18\n"
         R"("@signature-params": ("date" "@method" "@path" "@query" "@authority" "content-type" "content-digest" "content-length");created=1618884473;keyid="test-key-rsa-pss")"},
        {"B.2.5", "sig-b25",
         R"(sig-b25=("date" "@authority" "content-type");created=1618884473;keyid="test-shared-secret")",
         "\"date\": Tue, 20 Apr 2021 02:07:55 GMT\n"
         "\"@authority\": example.com\n"
         "\"content-type\": application/json\n"
         R"("@signature-params": ("date" "@authority" "content-type");created=1618884473;keyid="test-shared-secret")"},
        {"B.2.6", "sig-b26",
         R"(sig-b26=("date" "@method" "@path" "@authority" "content-type" "content-length");created=1618884473;keyid="test-key-ed25519")",
         "\"date\": Tue, 20 Apr 2021 02:07:55 GMT\n"
         "\"@method\": POST\n"
         "\"@path\": /foo\n"
         "\"@authority\": example.com\n"
         "\"content-type\": application/json\n"
         "\"content-length\": 18\n"
         R"("@signature-params": ("date" "@method" "@path" "@authority" "content-type" "content-length");created=1618884473;keyid="test-key-ed25519")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        EXPECT_EQ(base_of(c.signature_input, c.label), c.base);
    }
}

// B.2.6: the ed25519 signature of test-key-ed25519 (B.1.4) over that base.
TEST(Rfc9421Examples, Ed25519SignatureOfB26) {
    auto seed = base64url_decode("n4Ni-HpISpVObnQMW0wOhCKROaIKqKtW_2ZYb2p9KcU");
    ASSERT_TRUE(seed.has_value());
    ASSERT_EQ(seed->size(), 32u);
    const auto key = identity::SecretKey::from_seed(
        std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(seed->data()), 32));
    auto public_bytes = base64url_decode("JrQLj5P_89iXES9-vFgrIy29clF9CC_oPPsw3c5D0bs");
    ASSERT_TRUE(public_bytes.has_value());
    EXPECT_EQ(std::string(key.public_key().as_bytes().begin(), key.public_key().as_bytes().end()), *public_bytes);

    const std::string base = base_of(
        R"(sig-b26=("date" "@method" "@path" "@authority" "content-type" "content-length");created=1618884473;keyid="test-key-ed25519")",
        "sig-b26");
    const auto message = std::span(reinterpret_cast<const std::uint8_t*>(base.data()), base.size());
    const identity::Signature signature = key.sign(message);
    const std::string expected =
        "wqcAqbmYJ2ji2glfAMaRy4gruYYnx2nEFN2HN6jrnDnQCK1u02Gb04v9EDgwUPiu4A0w6vuQv5lIp5WPpBKRCw==";
    EXPECT_EQ(identity::codec::base64_encode(signature.as_bytes()), expected);

    // And the RFC's Signature field verifies with the public key.
    auto field = sf::parse_dictionary("sig-b26=:" + expected + ":");
    ASSERT_TRUE(field.has_value());
    auto parsed = identity::Signature::from_slice(
        std::span(reinterpret_cast<const std::uint8_t*>(field->front().item.value.text.data()),
                  field->front().item.value.text.size()));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(key.public_key().verify(message, *parsed).has_value());
}

// RFC 9530 section 2 and Appendix B: the sha-256 digest of {"hello": "world"},
// and that of empty content.
TEST(Rfc9530Examples, Sha256ContentDigests) {
    EXPECT_EQ(content_digest(R"({"hello": "world"})"), "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:");
    EXPECT_EQ(content_digest(""), "sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=:");
    EXPECT_TRUE(check_content_digest("sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:", R"({"hello": "world"})")
                    .has_value());
    // A field carrying sha-512 as well: the sha-256 member is the one read.
    EXPECT_TRUE(
        check_content_digest(
            "sha-512=:WZDPaVn/7XgHaAy8pmojAkGWoRx2UFChF41A2svX+TaPm+AbwAgBWnrIiYllu7BNNyealdVLvRwEmTHWXvJwew==:, "
            "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:",
            R"({"hello": "world"})")
            .has_value());
    EXPECT_FALSE(check_content_digest("sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:", R"({"hello": "World"})")
                     .has_value());
    EXPECT_FALSE(
        check_content_digest(
            "sha-512=:WZDPaVn/7XgHaAy8pmojAkGWoRx2UFChF41A2svX+TaPm+AbwAgBWnrIiYllu7BNNyealdVLvRwEmTHWXvJwew==:",
            R"({"hello": "world"})")
            .has_value());
}

}  // namespace
}  // namespace quorix::request
