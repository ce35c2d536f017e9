#include "errors.hpp"

#include <array>
#include <exception>
#include <new>

#include "quorix/identity/json.hpp"

namespace py = pybind11;

namespace quorix::python {

namespace {

constexpr std::size_t kClassCount = 10;

// Created once when the module is imported and kept for the life of the
// interpreter (never released, so no destructor runs after finalisation).
std::array<PyObject*, kClassCount> g_classes{};

PyObject* class_object(ErrorClass kind) { return g_classes.at(static_cast<std::size_t>(kind)); }

struct ClassSpec {
    ErrorClass kind;
    const char* name;
    const char* doc;
    ErrorClass base;
    PyObject* extra_base;  // a built-in class also derived from, or nullptr
};

}  // namespace

void register_errors(py::module_& module) {
    const ClassSpec specs[] = {
        {ErrorClass::Error, "Error", "Base class of every error the quorix package raises.", ErrorClass::Error,
         nullptr},
        {ErrorClass::AdmissionError, "AdmissionError",
         "The bytes are not an admitted document (strict JSON admission rejected them).", ErrorClass::Error, nullptr},
        {ErrorClass::VerificationError, "VerificationError",
         "A certificate or revocation did not verify: proof, content hash, keys, DIDs or identifier.",
         ErrorClass::Error, nullptr},
        {ErrorClass::StoreError, "StoreError", "The store directory or one of its files failed.", ErrorClass::Error,
         nullptr},
        {ErrorClass::NotFoundError, "NotFoundError", "The store holds no such identity or certificate.",
         ErrorClass::StoreError, nullptr},
        {ErrorClass::AlreadyExistsError, "AlreadyExistsError", "The store already holds an identity of that name.",
         ErrorClass::StoreError, nullptr},
        {ErrorClass::PasswordRequired, "PasswordRequired",
         "The secret key is protected by a password and none was given.", ErrorClass::Error, nullptr},
        {ErrorClass::InvalidPassword, "InvalidPassword",
         "The password does not open the protected secret key (or the key record was changed).", ErrorClass::Error,
         nullptr},
        {ErrorClass::InvalidArgument, "InvalidArgumentError",
         "An argument the operation cannot take, such as an unknown permission name.", ErrorClass::Error,
         PyExc_ValueError},
        {ErrorClass::TimeRangeError, "TimeRangeError",
         "An instant outside the years 1 to 9999, which a datetime cannot hold.", ErrorClass::Error, PyExc_ValueError},
    };
    for (const auto& spec : specs) {
        const std::string qualified = std::string("quorix.") + spec.name;
        PyObject* bases = nullptr;
        if (spec.kind == ErrorClass::Error) {
            bases = PyExc_Exception;
            Py_INCREF(bases);
        } else if (spec.extra_base != nullptr) {
            bases = PyTuple_Pack(2, class_object(spec.base), spec.extra_base);
        } else {
            bases = class_object(spec.base);
            Py_INCREF(bases);
        }
        if (bases == nullptr) {
            throw py::error_already_set();
        }
        PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), spec.doc, bases, nullptr);
        Py_DECREF(bases);
        if (cls == nullptr) {
            throw py::error_already_set();
        }
        g_classes.at(static_cast<std::size_t>(spec.kind)) = cls;
        Py_INCREF(cls);  // one reference for the module attribute
        module.add_object(spec.name, py::handle(cls));
    }

    // Failures that reach the boundary as C++ exceptions: the JSON library's
    // become quorix.Error; memory exhaustion stays MemoryError (pybind11's
    // own translation), anything else is a quorix.Error too.
    py::register_exception_translator([](std::exception_ptr pending) {
        if (!pending) {
            return;
        }
        try {
            std::rethrow_exception(pending);
        } catch (const Json::exception& e) {
            PyErr_SetString(class_object(ErrorClass::Error), e.what());
        }
    });
}

void raise(ErrorClass kind, const std::string& message) {
    // A message may quote bytes that are not UTF-8 (a name or a path given
    // as bytes): they are shown as escapes, so the exception always carries
    // its text.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    PyErr_SetObject(class_object(kind), text);
    Py_DECREF(text);
    throw py::error_already_set();
}

std::string message_of(const identity::IdentityError& error) { return error.message(); }

std::string message_of(const canonical::CanonicalError& error) {
    using Kind = canonical::CanonicalError::Kind;
    switch (error.kind()) {
        case Kind::Identity:
            return error.identity_error() != nullptr ? error.identity_error()->message() : error.message();
        case Kind::Admission:
            return error.admission_error() != nullptr ? error.admission_error()->message() : error.message();
        case Kind::HashMismatch: return error.message();
        default: return error.text().empty() ? error.message() : error.text();
    }
}

ErrorClass class_of(const identity::IdentityError& error) {
    using Kind = identity::IdentityError::Kind;
    switch (error.kind()) {
        case Kind::NotFound:
        case Kind::DelegationNotFound:
        case Kind::NoSecretKey: return ErrorClass::NotFoundError;
        case Kind::AlreadyExists: return ErrorClass::AlreadyExistsError;
        case Kind::PasswordRequired: return ErrorClass::PasswordRequired;
        case Kind::InvalidPassword: return ErrorClass::InvalidPassword;
        case Kind::InvalidSignature:
        case Kind::VerificationFailed: return ErrorClass::VerificationError;
        case Kind::InvalidKey:
        case Kind::InvalidBase32:
        case Kind::InvalidName:
        case Kind::ConfusableName:
        case Kind::InvalidTime:
        case Kind::InvalidScope: return ErrorClass::InvalidArgument;
        default: return ErrorClass::StoreError;
    }
}

}  // namespace quorix::python
