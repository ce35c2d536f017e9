#include "operations.hpp"

#include <chrono>
#include <system_error>
#include <variant>

#include "feed_operations.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store_location.hpp"
#include "quorix/identity/time.hpp"
#include "quorix/identity/usage.hpp"
#include "quorix/request/signing.hpp"

namespace quorix::python {

namespace id = quorix::identity;
namespace qc = quorix::canonical;

namespace {

std::unexpected<Failure> from(const id::IdentityError& error, const std::string& prefix = {}) {
    return failure(class_of(error), prefix + message_of(error));
}

std::unexpected<Failure> from(const qc::CanonicalError& error, ErrorClass fallback, const std::string& prefix = {}) {
    if (error.is(qc::CanonicalError::Kind::Admission)) {
        return failure(ErrorClass::AdmissionError, prefix + message_of(error));
    }
    if (error.is(qc::CanonicalError::Kind::Identity) && error.identity_error() != nullptr &&
        fallback != ErrorClass::VerificationError) {
        return from(*error.identity_error(), prefix);
    }
    return failure(fallback, prefix + message_of(error));
}

// The secret key of `who`, opened with the password when it is protected.
Outcome<id::KeyPair> load_key_pair(const id::IdentityStore& store, const id::Identity& who,
                                   std::optional<std::string_view> password) {
    auto secret = store.load_secret_key(who, password);
    if (!secret) {
        const auto& error = secret.error();
        if (error.is(id::IdentityError::Kind::PasswordRequired) || error.is(id::IdentityError::Kind::InvalidPassword) ||
            error.is(id::IdentityError::Kind::NoSecretKey)) {
            return from(error);
        }
        return from(error, "cannot load the secret key of " + who.name + ": ");
    }
    id::KeyPair pair(std::move(*secret));
    if (!(pair.public_key() == who.public_key)) {
        return failure(ErrorClass::StoreError,
                       "the secret key stored for " + who.name + " does not belong to its public key");
    }
    return pair;
}

}  // namespace

void raise_failure(const Failure& failure) { raise(failure.kind, failure.message); }

Outcome<id::IdentityStore> open_store(const std::filesystem::path& root, bool create) {
    auto store = create ? id::IdentityStore::create(root) : id::IdentityStore::open_existing(root);
    if (store) {
        return std::move(*store);
    }
    const std::error_code& why = store.error().io_error();
    if (why == id::make_error_code(id::StoreFileFault::NotAStore)) {
        if (create) {
            return failure(ErrorClass::StoreError, "cannot create a store in " + root.string() +
                                                       ": the directory is not empty and holds no config.toml");
        }
        return failure(ErrorClass::NotFoundError, "no store at " + root.string() +
                                                      ": the directory holds no config.toml (create=True makes "
                                                      "a store in a missing or empty directory)");
    }
    if (!create && (why == std::errc::no_such_file_or_directory || why == std::errc::not_a_directory)) {
        return failure(ErrorClass::NotFoundError,
                       "no store at " + root.string() + " (create=True makes a store in a missing or empty directory)");
    }
    return failure(class_of(store.error()), "cannot open store " + root.string() + ": " + message_of(store.error()));
}

Outcome<std::filesystem::path> default_store_location() {
    auto root = id::resolve_store_location(std::nullopt);
    if (!root) {
        return failure(ErrorClass::StoreError, root.error().message());
    }
    return std::move(*root);
}

Outcome<id::Identity> find_identity(const id::IdentityStore& store, std::string_view name) {
    auto who = store.load_by_name(name);
    if (!who) {
        return from(who.error());
    }
    return std::move(*who);
}

Outcome<std::vector<id::Identity>> list_identities(const id::IdentityStore& store) {
    auto all = store.list_identities();
    if (!all) {
        return from(all.error());
    }
    return std::move(*all);
}

Outcome<id::Identity> find_identity_by_did(const id::IdentityStore& store, std::string_view did) {
    auto wanted = id::IdentityId::from_did(did);
    if (!wanted) {
        return failure(ErrorClass::InvalidArgument, message_of(wanted.error()));
    }
    auto who = store.load_by_id(*wanted);
    if (who) {
        return std::move(*who);
    }
    if (!who.error().is(id::IdentityError::Kind::NotFound)) {
        return from(who.error());
    }
    return failure(ErrorClass::NotFoundError, "no identity " + std::string(did) + " in store " + store.root().string());
}

Outcome<id::Identity> create_identity(const id::IdentityStore& store, const NewIdentity& request,
                                      std::optional<std::string_view> password) {
    if (auto existing = store.load_by_name(request.name); existing) {
        return failure(ErrorClass::AlreadyExistsError,
                       "identity " + request.name + " already exists (" + existing->id.to_did() + ")");
    } else if (!existing.error().is(id::IdentityError::Kind::NotFound)) {
        return from(existing.error());
    }
    std::optional<id::IdentityId> delegated_by;
    if (request.delegated_by) {
        auto parent = find_identity(store, *request.delegated_by);
        if (!parent) {
            return std::unexpected(parent.error());
        }
        delegated_by = parent->id;
    }

    auto pair = id::KeyPair::generate();
    id::IdentityBuilder builder = id::Identity::builder(request.name);
    std::move(builder).public_key(pair.public_key());
    // delegated_by sets the type Delegated; an agent keeps the type Agent.
    if (delegated_by) {
        std::move(builder).delegated_by(*delegated_by);
    }
    if (request.agent) {
        std::move(builder).identity_type(id::IdentityType::Agent);
    }
    if (request.email) {
        std::move(builder).email(*request.email);
    }
    if (request.usage) {
        std::move(builder).usage(id::IdentityUsage::parse(*request.usage));
    }
    auto who = std::move(builder).build();
    if (!who) {
        return from(who.error());
    }
    // Whole or not at all, and unique by name even against a concurrent
    // creator: the store checks the name again under its lock.
    const auto names = request.allow_confusable ? id::NameCheck::AllowConfusable : id::NameCheck::RefuseConfusable;
    if (auto saved = store.create_identity(*who, pair.secret(), password, names); !saved) {
        if (saved.error().is(id::IdentityError::Kind::AlreadyExists)) {
            return failure(ErrorClass::AlreadyExistsError, "identity " + request.name + " already exists");
        }
        // The library's refusal of a name says what is wrong with it (and
        // the name could not be shown whole: it may hold a NUL).
        if (saved.error().is(id::IdentityError::Kind::InvalidName) ||
            saved.error().is(id::IdentityError::Kind::ConfusableName)) {
            return from(saved.error());
        }
        return from(saved.error(), "cannot save identity " + request.name + ": ");
    }
    return std::move(*who);
}

Outcome<id::DelegationPermission> read_permission(std::string_view name) {
    if (auto p = id::permission_from_string(name)) {
        return *p;
    }
    std::string names;
    for (auto p : id::kAllPermissions) {
        names += names.empty() ? "" : ", ";
        names += id::to_string(p);
    }
    return failure(ErrorClass::InvalidArgument,
                   "unknown permission '" + std::string(name) + "' (expected one of " + names + ")");
}

Outcome<qc::IssuedGrant> issue_grant(const id::IdentityStore& store, const id::Identity& issuer,
                                     const id::Identity& delegate, const GrantRequest& request,
                                     std::optional<std::string_view> password) {
    if (request.expires_in && request.expires_in->count() <= 0) {
        return failure(ErrorClass::InvalidArgument, "expires_in is not positive");
    }
    auto pair = load_key_pair(store, issuer, password);
    if (!pair) {
        return std::unexpected(pair.error());
    }
    // A taken identifier is never replaced: the grant is minted again in
    // the next second.
    std::optional<Failure> refused;
    auto stored = qc::store_new_grant(store, issuer, *pair, [&]() -> std::optional<id::Delegation> {
        auto delegation = id::Delegation::create(issuer, delegate, request.scope);
        delegation.software_agent = request.software_agent;
        if (request.expires_in) {
            // Whole seconds of room, so the expiry stays within RFC 3339's years.
            const auto room =
                std::chrono::seconds(id::UtcInstant::max().unix_seconds() - delegation.issued.unix_seconds());
            if (*request.expires_in >= room) {
                refused =
                    Failure{ErrorClass::InvalidArgument, "expires_in reaches past the last instant a grant can hold"};
                return std::nullopt;
            }
            delegation.expires = delegation.issued + *request.expires_in;
        }
        return delegation;
    });
    if (stored) {
        return std::move(*stored);
    }
    using Step = qc::GrantStoreError::Step;
    const qc::GrantStoreError& why = stored.error();
    switch (why.step) {
        case Step::Refused: return std::unexpected(std::move(*refused));
        case Step::Mint: return from(*why.error, ErrorClass::InvalidArgument, "the certificate cannot be minted: ");
        case Step::Verify:
            return from(*why.error, ErrorClass::VerificationError, "the minted certificate does not verify: ");
        case Step::Encode: return from(*why.error, ErrorClass::StoreError, "the certificate cannot be stored: ");
        case Step::Save: return from(*why.store_error, "cannot save the certificate: ");
        case Step::Exhausted: break;
    }
    return failure(ErrorClass::StoreError, qc::GrantStoreError::exhausted_message());
}

namespace {

// A filing failure as the package raises it: its kind's exception class,
// and the library's words.
std::unexpected<Failure> from(const qc::FilingError& error, ErrorClass verification = ErrorClass::VerificationError) {
    using Kind = qc::FilingError::Kind;
    std::string text = error.what;
    auto add = [&](const std::string& cause) { text += (text.empty() ? "" : ": ") + cause; };
    if (error.error) {
        add(message_of(*error.error));
    }
    if (error.store_error) {
        add(message_of(*error.store_error));
    }
    switch (error.kind) {
        case Kind::InvalidArgument: return failure(ErrorClass::InvalidArgument, text);
        case Kind::NotFound: return failure(ErrorClass::NotFoundError, text);
        case Kind::NotAdmitted: return failure(ErrorClass::AdmissionError, text);
        case Kind::NotVerified:
        case Kind::NotDelegator:
        case Kind::Unsound: return failure(verification, text);
        case Kind::Untrusted:
            return failure(ErrorClass::VerificationError, text + " (untrusted=True stores it anyway)");
        case Kind::Conflict: return failure(ErrorClass::AlreadyExistsError, text);
        case Kind::Ambiguous: return failure(ErrorClass::InvalidArgument, text);
        case Kind::Refused:
        case Kind::Unreadable:
        case Kind::TooMany:
        case Kind::Store: break;
    }
    if (error.store_error && !error.error) {
        return failure(class_of(*error.store_error), text);
    }
    return failure(ErrorClass::StoreError, text);
}

RevocationResult revocation_result(std::string stored_id, qc::StoredRevocation revocation) {
    return RevocationResult{std::move(stored_id), std::move(revocation.revocation), std::move(revocation.document),
                            RevocationResult::Filed::Revoked};
}

}  // namespace

Outcome<RevocationResult> revoke_grant(const id::IdentityStore& store, const id::Identity& issuer,
                                       std::string_view grant_id, const std::optional<std::string>& reason,
                                       std::optional<std::string_view> password) {
    auto named = qc::stored_name_for(store, grant_id);
    if (!named) {
        return from(named.error());
    }
    const std::string stored_id = std::move(*named);
    std::optional<id::KeyPair> pair;
    std::optional<Failure> refused;
    const qc::KeySource key = [&]() -> const id::KeyPair* {
        if (!pair && !refused) {
            auto loaded = load_key_pair(store, issuer, password);
            if (loaded) {
                pair.emplace(std::move(*loaded));
            } else {
                refused = loaded.error();
            }
        }
        return pair ? &*pair : nullptr;
    };
    auto done = qc::revoke_grant(store, issuer, stored_id, key, reason);
    if (!done) {
        using Kind = qc::FilingError::Kind;
        const qc::FilingError& why = done.error();
        switch (why.kind) {
            case Kind::Refused:
                if (refused) {
                    return std::unexpected(std::move(*refused));
                }
                break;
            case Kind::NotFound: return failure(ErrorClass::NotFoundError, "no stored certificate " + stored_id);
            case Kind::Unreadable:
                return failure(ErrorClass::StoreError, "cannot read " + store.delegation_path(stored_id).string() +
                                                           ": " + why.store_error->io_error().message());
            case Kind::NotAdmitted:
                return failure(ErrorClass::AdmissionError,
                               "stored certificate " + stored_id + " is not admitted: " + message_of(*why.error));
            case Kind::InvalidArgument:
                if (!why.error) {
                    return failure(ErrorClass::InvalidArgument,
                                   "'" + stored_id + "' is not a stored certificate identifier");
                }
                break;
            default: break;
        }
        return from(why);
    }
    if (!done->revocation) {
        return failure(ErrorClass::AlreadyExistsError,
                       stored_id + " is already revoked (its revocation marker cannot be read)");
    }
    return revocation_result(stored_id, std::move(*done->revocation));
}

Outcome<qc::StoredDelegation> import_certificate(const id::IdentityStore& store, std::string_view bytes,
                                                 bool untrusted) {
    auto prepared = qc::prepare_import(bytes);
    if (!prepared) {
        return from(prepared.error(), ErrorClass::VerificationError);
    }
    // Never replacing a stored certificate: the same one is already
    // imported, a different one is refused.
    auto imported = qc::import_certificate(store, std::move(*prepared), untrusted);
    if (!imported) {
        return from(imported.error());
    }
    return std::move(imported->imported.stored);
}

Outcome<ImportedDocument> import_document(const id::IdentityStore& store, std::string_view bytes, bool untrusted) {
    auto prepared = qc::prepare_document(bytes);
    if (!prepared) {
        return from(prepared.error());
    }
    auto imported = qc::import_prepared(store, std::move(*prepared), untrusted);
    if (!imported) {
        return from(imported.error());
    }
    if (auto* certificate = std::get_if<qc::CertificateImport>(&*imported)) {
        return ImportedDocument(std::move(certificate->imported.stored));
    }
    auto& revocation = std::get<qc::RevocationImport>(*imported);
    using Outcome = qc::RevocationImport::Outcome;
    const bool waits = revocation.outcome == Outcome::Pending || revocation.outcome == Outcome::AlreadyPending;
    auto document = qc::admit_document(bytes);
    return ImportedDocument(RevocationResult{
        revocation.id.to_base32(), std::move(revocation.revocation), document ? std::move(*document) : Json(),
        waits ? RevocationResult::Filed::Pending : RevocationResult::Filed::Revoked});
}

Outcome<std::vector<qc::PrunedCertificate>> prune(const id::IdentityStore& store, std::chrono::seconds expired_for,
                                                  bool dry_run) {
    auto pruned = qc::prune(store, expired_for, dry_run);
    if (!pruned) {
        return from(pruned.error());
    }
    return std::move(*pruned);
}

Outcome<std::vector<qc::StoredDelegation>> grants_for(const id::IdentityStore& store, const id::Identity& delegate) {
    auto list = qc::load_for_delegate(store, delegate);
    if (!list) {
        return from(list.error(), ErrorClass::StoreError);
    }
    return std::move(*list);
}

Outcome<std::optional<qc::StoredDelegation>> active_grant(const id::IdentityStore& store, const id::Identity& delegate,
                                                          const std::optional<id::PublicKey>& issuer_key) {
    auto found = qc::active_grant(store, delegate, issuer_key);
    if (!found) {
        return from(found.error(), ErrorClass::StoreError);
    }
    return std::move(*found);
}

Outcome<qc::GrantAnswer> check_grant(const id::IdentityStore& store, const id::Identity& delegate,
                                     const qc::GrantQuestion& question,
                                     const std::optional<id::PublicKey>& issuer_key) {
    qc::GrantCheckOptions with;
    with.issuer = issuer_key;
    with.not_honoured = staleness_of_every_grant(store);
    with.issuer_not_honoured = [&](const id::IdentityId& issuer) { return staleness(store, issuer); };
    auto answer = qc::check_grant(store, delegate, question, with);
    if (answer) {
        return std::move(*answer);
    }
    using Step = qc::GrantCheckError::Step;
    const qc::GrantCheckError& why = answer.error();
    switch (why.step) {
        case Step::Question:
            return failure(ErrorClass::InvalidArgument,
                           why.question->argument + ": " + why.question->text + ": " +
                               (why.question->argument == "project" ? *question.project : *question.view));
        case Step::Delegate: return from(*why.error, ErrorClass::NotFoundError);
        case Step::Identities:
            return from(*why.error, ErrorClass::StoreError,
                        "cannot list the identities of " + store.root().string() + ": ");
        case Step::TrustedIssuers:
            return from(*why.error, ErrorClass::StoreError,
                        "cannot read the trusted issuers of " + store.root().string() + ": ");
        case Step::Certificates: break;
    }
    return from(*why.error, ErrorClass::StoreError,
                "cannot list the certificates in " + store.delegations_dir().string() + ": ");
}

Outcome<qc::StoredDelegation> verify_document(std::string_view bytes, const std::optional<id::PublicKey>& issuer_key,
                                              const id::IdentityStore* store) {
    auto document = qc::admit_document(bytes);
    if (!document) {
        return from(document.error(), ErrorClass::AdmissionError);
    }
    auto verified = issuer_key ? qc::verify(*document, *issuer_key) : qc::verify_self_contained(*document);
    if (!verified) {
        return from(verified.error(), ErrorClass::VerificationError);
    }
    std::string stored_id = verified->id.to_base32();
    const bool revoked = store != nullptr && qc::presented_revocation(*store, *verified).revoked();
    return qc::StoredDelegation{std::move(stored_id), std::move(*verified), std::move(*document), revoked};
}

Outcome<Json> admit(std::string_view bytes) {
    auto document = qc::admit_document(bytes);
    if (!document) {
        return from(document.error(), ErrorClass::AdmissionError);
    }
    return std::move(*document);
}

Outcome<std::string> storage_text(const Json& document) {
    auto text = qc::encode_for_storage(document);
    if (!text) {
        return from(text.error(), ErrorClass::StoreError);
    }
    return std::move(*text);
}

Outcome<std::vector<request::HttpField>> sign_request(const id::IdentityStore& store, const id::Identity& delegate,
                                                      const std::optional<Json>& certificate,
                                                      const request::HttpRequest& http, std::chrono::seconds validity,
                                                      std::optional<std::string_view> password) {
    std::optional<Json> document = certificate;
    if (!document) {
        auto current = active_grant(store, delegate);
        if (!current) {
            return std::unexpected(current.error());
        }
        if (!*current) {
            return failure(ErrorClass::NotFoundError, "no active grant for " + delegate.name + " to present");
        }
        document = std::move((*current)->document);
    }
    auto text = storage_text(*document);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto pair = load_key_pair(store, delegate, password);
    if (!pair) {
        return std::unexpected(pair.error());
    }
    auto presenter = request::GrantPresenter::create(*pair, *text);
    if (!presenter) {
        return failure(ErrorClass::VerificationError, "cannot present the grant: " + presenter.error().message());
    }
    request::SignOptions options;
    options.validity = validity;
    auto fields = presenter->sign(http, options);
    if (!fields) {
        return failure(ErrorClass::InvalidArgument, fields.error().message());
    }
    return std::move(*fields);
}

}  // namespace quorix::python
