#include "quorix/canonical/node.hpp"

#include <array>

#include "stop_internal.hpp"

namespace quorix::canonical {

namespace {

constexpr std::size_t kProofMemberCount = 5;

const std::string* string_member(const Json::object_t& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->second.is_string()) {
        return nullptr;
    }
    return it->second.get_ptr<const Json::string_t*>();
}

}  // namespace

Json Proof::to_json() const {
    // Only string members are inserted into a fresh object, so there is no
    // failing path here. Should the writer still throw (out of memory), the
    // process stops rather than let an exception leave the library.
    try {
        Json::object_t object;
        object.emplace(kProofTypeMember, proof_type);
        object.emplace(kCryptosuiteMember, cryptosuite);
        object.emplace(kVerificationMethodMember, verification_method);
        object.emplace(kProofPurposeMember, proof_purpose);
        object.emplace(kProofValueMember, proof_value);
        return Json(std::move(object));
    } catch (...) {
        detail::stop("proof serialization is infallible");
    }
}

std::optional<Proof> Proof::from_json(const Json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto& object = value.get_ref<const Json::object_t&>();
    if (object.size() != kProofMemberCount) {
        return std::nullopt;
    }
    const std::array<std::string_view, kProofMemberCount> keys{
        kProofTypeMember, kCryptosuiteMember, kVerificationMethodMember, kProofPurposeMember, kProofValueMember};
    std::array<const std::string*, kProofMemberCount> texts{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        texts[i] = string_member(object, keys[i]);
        if (texts[i] == nullptr) {
            return std::nullopt;
        }
    }
    return Proof{*texts[0], *texts[1], *texts[2], *texts[3], *texts[4]};
}

}  // namespace quorix::canonical
