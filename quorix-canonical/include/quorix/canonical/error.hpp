#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <variant>

#include "quorix/identity/error.hpp"

namespace quorix::canonical {

// Why the strict admission check rejected a document. Offsets count bytes
// from the start of the input, from 0.
struct AdmissionError {
    enum class Kind {
        Syntax,            // offset, reason
        TrailingContent,   // offset
        DuplicateMember,   // name, offset
        StringNotScalar,   // offset, reason
        UnsafeInteger,     // token
        NonIntegerNumber,  // token
        TooDeep,           // limit, offset
        TooLarge,          // len, limit
    };
    Kind kind = Kind::Syntax;
    std::size_t offset = 0;
    std::string reason;     // Syntax, StringNotScalar
    std::string name;       // DuplicateMember (after unescaping)
    std::string token;      // UnsafeInteger, NonIntegerNumber (as written)
    std::size_t limit = 0;  // TooDeep (128), TooLarge (20971520)
    std::size_t len = 0;    // TooLarge

    // E.g. `Syntax { offset: 3, reason: "expected a JSON value" }`.
    std::string message() const;
    [[deprecated("use message()")]] std::string to_string() const { return message(); }
    friend bool operator==(const AdmissionError&, const AdmissionError&) = default;
};

const char* kind_name(AdmissionError::Kind kind) noexcept;

// The error of the canonical-document library. Printed, it shows the variant
// name followed by its payload.
class CanonicalError {
public:
    enum class Kind { Lift, Directive, Proof, HashMismatch, Verification, Identity, Admission };

    static CanonicalError lift(std::string text) { return CanonicalError(Kind::Lift, std::move(text)); }
    static CanonicalError directive(std::string text) { return CanonicalError(Kind::Directive, std::move(text)); }
    static CanonicalError proof(std::string text) { return CanonicalError(Kind::Proof, std::move(text)); }
    static CanonicalError verification(std::string text) { return CanonicalError(Kind::Verification, std::move(text)); }
    static CanonicalError hash_mismatch(std::string expected, std::string actual);
    static CanonicalError identity(identity::IdentityError error);
    static CanonicalError admission(AdmissionError error);

    Kind kind() const noexcept { return kind_; }
    bool is(Kind k) const noexcept { return kind_ == k; }

    // The text of Lift, Directive, Proof and Verification (empty otherwise).
    const std::string& text() const noexcept { return text_; }
    // HashMismatch: the stored hash and the recomputed one.
    const std::string& expected() const noexcept { return text_; }
    const std::string& actual() const noexcept { return actual_; }
    const identity::IdentityError* identity_error() const noexcept;
    const AdmissionError* admission_error() const noexcept;

    // "Proof(node carries no proof)", "HashMismatch { expected: ..., actual: ... }",
    // "Admission(Syntax { ... })", "Identity(Invalid key format: ...)".
    std::string message() const;
    [[deprecated("use message()")]] std::string to_string() const { return message(); }

    friend bool operator==(const CanonicalError& a, const CanonicalError& b);

private:
    CanonicalError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::string actual_;
    std::variant<std::monostate, identity::IdentityError, AdmissionError> payload_;
};

const char* kind_name(CanonicalError::Kind kind) noexcept;

template <class T>
using CanonicalResult = std::expected<T, CanonicalError>;
// The earlier name of CanonicalResult.
template <class T>
using Result [[deprecated("use CanonicalResult")]] = CanonicalResult<T>;

}  // namespace quorix::canonical
