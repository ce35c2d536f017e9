#include "quorix/identity/names.hpp"

#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace quorix::identity {

namespace {

// The code point at i, advancing past it; negative for a byte that is not
// part of well-formed UTF-8.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    auto at = static_cast<std::int64_t>(i);
    UChar32 c = 0;
    U8_NEXT(s, at, length, c);
    i = static_cast<std::size_t>(at);
    return c;
}

bool is_control(UChar32 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_default_ignorable(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0; }

IdentityError not_utf8() { return IdentityError::invalid_name("an identity name must be well-formed UTF-8"); }

// name without its default-ignorable code points; nothing when it is not
// well-formed UTF-8.
std::optional<std::string> without_ignorables(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t start = i;
        const UChar32 c = next_code_point(name, i);
        if (c < 0) return std::nullopt;
        if (!is_default_ignorable(c)) out.append(name.substr(start, i - start));
    }
    return out;
}

using SpoofChecker = std::unique_ptr<USpoofChecker, decltype(&uspoof_close)>;

IdentityResult<SpoofChecker> open_spoof_checker() {
    UErrorCode status = U_ZERO_ERROR;
    SpoofChecker checker(uspoof_open(&status), &uspoof_close);
    if (U_FAILURE(status)) {
        return std::unexpected(
            IdentityError::serialization(std::string("cannot open the confusable checker: ") + u_errorName(status)));
    }
    return checker;
}

IdentityResult<std::string> skeleton_with(const USpoofChecker* checker, std::string_view name) {
    auto visible = without_ignorables(name);
    if (!visible) return std::unexpected(not_utf8());
    UErrorCode status = U_ZERO_ERROR;
    // A skeleton is seldom longer than its text; the first call says how
    // long it is when it is.
    std::string out(visible->size() * 2 + 16, '\0');
    int32_t length = uspoof_getSkeletonUTF8(checker, 0, visible->data(), static_cast<int32_t>(visible->size()),
                                            out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(length) + 1, '\0');
        length = uspoof_getSkeletonUTF8(checker, 0, visible->data(), static_cast<int32_t>(visible->size()), out.data(),
                                        static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) {
        return std::unexpected(IdentityError::serialization(std::string("cannot compute the confusable skeleton: ") +
                                                            u_errorName(status)));
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

IdentityResult<void> check_identity_name(std::string_view name) {
    if (name.empty()) return std::unexpected(IdentityError::invalid_name("an identity needs a non-empty name"));
    bool ignorable = false;
    UChar32 first = -1;
    UChar32 last = -1;
    std::size_t i = 0;
    while (i < name.size()) {
        const UChar32 c = next_code_point(name, i);
        if (c < 0) return std::unexpected(not_utf8());
        if (is_control(c)) {
            return std::unexpected(IdentityError::invalid_name("an identity name may not contain control characters"));
        }
        ignorable = ignorable || is_default_ignorable(c);
        if (first < 0) first = c;
        last = c;
    }
    if (ignorable) {
        return std::unexpected(IdentityError::invalid_name(
            "an identity name may not contain invisible characters (default-ignorable code points such as U+200B)"));
    }
    if (u_isUWhiteSpace(first) || u_isUWhiteSpace(last)) {
        return std::unexpected(IdentityError::invalid_name("an identity name may not begin or end with white space"));
    }
    return {};
}

IdentityResult<std::string> name_skeleton(std::string_view name) {
    auto checker = open_spoof_checker();
    if (!checker) return std::unexpected(std::move(checker.error()));
    return skeleton_with(checker->get(), name);
}

IdentityResult<std::optional<std::string>> find_confusable_name(std::string_view name,
                                                                std::span<const std::string> others) {
    auto checker = open_spoof_checker();
    if (!checker) return std::unexpected(std::move(checker.error()));
    auto wanted = skeleton_with(checker->get(), name);
    if (!wanted) return std::unexpected(std::move(wanted.error()));
    for (const auto& other : others) {
        if (other == name) continue;
        auto skeleton = skeleton_with(checker->get(), other);
        if (!skeleton) return std::unexpected(std::move(skeleton.error()));
        if (*skeleton == *wanted) return std::optional<std::string>(other);
    }
    return std::optional<std::string>();
}

}  // namespace quorix::identity
