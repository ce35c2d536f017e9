// identity export, identity import, show, export, import: moving public
// identities, certificates and revocations between stores (between machines).

#include <functional>
#include <string>
#include <variant>

#include "arguments.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "feed_access.hpp"
#include "output.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"
#include "quorix/identity/usage.hpp"
#include "store_access.hpp"
#include "views.hpp"

namespace quorix::cli {

namespace id = quorix::identity;
namespace qc = quorix::canonical;
namespace qf = quorix::feed;

namespace {

// The most a public identity record may hold.
constexpr std::size_t kMaxIdentityRecordBytes = 64 * 1024;

Outcome<std::string> string_member(const Json& object, const char* key, const std::string& file) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return fail(kExitNegative, file + " is not a public identity record: \"" + key + "\" is missing or not a text");
    }
    return it->get<std::string>();
}

Outcome<std::optional<std::string>> optional_string_member(const Json& object, const char* key,
                                                           const std::string& file) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        return fail(kExitNegative, file + " is not a public identity record: \"" + key + "\" is not a text");
    }
    return std::optional<std::string>(it->get<std::string>());
}

// The public identity in a record written by "identity export".
Outcome<id::Identity> identity_from_record(const Json& record, const std::string& file) {
    if (!record.is_object()) {
        return fail(kExitNegative, file + " is not a public identity record: not a JSON object");
    }
    if (record.contains("secret_key") || record.contains("secret")) {
        return fail(kExitNegative, file + " carries a secret key; only public records are imported");
    }
    auto name = string_member(record, "name", file);
    auto did = string_member(record, "did", file);
    auto key_text = string_member(record, "public_key", file);
    auto type_text = string_member(record, "identity_type", file);
    auto usage_text = optional_string_member(record, "usage", file);
    auto email = optional_string_member(record, "email", file);
    auto delegated_by_text = optional_string_member(record, "delegated_by", file);
    auto created_text = optional_string_member(record, "created_at", file);
    for (const Failure* f :
         {name ? nullptr : &name.error(), did ? nullptr : &did.error(), key_text ? nullptr : &key_text.error(),
          type_text ? nullptr : &type_text.error(), usage_text ? nullptr : &usage_text.error(),
          email ? nullptr : &email.error(), delegated_by_text ? nullptr : &delegated_by_text.error(),
          created_text ? nullptr : &created_text.error()}) {
        if (f != nullptr) {
            return std::unexpected(*f);
        }
    }
    if (name->empty()) {
        return fail(kExitNegative, file + " names no identity");
    }
    auto key = id::PublicKey::from_did_key(*key_text);
    if (!key) {
        return fail(kExitNegative, file + ": public_key is not a did:key: " + describe(key.error()));
    }
    auto claimed = id::IdentityId::from_did(*did);
    if (!claimed) {
        return fail(kExitNegative, file + ": did is not a did:quorix: " + describe(claimed.error()));
    }
    if (!claimed->matches_public_key(*key)) {
        return fail(kExitNegative, file + ": the identifier " + *did + " does not belong to the key " + *key_text);
    }
    auto builder = id::Identity::builder(*name);
    std::move(builder).public_key(*key);
    if (*email) {
        std::move(builder).email(**email);
    }
    if (*usage_text) {
        std::move(builder).usage(id::IdentityUsage::parse(**usage_text));
    }
    std::optional<id::IdentityId> delegated_by;
    if (*delegated_by_text) {
        auto parent = id::IdentityId::from_did(**delegated_by_text);
        if (!parent) {
            return fail(kExitNegative, file + ": delegated_by is not a did:quorix: " + describe(parent.error()));
        }
        std::move(builder).delegated_by(*parent);
    }
    auto who = std::move(builder).build();
    if (!who) {
        return fail(kExitNegative, file + ": " + describe(who.error()));
    }
    if (*type_text == "user") {
        who->identity_type = id::IdentityType::User;
    } else if (*type_text == "agent") {
        who->identity_type = id::IdentityType::Agent;
    } else if (*type_text == "delegated") {
        who->identity_type = id::IdentityType::Delegated;
    } else {
        return fail(kExitNegative, file + ": unknown identity_type \"" + *type_text + "\"");
    }
    if (*created_text) {
        auto created = id::parse_rfc3339(**created_text);
        if (!created) {
            return fail(kExitNegative, file + ": created_at is not an RFC 3339 time: " + created.error().text());
        }
        who->metadata.created_at = *created;
    }
    return std::move(*who);
}

// A stored certificate by identifier text: its stored name and bytes.
struct StoredText {
    std::string name;
    std::string text;
};
Outcome<StoredText> read_stored_certificate(const id::IdentityStore& store, const std::string& given) {
    if (!valid_stored_id(given)) {
        return fail(kExitUsage, "'" + given + "' is not a stored certificate identifier");
    }
    auto resolved = canonical::stored_name_for(store, given);
    if (!resolved) {
        return std::unexpected(stored_name_failure(resolved.error()));
    }
    const std::string name = std::move(*resolved);
    if (!name_present(store.delegation_path(name))) {
        return fail(kExitStore, "no stored certificate " + given + " in " + store.delegations_dir().string());
    }
    auto text = read_certificate_text(store, name);
    if (!text) {
        return std::unexpected(text.error());
    }
    return StoredText{name, std::move(*text)};
}

void print_lines(const Output& out, const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        out.line(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

}  // namespace

int identity_export(const GlobalOptions& global, const IdentityExportOptions& options) {
    const Output out(global.json);
    auto opened = open_with_identity(global.store, options.name);
    if (!opened) {
        return out.failure(opened.error());
    }
    const Json record = identity_json(opened->identity);
    const std::string text = record.dump(2) + "\n";
    if (options.output && *options.output != "-") {
        if (auto written = write_output(options.output, text); !written) {
            return out.failure(written.error());
        }
        out.object(Json{{"identity", record}, {"file", *options.output}});
        out.line("wrote the public identity of " + opened->identity.name + " to " + *options.output);
        return kExitOk;
    }
    if (global.json) {
        out.object(Json{{"identity", record}, {"file", nullptr}});
        return kExitOk;
    }
    if (auto written = write_output(std::nullopt, text); !written) {
        return out.failure(written.error());
    }
    return kExitOk;
}

int identity_import(const GlobalOptions& global, const IdentityImportOptions& options) {
    const Output out(global.json);
    auto bytes = read_input(options.file, kMaxIdentityRecordBytes);
    if (!bytes) {
        return out.failure(bytes.error());
    }
    const std::string file = options.file == "-" ? std::string("standard input") : options.file;
    auto record = qc::admit_document(*bytes);
    if (!record) {
        return out.failure({kExitNegative, file + ": " + describe(record.error(), *bytes)});
    }
    auto who = identity_from_record(*record, file);
    if (!who) {
        return out.failure(who.error());
    }
    auto store = open_store(global.store, creating_store(global.create));
    if (!store) {
        return out.failure(store.error());
    }
    auto all = store->list_identities();
    if (!all) {
        return out.failure(
            {kExitStore, "cannot list the identities of " + store->root().string() + ": " + describe(all.error())});
    }
    for (const auto& known : *all) {
        if (known.public_key == who->public_key) {
            if (known.name == who->name) {
                out.object(Json{{"imported", false}, {"identity", identity_json(known)}});
                out.line("identity " + known.name + " is already in the store (" + known.id.to_did() + ")");
                return kExitOk;
            }
            return out.failure({kExitStore, "the key of " + who->name + " is already stored as identity " + known.name +
                                                " (" + known.id.to_did() + ")"});
        }
        if (known.name == who->name) {
            return out.failure({kExitStore, "identity " + who->name + " already exists with another key (" +
                                                known.id.to_did() + "); not imported"});
        }
    }
    auto saved = under_store_lock(*store, global.wait, [&](const id::IdentityStore& s) {
        return s.add_public_identity(*who, name_check(options.allow_confusable));
    });
    if (!saved) {
        if (saved.error().is(id::IdentityError::Kind::InvalidName)) {
            return out.failure({kExitNegative, file + ": " + saved.error().text() + "; not imported"});
        }
        if (auto refused = name_refusal(saved.error(), "import")) {
            return out.failure(*refused);
        }
        if (saved.error().is(id::IdentityError::Kind::AlreadyExists)) {
            return out.failure({kExitStore, "identity " + who->name + " already exists; not imported"});
        }
        return out.failure({kExitStore, "cannot save identity " + who->name + ": " + describe(saved.error())});
    }
    out.object(Json{{"imported", true}, {"identity", identity_json(*who)}});
    out.line("imported " + who->name + " (" + who->id.to_did() + "), public key only");
    return kExitOk;
}

int show_certificate(const GlobalOptions& global, const CertificateOptions& options) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    auto stored = read_stored_certificate(*store, options.id);
    if (!stored) {
        return out.failure(stored.error());
    }
    Json result = Json::object();
    result["stored_id"] = stored->name;
    result["file"] = store->delegation_path(stored->name).string();
    auto document = qc::admit_document(stored->text);
    if (!document) {
        result["valid"] = false;
        result["error"] = describe(document.error());
    } else if (auto verified = qc::verify_self_contained(*document); !verified) {
        result["valid"] = false;
        result["error"] = "does not verify: " + describe(verified.error());
    } else {
        result["valid"] = true;
        result["certificate"] = delegation_json(*verified);
    }
    const bool revoked = store->is_revoked_locally(stored->name);
    result["revoked"] = revoked;
    out.object(result);
    print_lines(out, stored->text);
    return kExitOk;
}

namespace {

// Why a stored document could not be exported, as the command says it.
Failure export_failure(const id::IdentityStore& store, const std::string& name, const qc::FilingError& error) {
    using Kind = qc::FilingError::Kind;
    switch (error.kind) {
        case Kind::InvalidArgument: return {kExitUsage, error.what};
        case Kind::Unreadable: return {kExitStore, read_failure_text(store, name, *error.store_error)};
        case Kind::NotAdmitted: return {kExitNegative, "stored certificate " + name + ": " + describe(*error.error)};
        case Kind::NotVerified: return {kExitNegative, describe(error)};
        default: return {kExitStore, describe(error)};
    }
}

}  // namespace

int export_certificate(const GlobalOptions& global, const CertificateExportOptions& options) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    if (!valid_stored_id(options.id)) {
        return out.failure({kExitUsage, "'" + options.id + "' is not a stored certificate identifier"});
    }
    auto resolved = canonical::stored_name_for(*store, options.id);
    if (!resolved) {
        return out.failure(stored_name_failure(resolved.error()));
    }
    const std::string name = std::move(*resolved);
    auto exported = options.revocation ? qc::export_revocation(*store, name) : qc::export_certificate(*store, name);
    if (!exported) {
        return out.failure(export_failure(*store, name, exported.error()));
    }
    const std::string& text = exported->text;
    const std::string kind = options.revocation ? "revocation" : "certificate";
    if (!options.output || *options.output == "-") {
        if (global.json) {
            out.object(Json{{"stored_id", name}, {"kind", kind}, {"file", nullptr}, {"text", text}});
            return kExitOk;
        }
        if (auto written = write_output(std::nullopt, text + "\n"); !written) {
            return out.failure(written.error());
        }
        return kExitOk;
    }
    if (auto written = write_output(options.output, text); !written) {
        return out.failure(written.error());
    }
    out.object(Json{{"stored_id", name}, {"kind", kind}, {"file", *options.output}});
    out.line(options.revocation ? "wrote the revocation of " + name + " to " + *options.output
                                : "wrote certificate " + name + " to " + *options.output);
    return kExitOk;
}

namespace {

// Publishes what an import stored (with --publish), to every feed of the
// store; the failure to publish is said after what was done here.
using Publish = std::function<std::optional<Failure>(Json&)>;

int finish(const Output& out, Json& result, const std::string& line, const Publish& publish) {
    if (publish) {
        if (auto unpublished = publish(result)) {
            out.line(line);
            return out.failure(*unpublished, result);
        }
    }
    out.object(result);
    out.line(line);
    return kExitOk;
}

// What importing a certificate did, said.
int report_certificate(const Output& out, const id::IdentityStore& store, const qc::CertificateImport& done,
                       const Publish& publish) {
    const qc::StoredDelegation& stored = done.imported.stored;
    const std::string& stored_id = stored.stored_id;
    Json result = delegation_json(stored.delegation);
    result["kind"] = "certificate";
    result["stored_id"] = stored_id;
    result["pending_revocation_applied"] = done.pending.revocation.has_value();
    if (!done.pending.doubtful.empty()) result["pending_revocation_doubt"] = done.pending.doubt;
    if (!done.imported.newly_stored) {
        result["imported"] = false;
        return finish(out, result,
                      "certificate " + stored_id + " is already stored" +
                          (done.pending.revocation ? "; a revocation kept for it was applied" : ""),
                      publish);
    }
    auto known = qc::KnownIdentities::of(store);
    if (!known) {
        return out.failure({kExitStore, "imported " + stored_id + ", but cannot list the identities of " +
                                            store.root().string() + ": " + describe(known.error())});
    }
    const auto issuer = known->issuer_of(stored.delegation);
    const bool revoked = stored.locally_revoked;
    result["imported"] = true;
    result["locally_revoked"] = revoked;
    result["known_issuer"] = issuer ? Json(*issuer) : Json(nullptr);
    return finish(out, result,
                  "imported " + stored_id + " (from " + issuer_text(*known, stored.delegation) + " to " +
                      stored.delegation.delegate_name + ")" +
                      (done.pending.revocation ? "; the revocation kept for it was applied: it is revoked in this store"
                       : !done.pending.doubtful.empty() ? "; " + done.pending.doubt
                       : revoked                        ? "; it is revoked in this store"
                                                        : ""),
                  publish);
}

// What importing a revocation did, said.
int report_revocation(const Output& out, const qc::RevocationImport& done, const Publish& publish) {
    using Outcome = qc::RevocationImport::Outcome;
    const std::string own = done.id.to_base32();
    const char* outcome = "applied";
    std::string line;
    switch (done.outcome) {
        case Outcome::Applied:
            line = "imported the revocation of " + own + " (revoked at " + qc::rfc3339(done.revocation.revoked_at) +
                   (done.revocation.reason ? ", reason: " + *done.revocation.reason : std::string()) + "); revoked " +
                   join(done.written);
            break;
        case Outcome::AlreadyRevoked:
            outcome = "already_revoked";
            line = "the revocation of " + own + " is already stored; the first one stays, nothing written";
            break;
        case Outcome::Pending:
            outcome = "pending";
            line = "kept the revocation of " + own +
                   ": its certificate is not stored here; the revocation is applied when it is imported";
            break;
        case Outcome::AlreadyPending:
            outcome = "already_pending";
            line = "the revocation of " + own + " is already kept until its certificate is imported";
            break;
    }
    Json result = Json::object();
    result["kind"] = "revocation";
    result["stored_id"] = own;
    result["delegation"] = done.revocation.delegation;
    result["delegator"] = done.revocation.delegator;
    result["revoked_at"] = qc::rfc3339(done.revocation.revoked_at);
    result["reason"] = done.revocation.reason ? Json(*done.revocation.reason) : Json(nullptr);
    result["outcome"] = outcome;
    result["certificates"] = done.certificates;
    result["revoked_files"] = done.written;
    return finish(out, result, line, publish);
}

}  // namespace

int import_document(const GlobalOptions& global, const InputOptions& options) {
    const Output out(global.json);
    auto bytes = read_input(options.file);
    if (!bytes) {
        return out.failure(bytes.error());
    }
    const std::string file = options.file == "-" ? std::string("standard input") : options.file;
    auto prepared = qc::prepare_document(*bytes);
    if (!prepared) {
        const qc::FilingError& why = prepared.error();
        return out.failure({kExitNegative, file + " is not imported: " +
                                               (why.what.empty() ? describe(*why.error, *bytes) : describe(why))});
    }
    auto store = open_store(global.store, creating_store(global.create));
    if (!store) {
        return out.failure(store.error());
    }
    if (options.publish) {
        if (auto can = check_can_publish(*store); !can) {
            return out.failure(can.error());
        }
    }
    // Never replacing a stored certificate or revocation: the same one is
    // already imported, a different certificate is refused, and a
    // revocation only ever adds markers its delegator signed.
    auto imported = under_store_lock(*store, global.wait, [&](const id::IdentityStore& s) {
        return qc::import_prepared(s, *prepared, options.untrusted);
    });
    if (!imported) {
        const qc::FilingError& why = imported.error();
        using Kind = qc::FilingError::Kind;
        switch (why.kind) {
            case Kind::Conflict: return out.failure({kExitStore, why.what});
            case Kind::NotVerified: return out.failure({kExitNegative, file + " is not imported: " + describe(why)});
            case Kind::Untrusted:
                return out.failure({kExitNegative, file + " is not imported: " + describe(why) +
                                                       " (import it with --untrusted to store it anyway)"});
            default: break;
        }
        return out.failure({kExitStore, describe(why)});
    }
    // --publish: what was imported goes on to every feed of the store, as
    // the store now holds it (a revocation kept aside, as it arrived).
    Publish publish;
    if (options.publish) {
        publish = [&](Json& result) -> std::optional<Failure> {
            std::vector<qf::PublishedDocument> documents;
            if (const auto* certificate = std::get_if<qc::CertificateImport>(&*imported)) {
                auto document = certificate_to_publish(*store, certificate->imported.stored.stored_id);
                if (!document) {
                    return Failure{kExitStore, "imported here, not published: " + document.error().message};
                }
                documents.push_back(std::move(*document));
            } else {
                const auto& revocation = std::get<qc::ImportableRevocation>(*prepared);
                documents.push_back(qf::PublishedDocument{qf::DocumentKind::Revocation, revocation.id.to_base32(),
                                                          revocation.delegator.to_did(), "", revocation.text});
            }
            // Chained when the store holds the issuer's key (and its password
            // is at hand: a terminal); published unchained otherwise.
            return publish_to_feeds(*store, documents, "imported here", result, key_loader(*store, std::nullopt));
        };
    }
    if (const auto* certificate = std::get_if<qc::CertificateImport>(&*imported)) {
        return report_certificate(out, *store, *certificate, publish);
    }
    return report_revocation(out, std::get<qc::RevocationImport>(*imported), publish);
}

}  // namespace quorix::cli
