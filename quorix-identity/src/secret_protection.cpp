#include "secret_protection.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <utility>

namespace quorix::identity::detail {

void wipe(std::string& text) noexcept {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void wipe(codec::Bytes& bytes) noexcept {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

namespace {

// The scrypt parameters are part of the encryption name.
constexpr std::string_view kScryptPrefix = "scrypt-n";
constexpr std::string_view kCipherSuffix = "+chacha20-poly1305";
constexpr int kLogN = 15;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kDerivedKeyLength = 32;

struct ScryptParams {
    int log_n;
    std::uint32_t r;
    std::uint32_t p;
};

std::string encryption_name(const ScryptParams& params) {
    return std::string(kScryptPrefix) + std::to_string(params.log_n) + "-r" + std::to_string(params.r) + "-p" +
           std::to_string(params.p) + std::string(kCipherSuffix);
}

// Reads a decimal number without sign or leading zeros at the front of text.
std::optional<std::uint32_t> take_number(std::string_view& text) {
    std::size_t len = 0;
    while (len < text.size() && text[len] >= '0' && text[len] <= '9') ++len;
    if (len == 0 || len > 4 || (len > 1 && text[0] == '0')) return std::nullopt;
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + len, value);
    text.remove_prefix(len);
    return value;
}

bool take_literal(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// Parameters beyond these bounds are refused rather than attempted: at most
// 256 MiB of scrypt memory and a bounded amount of work.
std::optional<ScryptParams> parse_encryption_name(std::string_view name) {
    if (!take_literal(name, kScryptPrefix)) return std::nullopt;
    const auto log_n = take_number(name);
    if (!log_n || !take_literal(name, "-r")) return std::nullopt;
    const auto r = take_number(name);
    if (!r || !take_literal(name, "-p")) return std::nullopt;
    const auto p = take_number(name);
    if (!p || name != kCipherSuffix) return std::nullopt;
    if (*log_n < 10 || *log_n > 20 || *r < 1 || *r > 32 || *p < 1 || *p > 16) return std::nullopt;
    const std::uint64_t memory = 128ull * *r * (1ull << *log_n);
    if (memory > (256ull << 20)) return std::nullopt;
    return ScryptParams{static_cast<int>(*log_n), *r, *p};
}

// Wipes the derived key when it goes out of scope.
struct DerivedKey {
    std::array<unsigned char, kDerivedKeyLength> bytes{};
    ~DerivedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool derive_key(std::string_view password, std::span<const unsigned char> salt, const ScryptParams& params,
                DerivedKey& out) {
    static const char kEmpty = 0;
    const std::uint64_t n = 1ull << params.log_n;
    const std::uint64_t max_memory = 128ull * params.r * (n + 2) + 128ull * params.r * params.p + 65536;
    return EVP_PBE_scrypt(password.empty() ? &kEmpty : password.data(), password.size(), salt.data(), salt.size(), n,
                          params.r, params.p, max_memory, out.bytes.data(), out.bytes.size()) == 1;
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

IdentityError protection_failed() {
    return IdentityError::serialization("the secret key could not be protected with the password");
}

IdentityResult<codec::Bytes> decode_field(std::string_view field, std::string_view text, std::size_t expected_length) {
    auto bytes = codec::base64_decode(text);
    if (!bytes) {
        return std::unexpected(
            IdentityError::serialization("invalid base64 in `" + std::string(field) + "`: " + bytes.error()));
    }
    if (bytes->size() != expected_length) {
        const std::size_t got = bytes->size();
        wipe(*bytes);
        std::string text(1, '`');  // not "`" + ...: g++ 12 sees a false -Wrestrict there
        text.append(field);
        return std::unexpected(IdentityError::serialization(
            std::move(text) + "` must hold " + std::to_string(expected_length) + " bytes, got " + std::to_string(got)));
    }
    return std::move(*bytes);
}

}  // namespace

IdentityResult<StoredSecretKey> protect(const SecretKey& secret, std::string_view password) {
    const ScryptParams params{kLogN, kScryptR, kScryptP};
    const std::string name = encryption_name(params);
    std::array<unsigned char, kSaltLength> salt{};
    std::array<unsigned char, kNonceLength> nonce{};
    if (RAND_bytes(salt.data(), salt.size()) != 1 || RAND_bytes(nonce.data(), nonce.size()) != 1) {
        return std::unexpected(protection_failed());
    }
    DerivedKey key;
    if (!derive_key(password, salt, params, key)) return std::unexpected(protection_failed());

    const auto& seed = secret.as_bytes();
    std::array<unsigned char, SecretKey::kLength + kTagLength> sealed{};
    CipherContext cipher;
    int len = 0;
    int final_len = 0;
    const bool ok =
        cipher.ctx != nullptr &&
        EVP_EncryptInit_ex(cipher.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
        EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(cipher.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                          static_cast<int>(name.size())) == 1 &&
        EVP_EncryptUpdate(cipher.ctx, sealed.data(), &len, seed.data(), static_cast<int>(seed.size())) == 1 &&
        len == static_cast<int>(seed.size()) && EVP_EncryptFinal_ex(cipher.ctx, sealed.data() + len, &final_len) == 1 &&
        final_len == 0 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                            sealed.data() + seed.size()) == 1;
    if (!ok) return std::unexpected(protection_failed());

    StoredSecretKey record;
    record.data = codec::base64_encode(sealed);
    record.encryption = name;
    record.salt = codec::base64_encode(salt);
    record.nonce = codec::base64_encode(nonce);
    return record;
}

IdentityResult<SecretKey> unprotect(const StoredSecretKey& record, std::optional<std::string_view> password) {
    if (record.encryption == kNoEncryption) {
        auto seed = decode_field("data", record.data, SecretKey::kLength);
        if (!seed) return std::unexpected(std::move(seed.error()));
        SecretKey key =
            SecretKey::from_seed(std::span<const std::uint8_t, SecretKey::kLength>(seed->data(), SecretKey::kLength));
        wipe(*seed);
        return key;
    }
    const auto params = parse_encryption_name(record.encryption);
    if (!params) return std::unexpected(IdentityError::serialization("unsupported encryption: " + record.encryption));
    if (!record.salt) return std::unexpected(IdentityError::serialization("missing field `salt`"));
    if (!record.nonce) return std::unexpected(IdentityError::serialization("missing field `nonce`"));
    auto salt = decode_field("salt", *record.salt, kSaltLength);
    if (!salt) return std::unexpected(std::move(salt.error()));
    auto nonce = decode_field("nonce", *record.nonce, kNonceLength);
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    auto sealed = decode_field("data", record.data, SecretKey::kLength + kTagLength);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (!password) return std::unexpected(IdentityError::password_required());

    DerivedKey key;
    if (!derive_key(*password, *salt, *params, key)) {
        return std::unexpected(IdentityError::serialization("the key derivation of the secret key failed"));
    }
    std::array<unsigned char, SecretKey::kLength> seed{};
    CipherContext cipher;
    int len = 0;
    int final_len = 0;
    const bool ok =
        cipher.ctx != nullptr &&
        EVP_DecryptInit_ex(cipher.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) == 1 &&
        EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes.data(), nonce->data()) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(record.encryption.data()),
                          static_cast<int>(record.encryption.size())) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, seed.data(), &len, sealed->data(), static_cast<int>(SecretKey::kLength)) == 1 &&
        len == static_cast<int>(SecretKey::kLength) &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength),
                            sealed->data() + SecretKey::kLength) == 1 &&
        EVP_DecryptFinal_ex(cipher.ctx, seed.data() + len, &final_len) == 1;
    if (!ok) {
        OPENSSL_cleanse(seed.data(), seed.size());
        return std::unexpected(IdentityError::invalid_password());
    }
    SecretKey secret = SecretKey::from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return secret;
}

}  // namespace quorix::identity::detail
