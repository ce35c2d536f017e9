#pragma once

// The delegate index kept beside the delegations directory: its text, and
// the directory state it is checked against.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/identity/store.hpp"

namespace quorix::identity::detail {

// Whatever is larger is neither written nor read: lookups list the files.
inline constexpr std::size_t kMaxDelegateIndexSize = 256U * 1024U * 1024U;

DelegationListing::DirectoryState directory_state(const struct ::stat& st) noexcept;

// The index's text: a header line, the directory state, the delegates and
// the files (names length-prefixed, as a name may hold any byte but "/"
// and NUL), and a BLAKE3 checksum of all that.
std::string delegate_index_text(const DelegationListing::DirectoryState& state,
                                const std::vector<DelegationListing::File>& files, const DelegateIndex& index);

struct ParsedDelegateIndex {
    DelegationListing::DirectoryState state;
    std::vector<DelegationListing::File> files;
    DelegateIndex index;
};
// The index a text holds; nothing for anything but a whole, well-formed
// text with its checksum.
std::optional<ParsedDelegateIndex> parse_delegate_index(std::string_view text);

}  // namespace quorix::identity::detail
