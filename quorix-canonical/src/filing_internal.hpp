#pragma once

// What the filing units share: their errors, a stored certificate read and
// verified, and markers filed without replacing any.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quorix/canonical/filing.hpp"

namespace quorix::canonical::detail {

using Kind = FilingError::Kind;

// How much of refused bytes an error keeps: admission's words depend on
// how the text begins (a byte order mark).
inline constexpr std::size_t kInputHead = 16;

FilingError filing_error(Kind kind, std::string what, std::string subject = {});
FilingError with_error(Kind kind, std::string what, CanonicalError cause, std::string subject = {});
FilingError store_error(std::string what, identity::IdentityError cause, std::string subject = {});

// The delegation identifier a stored document carries in its "@id" member,
// when it has a readable one.
std::optional<identity::DelegationId> carried_id(const Json& document);

// Whether the store refused because the name is taken, or found nothing.
bool taken(const identity::IdentityError& error);
bool absent(const identity::IdentityError& error);

// A stored certificate, read, admitted and verified self-contained:
// InvalidArgument, NotFound, Unreadable, NotAdmitted or NotVerified.
struct VerifiedCertificate {
    std::string text;
    Json document;
    identity::Delegation delegation;
};
FilingResult<VerifiedCertificate> read_verified_certificate(const identity::IdentityStore& store,
                                                            const std::string& name);

// Files `text` under every name of `names` that carries no marker; a name
// marked meanwhile keeps its marker. The names written, or the store's
// failure naming the name (and, in `written`, those written before).
// A name whose marker cannot be filed (too long for a file name) does not
// stop the others: they are filed, and the result is then the error of
// unmarkable_error for the first such name, with `written`.
FilingResult<std::vector<std::string>> file_markers(const identity::IdentityStore& store,
                                                    const std::vector<std::string>& names, const std::string& text);

// Store, naming the certificate stored as `name` that cannot be marked
// revoked because its marker's name would be too long, and what to do.
FilingError unmarkable_error(const identity::IdentityStore& store, const std::string& name,
                             identity::IdentityError cause);

}  // namespace quorix::canonical::detail
