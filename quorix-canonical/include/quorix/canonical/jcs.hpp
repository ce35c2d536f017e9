#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "quorix/canonical/error.hpp"
#include "quorix/identity/json.hpp"

namespace quorix::canonical {

inline constexpr std::size_t kMaxDocumentSize = 20971520;  // 20 MiB
inline constexpr std::size_t kMaxDepth = 128;

// The strict admission check alone: nothing on success, the first fault
// otherwise.
std::expected<void, AdmissionError> check_admission(std::string_view bytes);

// The only way outside bytes become a JSON value: the strict admission check,
// which builds the value as it reads (the same value the JSON reader gives
// for those bytes, number types included).
CanonicalResult<Json> admit_document(std::string_view bytes);
inline CanonicalResult<Json> admit_document(std::span<const std::uint8_t> bytes) {
    return admit_document(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// RFC 8785 canonical text of a value: no white space, members sorted by the
// UTF-16 code units of their names, only the escapes RFC 8785 requires, and
// numbers in the ECMAScript Number-to-text form (integers as integers).
// No error result: every value admit_document gives canonicalizes. A value
// built in code that has no JSON text (a NaN or infinite double, a string or
// member name that is not valid UTF-8, a binary value) stops the process
// with "canonicalizing a Value is infallible" on standard error: a value
// that may hold outside text is first checked with check_canonical_text.
// Nesting is followed without recursion, so any depth that fits in memory
// is written.
std::string canonicalize(const Json& value);

// Whether canonicalize can write the value: every string and member name
// well-formed UTF-8, every number finite, no binary value. The Proof error
// names the first fault and its JSON Pointer, e.g.
// "value has no canonical text: text that is not UTF-8 at "/scope/projects/0"".
CanonicalResult<void> check_canonical_text(const Json& value);

}  // namespace quorix::canonical
