#include "quorix/request/grant_field.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <tuple>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/identity/codec.hpp"

namespace quorix::request {

// base64url is written here: OpenSSL's and the codec's base64 know only the
// standard alphabet, and translating a certificate's text to it costs a
// copy per request.
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> url_values() {
    std::array<std::int8_t, 256> out{};
    for (auto& v : out) v = -1;
    for (int i = 0; i < 64; ++i) out[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<std::int8_t>(i);
    return out;
}

constexpr std::array<std::int8_t, 256> kUrlValues = url_values();

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kUrlAlphabet[n >> 18];
        out += kUrlAlphabet[(n >> 12) & 63];
        out += kUrlAlphabet[(n >> 6) & 63];
        out += kUrlAlphabet[n & 63];
    }
    if (bytes.size() - i == 1) {
        const std::uint32_t n = at(i) << 16;
        out += kUrlAlphabet[n >> 18];
        out += kUrlAlphabet[(n >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
        out += kUrlAlphabet[n >> 18];
        out += kUrlAlphabet[(n >> 12) & 63];
        out += kUrlAlphabet[(n >> 6) & 63];
    }
    return out;
}

RequestResult<std::string> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1) {
        return fail("not base64url: its length cannot be");
    }
    std::string out;
    out.resize(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
    std::size_t put = 0;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::int8_t v = kUrlValues[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            return fail("not base64url: it holds a character outside its alphabet at " + std::to_string(i));
        }
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out[put++] = static_cast<char>(bits >> 16);
            out[put++] = static_cast<char>(bits >> 8);
            out[put++] = static_cast<char>(bits);
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) {
        if ((bits & 0xf) != 0) return fail("not base64url: bits are left over");
        out[put++] = static_cast<char>(bits >> 4);
    } else if (count == 3) {
        if ((bits & 0x3) != 0) return fail("not base64url: bits are left over");
        out[put++] = static_cast<char>(bits >> 10);
        out[put++] = static_cast<char>(bits >> 2);
    }
    return out;
}

RequestResult<GrantCertificate> read_grant_field(std::string_view field_value) {
    auto text = base64url_decode(field_value);
    if (!text) {
        return fail("the " + std::string(kGrantField) + " field is " + text.error().message());
    }
    auto document = canonical::admit_document(*text);
    if (!document) {
        return fail("the certificate of the " + std::string(kGrantField) +
                    " field is not admitted: " + quoted_text(document.error().message(), 200));
    }
    auto delegation = canonical::verify_self_contained(*document);
    if (!delegation) {
        return fail("the certificate of the " + std::string(kGrantField) +
                    " field does not verify: " + quoted_text(delegation.error().message(), 200));
    }
    // The delegator key's bytes, for comparing with trusted keys without
    // encoding them: "did:key:z" and base58btc of 0xed 0x01 and the key.
    constexpr std::string_view kPrefix = "did:key:z";
    std::array<std::uint8_t, 32> delegator{};
    const std::string_view key_text = delegation->delegator_key;
    auto decoded = key_text.starts_with(kPrefix)
                       ? identity::codec::base58_decode(key_text.substr(kPrefix.size()))
                       : std::expected<identity::codec::Bytes, std::string>(std::unexpected(std::string("no did:key")));
    if (!decoded || decoded->size() != 34 || (*decoded)[0] != 0xed || (*decoded)[1] != 0x01) {
        return fail("the certificate of the " + std::string(kGrantField) + " field names a malformed delegator key");
    }
    std::copy(decoded->begin() + 2, decoded->end(), delegator.begin());
    std::string stored_id = delegation->id.to_base32();
    return GrantCertificate{std::move(*delegation), delegator, std::move(stored_id)};
}

CertificateCache::CertificateCache(std::size_t capacity) : capacity_(capacity) {
    if (sodium_init() < 0) {  // as the identity library: nothing can be verified without it
        std::fprintf(stderr, "quorix: libsodium could not be initialised\n");
        std::abort();
    }
    randombytes_buf(hash_key_.data(), hash_key_.size());
}

CertificateCache::Key CertificateCache::key_of(std::string_view field_value) const {
    static_assert(crypto_shorthash_siphashx24_BYTES == std::tuple_size_v<Key>);
    static_assert(crypto_shorthash_siphashx24_KEYBYTES == std::tuple_size_v<decltype(hash_key_)>);
    Key out{};
    crypto_shorthash_siphashx24(out.data(), reinterpret_cast<const unsigned char*>(field_value.data()),
                                field_value.size(), hash_key_.data());
    return out;
}

std::size_t CertificateCache::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t out = 0;
    std::memcpy(&out, key.data(), sizeof out);
    return out;
}

std::shared_ptr<const VerifiedGrant> CertificateCache::find(const Key& key) const {
    const std::lock_guard lock(mutex_);
    auto it = grants_.find(key);
    return it == grants_.end() ? nullptr : it->second;
}

void CertificateCache::insert(const Key& key, std::shared_ptr<const VerifiedGrant> grant) {
    if (capacity_ == 0) return;
    const std::lock_guard lock(mutex_);
    if (grants_.contains(key)) return;
    while (grants_.size() >= capacity_) {
        grants_.erase(order_.front());
        order_.pop_front();
    }
    grants_.emplace(key, std::move(grant));
    order_.push_back(key);
}

std::size_t CertificateCache::size() const {
    const std::lock_guard lock(mutex_);
    return grants_.size();
}

}  // namespace quorix::request
