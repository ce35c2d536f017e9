#include "quorix/request/content_digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <span>

#include "quorix/identity/codec.hpp"
#include "quorix/request/structured_fields.hpp"

namespace quorix::request {

namespace {

// SHA-256 looked up once: SHA256() looks the algorithm up in OpenSSL's
// providers on every call, which costs more than hashing a small body.
const EVP_MD* sha256_algorithm() {
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // kept until the process ends
    return algorithm;
}

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> sha256(std::string_view body) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> out{};
    const EVP_MD* algorithm = sha256_algorithm();
    if (algorithm == nullptr ||
        EVP_Digest(body.data(), body.size(), out.data(), nullptr, algorithm, nullptr) != 1) {
        SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), out.data());
    }
    return out;
}

}  // namespace

std::string content_digest(std::string_view body) {
    const auto digest = sha256(body);
    return "sha-256=:" + identity::codec::base64_encode(digest) + ":";
}

RequestResult<void> check_content_digest(std::string_view field_value, std::string_view body) {
    auto dictionary = sf::parse_dictionary(field_value);
    if (!dictionary) {
        return fail("the Content-Digest field is malformed: " + dictionary.error().message());
    }
    const sf::Member* member = sf::find(*dictionary, "sha-256");
    if (member == nullptr) {
        return fail("the Content-Digest field has no sha-256 digest");
    }
    if (member->is_inner_list || member->item.value.kind != sf::BareItem::Kind::ByteSequence ||
        member->item.value.text.size() != SHA256_DIGEST_LENGTH) {
        return fail("the sha-256 digest of the Content-Digest field is not 32 bytes");
    }
    const auto digest = sha256(body);
    if (CRYPTO_memcmp(digest.data(), member->item.value.text.data(), digest.size()) != 0) {
        return fail("the body does not match its Content-Digest");
    }
    return {};
}

}  // namespace quorix::request
