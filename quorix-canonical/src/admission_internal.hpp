#pragma once

// Admission without building the document, for a caller that needs only a
// few of its members.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorix/canonical/error.hpp"

namespace quorix::canonical::detail {

// The admission check of `bytes` (check_admission), which also gives the
// string values of the top-level object's members named in `names`, in
// `values` (one slot per name): the strings the admitted document holds
// under those names, escapes decoded. A slot stays empty when its member is
// absent or not a string, or the document is not an object. On an
// admission error the slots hold nothing that can be relied on.
std::expected<void, AdmissionError> admit_reading_members(std::string_view bytes,
                                                          std::span<const std::string_view> names,
                                                          std::span<std::optional<std::string>> values);

// The text with every escape decoded as the admission check decodes it
// inside a string. In a JSON document a reverse solidus stands only inside
// strings, and each starts an escape, so decoding the whole text left to
// right decodes every string exactly. A malformed escape (which no admitted
// document holds) is kept as it stands.
std::string decode_escapes(std::string_view text);

}  // namespace quorix::canonical::detail
