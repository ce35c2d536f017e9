#pragma once

// Identity names: which texts may name an identity, and which names look
// alike. A listing shows names as text, so two identities whose names look
// the same could not be told apart there; the store refuses such names (see
// IdentityStore::create_identity).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/identity/error.hpp"

namespace quorix::identity {

// Checks a text to be an identity's name: not empty, well-formed UTF-8,
// without control characters (C0, DEL, C1) or default-ignorable code points
// (invisible ones such as U+200B, U+00AD, U+2060), and not beginning or
// ending with white space. InvalidName saying which rule the text breaks.
IdentityResult<void> check_identity_name(std::string_view name);

// The UTS #39 confusable skeleton of name, taken after its default-ignorable
// code points are removed: two names with equal skeletons look alike.
// InvalidName for text that is not well-formed UTF-8.
IdentityResult<std::string> name_skeleton(std::string_view name);

// The first of others that looks like name (equal skeletons) without being
// name itself; nothing when none does. InvalidName when name or one of
// others is not well-formed UTF-8.
IdentityResult<std::optional<std::string>> find_confusable_name(std::string_view name,
                                                                std::span<const std::string> others);

// The edit distance between a and b (insertions, deletions and
// substitutions of code points; bytes that are not well-formed UTF-8 count
// one each) when it is at most `limit`, else nothing. Costs
// O(length x limit), whatever the texts.
std::optional<std::size_t> bounded_edit_distance(std::string_view a, std::string_view b, std::size_t limit);

// The names most like one that was not found, for a "did you mean" when a
// name is mistyped: of the names shown to consider(), those at most
// kMaxSuggestionDistance edits from it (and fewer edits than it has code
// points, so that a short name does not suggest every other short name),
// nearest first, at most kMaxSimilarNames of them. Each name costs work
// linear in its length, so a store of many identities is scanned once.
class SimilarNames {
public:
    static constexpr std::size_t kMaxSuggestionDistance = 2;
    static constexpr std::size_t kMaxSimilarNames = 3;

    explicit SimilarNames(std::string_view wanted);
    void consider(std::string_view name);
    // Nearest first; equally near ones in byte order, whatever order the
    // directory listed them in.
    std::vector<std::string> names() const;

private:
    std::string wanted_;
    std::vector<std::int32_t> wanted_code_points_;
    std::size_t limit_ = 0;
    std::vector<std::pair<std::size_t, std::string>> kept_;  // (distance, name), sorted
};

}  // namespace quorix::identity
