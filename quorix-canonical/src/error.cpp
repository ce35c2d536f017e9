#include "quorix/canonical/error.hpp"

#include <nlohmann/json.hpp>

namespace quorix::canonical {

namespace {
std::string quoted(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

const char* kind_name(AdmissionError::Kind kind) noexcept {
    using K = AdmissionError::Kind;
    switch (kind) {
        case K::Syntax: return "Syntax";
        case K::TrailingContent: return "TrailingContent";
        case K::DuplicateMember: return "DuplicateMember";
        case K::StringNotScalar: return "StringNotScalar";
        case K::UnsafeInteger: return "UnsafeInteger";
        case K::NonIntegerNumber: return "NonIntegerNumber";
        case K::TooDeep: return "TooDeep";
        case K::TooLarge: return "TooLarge";
    }
    return "?";
}

std::string AdmissionError::message() const {
    using K = AdmissionError::Kind;
    std::string out = kind_name(kind);
    switch (kind) {
        case K::Syntax:
        case K::StringNotScalar:
            out += " { offset: " + std::to_string(offset) + ", reason: " + quoted(reason) + " }";
            break;
        case K::TrailingContent: out += " { offset: " + std::to_string(offset) + " }"; break;
        case K::DuplicateMember:
            out += " { name: " + quoted(name) + ", offset: " + std::to_string(offset) + " }";
            break;
        case K::UnsafeInteger:
        case K::NonIntegerNumber: out += " { token: " + quoted(token) + " }"; break;
        case K::TooDeep:
            out += " { limit: " + std::to_string(limit) + ", offset: " + std::to_string(offset) + " }";
            break;
        case K::TooLarge: out += " { len: " + std::to_string(len) + ", limit: " + std::to_string(limit) + " }"; break;
    }
    return out;
}

CanonicalError CanonicalError::hash_mismatch(std::string expected, std::string actual) {
    CanonicalError e(Kind::HashMismatch, std::move(expected));
    e.actual_ = std::move(actual);
    return e;
}

CanonicalError CanonicalError::identity(identity::IdentityError error) {
    CanonicalError e(Kind::Identity, {});
    e.payload_ = std::move(error);
    return e;
}

CanonicalError CanonicalError::admission(AdmissionError error) {
    CanonicalError e(Kind::Admission, {});
    e.payload_ = std::move(error);
    return e;
}

const identity::IdentityError* CanonicalError::identity_error() const noexcept {
    return std::get_if<identity::IdentityError>(&payload_);
}

const AdmissionError* CanonicalError::admission_error() const noexcept {
    return std::get_if<AdmissionError>(&payload_);
}

bool operator==(const CanonicalError& a, const CanonicalError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.actual_ == b.actual_ && a.payload_ == b.payload_;
}

const char* kind_name(CanonicalError::Kind kind) noexcept {
    using K = CanonicalError::Kind;
    switch (kind) {
        case K::Lift: return "Lift";
        case K::Directive: return "Directive";
        case K::Proof: return "Proof";
        case K::HashMismatch: return "HashMismatch";
        case K::Verification: return "Verification";
        case K::Identity: return "Identity";
        case K::Admission: return "Admission";
    }
    return "?";
}

std::string CanonicalError::message() const {
    switch (kind_) {
        case Kind::Lift:
        case Kind::Directive:
        case Kind::Proof:
        case Kind::Verification: return std::string(kind_name(kind_)) + "(" + text_ + ")";
        case Kind::HashMismatch:
            return "HashMismatch { expected: " + quoted(text_) + ", actual: " + quoted(actual_) + " }";
        case Kind::Identity: return "Identity(" + identity_error()->message() + ")";
        case Kind::Admission: return "Admission(" + admission_error()->message() + ")";
    }
    return {};
}

}  // namespace quorix::canonical
