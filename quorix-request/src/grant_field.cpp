#include "quorix/request/grant_field.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/identity/codec.hpp"

namespace quorix::request {

std::string base64url_encode(std::string_view bytes) {
    std::string out = identity::codec::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    while (!out.empty() && out.back() == '=') out.pop_back();
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

Result<std::string> base64url_decode(std::string_view text) {
    std::string standard;
    standard.reserve(text.size() + 2);
    for (const char c : text) {
        if (c == '+' || c == '/' || c == '=') {
            return fail("not base64url: it holds " + std::string(1, c));
        }
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    if (standard.size() % 4 == 1) {
        return fail("not base64url: its length cannot be");
    }
    while (standard.size() % 4 != 0) standard += '=';
    auto decoded = identity::codec::base64_decode(standard);
    if (!decoded) {
        return fail("not base64url: " + decoded.error());
    }
    return std::string(decoded->begin(), decoded->end());
}

Result<VerifiedGrant> read_grant_field(std::string_view field_value) {
    auto text = base64url_decode(field_value);
    if (!text) {
        return fail("the " + std::string(kGrantField) + " field is " + text.error().message);
    }
    auto document = canonical::admit_document(*text);
    if (!document) {
        return fail("the certificate of the " + std::string(kGrantField) + " field is not admitted: " +
                    quoted_text(document.error().to_string(), 200));
    }
    auto delegation = canonical::verify_self_contained(*document);
    if (!delegation) {
        return fail("the certificate of the " + std::string(kGrantField) + " field does not verify: " +
                    quoted_text(delegation.error().to_string(), 200));
    }
    auto delegator = canonical::delegator_public_key(*delegation);
    auto delegate = canonical::delegate_public_key(*delegation);
    if (!delegator || !delegate) {
        return fail("the certificate of the " + std::string(kGrantField) + " field names a malformed key");
    }
    std::string stored_id = delegation->id.to_base32();
    return VerifiedGrant{std::move(*delegation), *delegator, *delegate, std::move(stored_id)};
}

CertificateCache::Key CertificateCache::key_of(std::string_view field_value) {
    Key out{};
    SHA256(reinterpret_cast<const unsigned char*>(field_value.data()), field_value.size(), out.data());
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
