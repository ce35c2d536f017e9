#pragma once

// The exception classes of the Python package and the one way C++ code of the
// extension raises them: every failure of a library operation becomes one of
// these, carrying the library's message text.

#include <pybind11/pybind11.h>

#include <string>

#include "quorix/canonical/error.hpp"
#include "quorix/identity/error.hpp"

namespace quorix::python {

enum class ErrorClass {
    Error,               // quorix.Error: the base of all
    AdmissionError,      // bytes the strict admission check rejects
    VerificationError,   // a proof, key, DID or identifier relation that does not hold
    StoreError,          // the store directory or one of its files
    NotFoundError,       // an identity or certificate the store does not hold (a StoreError)
    AlreadyExistsError,  // an identity name already taken (a StoreError)
    PasswordRequired,    // a protected secret key read without a password
    InvalidPassword,     // a wrong password, or a tampered protected key
    InvalidArgument,     // an argument the operation cannot take (also a ValueError)
    TimeRangeError,      // an instant a Python datetime cannot hold (also a ValueError)
};

// Creates the classes as attributes of the module (their __module__ is
// "quorix").
void register_errors(pybind11::module_& module);

// A pending Python exception of the given class; thrown through pybind11 it
// reaches the caller as that exception.
[[noreturn]] void raise(ErrorClass kind, const std::string& message);

// The display text of a library error, without the variant name where the
// error carries a text of its own.
std::string message_of(const identity::IdentityError& error);
std::string message_of(const canonical::CanonicalError& error);

// The class that fits an identity-library error.
ErrorClass class_of(const identity::IdentityError& error);

}  // namespace quorix::python
