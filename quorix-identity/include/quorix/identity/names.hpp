#pragma once

// Identity names: which texts may name an identity, and which names look
// alike. A listing shows names as text, so two identities whose names look
// the same could not be told apart there; the store refuses such names (see
// IdentityStore::create_identity).

#include <optional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace quorix::identity
