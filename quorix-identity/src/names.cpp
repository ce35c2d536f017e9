#include "quorix/identity/names.hpp"

#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// The code points of text; a byte that is not part of well-formed UTF-8
// stands for itself, below any code point's value.
std::vector<std::int32_t> code_points(std::string_view text) {
    std::vector<std::int32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const UChar32 c = next_code_point(text, i);
        if (c >= 0) {
            out.push_back(c);
            continue;
        }
        for (std::size_t j = start; j < i; ++j) out.push_back(-1 - static_cast<unsigned char>(text[j]));
    }
    return out;
}

std::optional<std::size_t> bounded_distance(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b,
                                            std::size_t limit) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    if ((n > m ? n - m : m - n) > limit) return std::nullopt;
    // Only the cells within `limit` of the diagonal can stay within the
    // limit; each row computes those and marks the cells just outside them
    // as beyond it, so that a row costs O(limit).
    const std::size_t beyond = limit + 1;
    std::vector<std::size_t> previous(m + 2, beyond);
    std::vector<std::size_t> current(m + 2, beyond);
    for (std::size_t j = 0; j <= std::min(m, limit); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t from = i > limit ? i - limit : 1;
        const std::size_t to = std::min(m, i + limit);
        current[from - 1] = from == 1 && i <= limit ? i : beyond;
        std::size_t best = current[from - 1];
        for (std::size_t j = from; j <= to; ++j) {
            const std::size_t substitute = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            const std::size_t value = std::min({substitute, previous[j] + 1, current[j - 1] + 1, beyond});
            current[j] = value;
            best = std::min(best, value);
        }
        current[to + 1] = beyond;
        if (best > limit) return std::nullopt;
        previous.swap(current);
    }
    if (previous[m] > limit) return std::nullopt;
    return previous[m];
}

// A code point takes at most four bytes: texts whose byte lengths differ
// more than that allows are far apart without being decoded.
bool lengths_allow(std::size_t a, std::size_t b, std::size_t limit) {
    return std::max(a, b) <= 4 * (std::min(a, b) + limit);
}

}  // namespace

std::optional<std::size_t> bounded_edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
    if (!lengths_allow(a.size(), b.size(), limit)) return std::nullopt;
    return bounded_distance(code_points(a), code_points(b), limit);
}

SimilarNames::SimilarNames(std::string_view wanted) : wanted_(wanted), wanted_code_points_(code_points(wanted)) {
    const std::size_t length = wanted_code_points_.size();
    limit_ = std::min(kMaxSuggestionDistance, length > 0 ? length - 1 : 0);
}

void SimilarNames::consider(std::string_view name) {
    if (limit_ == 0 || name == wanted_ || !lengths_allow(wanted_.size(), name.size(), limit_)) return;
    const auto distance = bounded_distance(wanted_code_points_, code_points(name), limit_);
    if (!distance) return;
    for (const auto& [d, kept] : kept_) {
        if (kept == name) return;
    }
    std::pair<std::size_t, std::string> entry{*distance, std::string(name)};
    const auto at = std::lower_bound(kept_.begin(), kept_.end(), entry);
    if (at - kept_.begin() >= static_cast<std::ptrdiff_t>(kMaxSimilarNames)) return;
    kept_.insert(at, std::move(entry));
    if (kept_.size() > kMaxSimilarNames) kept_.pop_back();
}

std::vector<std::string> SimilarNames::names() const {
    std::vector<std::string> out;
    out.reserve(kept_.size());
    for (const auto& [distance, name] : kept_) out.push_back(name);
    return out;
}

}  // namespace quorix::identity
