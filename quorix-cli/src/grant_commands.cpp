// grant, revoke, grants, active, check: issuing grants and asking about them.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/grant_check.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/canonical/trusted_grants.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"
#include "arguments.hpp"
#include "files.hpp"
#include "feed_access.hpp"
#include "output.hpp"
#include "quorix/feed/config.hpp"
#include "passwords.hpp"
#include "store_access.hpp"
#include "views.hpp"

namespace quorix::cli {

namespace id = quorix::identity;
namespace qc = quorix::canonical;
namespace qf = quorix::feed;

namespace {

// The separator goes in only once `out` holds a name, so there is no leading comma. The list comes
// from kAllPermissions itself, so the usage error of read_permission names a new permission as
// soon as the array does.
std::string permission_names() {
    std::string out;
    for (auto p : id::kAllPermissions) {
        if (!out.empty()) {
            out += ", ";
        }
        out += id::to_string(p);
    }
    return out;
}

// An unknown name is a usage failure, found without opening a store. grant calls this once for
// each permission given, check once for the one asked about.
Outcome<id::DelegationPermission> read_permission(const std::string& name) {
    if (auto p = id::permission_from_string(name)) {
        return *p;
    }
    return fail(kExitUsage, "unknown permission '" + name + "' (expected one of " + permission_names() + ")");
}

// The options are tried in a fixed order and the first one set wins: expires_in, expires,
// no_expiry, then the default validity. The result has two layers: the Outcome says whether the
// options were readable, and the optional inside is empty for a grant that never expires. Only the
// relative forms depend on `issued`, so a caller that mints at another instant must call again
// with that instant.
Outcome<std::optional<id::UtcInstant>> read_expiry(const GrantOptions& options, id::UtcInstant issued) {
    if (options.expires_in) {
        auto duration = parse_duration(*options.expires_in);
        if (!duration) {
            return fail(kExitUsage, duration.error());
        }
        // The range is tested on the sum, not on the duration: the same duration may fit from one
        // issue time and run past the last year RFC 3339 can write from a later one.
        const id::UtcInstant expires = issued + *duration;
        if (!expires.in_rfc3339_range()) {
            return fail(kExitUsage, "duration '" + *options.expires_in + "' is too long");
        }
        return std::optional<id::UtcInstant>(expires);
    }
    if (options.expires) {
        auto when = id::parse_rfc3339(*options.expires);
        if (!when) {
            return fail(kExitUsage,
                        "--expires '" + *options.expires + "' is not an RFC 3339 time: " + when.error().text());
        }
        return std::optional<id::UtcInstant>(*when);
    }
    // A successful Outcome around an empty optional: "no expiry" is an answer here, not a failure.
    if (options.no_expiry) {
        return std::optional<id::UtcInstant>();
    }
    // With no option set the grant still ends, so an unlimited one comes only from asking for it
    // with no_expiry.
    return std::optional<id::UtcInstant>(issued + id::kDefaultGrantValidity);
}

// The delegate's active grant, as a check answers from it: among those
// the store counts (its trusted issuers' when it has any), and of `issuer`
// when one is given; a store that cannot be listed is a failure, not "no
// active grant".
Outcome<std::optional<qc::StoredDelegation>> active_grant(const id::IdentityStore& store, const id::Identity& delegate,
                                                          const id::PublicKey* issuer = nullptr) {
    // A null `issuer` becomes an empty optional, which leaves the search open to the issuers the
    // store counts; otherwise the key is copied into the optional.
    auto found =
        qc::active_grant(store, delegate, issuer != nullptr ? std::optional<id::PublicKey>(*issuer) : std::nullopt);
    if (!found) {
        return fail(kExitStore, "cannot list the certificates in " + store.delegations_dir().string() + ": " +
                                    describe(found.error()));
    }
    // What is moved out is itself an optional. Empty means the lookup worked and found nothing
    // active, so callers test twice: first the Outcome, then its content.
    return std::move(*found);
}

// Who the store's identities are, to name the issuers of grants by the
// keys that signed them.
Outcome<qc::KnownIdentities> known_identities(const id::IdentityStore& store) {
    auto known = qc::KnownIdentities::of(store);
    if (!known) {
        return fail(kExitStore,
                    "cannot list the identities of " + store.root().string() + ": " + describe(known.error()));
    }
    return std::move(*known);
}

// "active", "superseded" (usable, but a newer grant is active), "revoked"
// or "expired".
std::string status_of(const qc::StoredDelegation& entry, bool is_active) {
    // The order decides which word wins: a grant both revoked and expired reads "revoked".
    // `is_active` is looked at only for a grant that is neither, so a wrong flag can confuse
    // "active" with "superseded" but cannot hide a revocation or an expiry.
    if (entry.locally_revoked) {
        return "revoked";
    }
    if (entry.delegation.is_expired()) {
        return "expired";
    }
    return is_active ? "active" : "superseded";
}

// The columns a one-line grant may take, for an 80-column terminal.
constexpr std::size_t kGrantLineColumns = 80;

// The text cut to at most `columns` characters (code points, after
// escaping), ending in "..." when it was cut.
std::string fit_columns(const std::string& text, std::size_t columns) {
    // Escaping comes before counting, since an escaped character may take more columns than it did
    // in the raw text.
    const std::string shown = printable(text, true);
    std::size_t count = 0;
    std::size_t cut = shown.size();
    std::size_t keep = shown.size();
    // With 80 columns, `keep` is set at the start of the 78th character and `cut` at the start of
    // the 81st, if there is one. A text of 80 characters therefore comes back whole, and one of 81
    // becomes its first 77 and "...", again 80. `columns` must be at least 3, because `columns -
    // 3` is unsigned.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // UTF-8 bytes of the form 10xxxxxx continue a character already counted. Skipping them
        // makes `count` a number of code points and leaves `keep` and `cut` on the first byte of a
        // character, so the cut does not split one.
        if ((static_cast<unsigned char>(shown[i]) & 0xC0u) == 0x80u) {
            continue;  // continuation byte
        }
        if (count == columns - 3) {
            keep = i;
        }
        if (count == columns) {
            cut = i;
            break;
        }
        ++count;
    }
    // `cut` moves away from the end only when a character beyond the last column was met, and then
    // it is a valid index below size(). Equality therefore means that everything fits.
    if (cut == shown.size()) {
        return shown;
    }
    return shown.substr(0, keep) + "...";
}

// One line per grant: the identifier's first 12 characters, the state,
// the expiry, the issuer, the permissions and the limits.
std::string short_grant_line(const qc::StoredDelegation& entry, const std::string& status, const std::string& issuer) {
    const auto& d = entry.delegation;
    std::string expiry = "no expiry";
    if (d.expires) {
        // Positions 0 to 9 are the date and 11 to 15 the hours and minutes, so the example gives
        // "2025-03-04 05:06". That is 16 characters, the width the expiry is padded to below.
        const std::string when = qc::rfc3339(*d.expires);  // 2025-03-04T05:06:07Z
        expiry = when.substr(0, 10) + " " + when.substr(11, 5);
    }
    std::vector<std::string> permissions;
    for (auto p : d.scope.permissions) {
        permissions.emplace_back(id::to_string(p));
    }
    std::string limits;
    // An empty list sets no limit and adds nothing. One server `a` and one view `v` give "server a
    // view v"; when the three calls add nothing at all, the line says "anywhere" instead.
    auto add = [&](const char* noun, const std::vector<std::string>& values) {
        if (!values.empty()) {
            limits += std::string(limits.empty() ? "" : " ") + noun + " " + join(values);
        }
    };
    add("server", d.scope.servers);
    add("project", d.scope.projects);
    add("view", d.scope.views);
    std::string line = qc::short_stored_id(entry.stored_id);
    // The size test guards the unsigned subtraction, which would wrap to a huge count for a longer
    // text. "active" gets four spaces and "superseded", exactly 10 characters, gets none.
    line += "  " + status + std::string(status.size() < 10 ? 10 - status.size() : 0, ' ');
    line += "  " + expiry + std::string(expiry.size() < 16 ? 16 - expiry.size() : 0, ' ');
    line += "  " + issuer + "  " + join(permissions) + "  " + (limits.empty() ? "anywhere" : limits);
    // Cutting comes last and takes from the right, so the limits go first, then the permissions,
    // while the identifier, state and expiry at the front keep their columns.
    return fit_columns(line, kGrantLineColumns);
}

// The certificate files that the store refuses to read (not trusted, too
// large, not a regular file) and every lookup therefore skips, whoever they
// name: one line each, "skipped: " and why, and their JSON list.
Json skipped_certificates(const Output& out, const id::IdentityStore& store) {
    Json skipped = Json::array();
    // A listing that fails gives an empty array and no lines. grants calls this after its own load
    // of the certificates has succeeded, so it adds to an answer already made.
    auto listing = store.list_delegation_files();
    if (!listing) {
        return skipped;
    }
    for (std::size_t i = 0; i < listing->files().size(); ++i) {
        // refusal() and files() share one index: entry `i` of the listing is the file whose
        // refusal is asked for here and whose name is reported below.
        auto why = listing->refusal(i);
        if (!why || why->io_error() == std::errc::no_such_file_or_directory) {
            continue;  // readable, or removed since it was listed
        }
        const auto& file = listing->files()[i];
        std::string reason = describe(*why);
        constexpr std::string_view kIo = "IO error: ";
        // Only a leading prefix is removed, so that "IO error: " does not stand between "skipped:
        // " and the reason. Other descriptions pass unchanged.
        if (std::string_view(reason).starts_with(kIo)) {
            reason.erase(0, kIo.size());
        }
        skipped.push_back(Json{{"file", (store.delegations_dir() / file.name).string()},
                               {"stored_id", std::string(file.id())},
                               {"reason", reason}});
        out.line("skipped: " + reason);
    }
    return skipped;
}

// The grant with its stored name, its revocation and the name of its
// issuer when the store knows the key that signed it (null otherwise).
Json grant_json(const qc::StoredDelegation& entry, const qc::KnownIdentities& known) {
    Json out = delegation_json(entry.delegation);
    // An unknown issuer still leaves the key in the object, as null, so a reader can tell "not
    // known here" from a field that was not written. The `status` is not set here: it depends on
    // the other grants of the list, and grants adds it.
    const auto issuer = known.issuer_of(entry.delegation);
    out["known_issuer"] = issuer ? Json(*issuer) : Json(nullptr);
    out["stored_id"] = entry.stored_id;
    out["locally_revoked"] = entry.locally_revoked;
    return out;
}

}  // namespace

// Steps run from the cheapest refusal to the costliest: the options, the store and both
// identities, whether publishing is possible, the key pair, then minting and saving. Keep that
// order when adding a check, so that a command bound to fail ends before the key is unlocked and
// before anything is stored.
int grant(const GlobalOptions& global, const GrantOptions& options) {
    const Output out(global.json);
    // Everything the command line alone decides is checked before the store
    // or a password is touched.
    auto builder = id::DelegationScope::builder();
    for (const auto& name : options.permissions) {
        auto p = read_permission(name);
        if (!p) {
            return out.failure(p.error());
        }
        // std::move here only picks the call on an rvalue. The result is dropped and the loops go
        // on with the same `builder`, so each call has to change it in place, until build() below
        // takes the scope out of it.
        std::move(builder).permission(*p);
    }
    for (const auto& s : options.servers) {
        std::move(builder).server(s);
    }
    for (const auto& p : options.projects) {
        std::move(builder).project(p);
    }
    for (const auto& v : options.views) {
        std::move(builder).view(v);
    }
    // The expiry is read again for each issue instant; reading it now finds
    // a faulty one before the issuer's password is asked for.
    auto expiry = read_expiry(options, id::utc_now());
    if (!expiry) {
        return out.failure(expiry.error());
    }
    // The first `*` opens the Outcome, the second the optional. The second is sound because
    // read_expiry returns a time whenever `expires` is set, whether it came from that option or
    // from expires_in. A time equal to now passes this test; only an earlier one needs
    // allow_expired.
    if (options.expires && **expiry < id::utc_now() && !options.allow_expired) {
        return out.failure({kExitUsage, "--expires " + *options.expires +
                                            " is in the past; give --allow-expired to issue an expired grant"});
    }

    auto opened = open_with_identity(global.store, options.issuer);
    if (!opened) {
        return out.failure(opened.error());
    }
    auto& store = opened->store;
    auto& issuer = opened->identity;
    auto delegate = load_identity(store, options.delegate);
    if (!delegate) {
        return out.failure(delegate.error());
    }
    // Asked before the key pair is loaded, so a store that cannot publish stops the command while
    // nothing has been minted yet.
    if (options.publish) {
        if (auto can = check_can_publish(store); !can) {
            return out.failure(can.error());
        }
    }
    auto pair = load_key_pair(store, issuer, options.password_file);
    if (!pair) {
        return out.failure(pair.error());
    }

    const id::DelegationScope scope = std::move(builder).build();

    // A taken identifier is never replaced: the grant is minted again in
    // the next second.
    std::optional<Failure> refused;
    // The callback may run more than once, and each run takes its expiry from its own issue time.
    // A grant for one hour minted at 10:00:00 ends at 11:00:00; minted again at 10:00:01 it ends
    // at 11:00:01, so it keeps its full length. A fixed --expires stays the same on every run.
    auto stored = qc::store_new_grant(store, issuer, *pair, [&]() -> std::optional<id::Delegation> {
        auto delegation = id::Delegation::create(issuer, *delegate, scope);
        delegation.software_agent = options.software_agent;
        auto expires = read_expiry(options, delegation.issued);
        if (!expires) {
            refused = expires.error();
            return std::nullopt;
        }
        delegation.expires = *expires;
        return delegation;
    });
    if (!stored) {
        using Step = qc::GrantStoreError::Step;
        const qc::GrantStoreError& why = stored.error();
        switch (why.step) {
            // `refused` holds a value here because the callback sets it just before its only empty
            // return. A new early return in the callback must set it too.
            case Step::Refused: return out.failure(*refused);
            case Step::Mint:
                return out.failure({kExitUsage, "the certificate cannot be minted: " + describe(*why.error)});
            case Step::Verify:
                return out.failure({kExitStore, "the minted certificate does not verify: " + describe(*why.error)});
            case Step::Encode:
                return out.failure({kExitStore, "the certificate cannot be stored: " + describe(*why.error)});
            case Step::Save:
                return out.failure({kExitStore, "cannot save the certificate: " + describe(*why.store_error)});
            case Step::Exhausted: break;
        }
        return out.failure({kExitStore, qc::GrantStoreError::exhausted_message()});
    }
    const id::Delegation& verified = stored->delegation;
    const std::string& stored_id = stored->stored_id;

    Json result = delegation_json(verified);
    result["stored_id"] = stored_id;
    // The key is written as null first and replaced only when a grant was superseded, so JSON
    // readers find it in either case.
    result["superseded"] = nullptr;
    if (const auto& before = stored->superseded) {
        // The delegate's grant from this issuer changes: say which one no
        // longer holds, and what it allowed.
        Json superseded = delegation_json(before->delegation);
        superseded["stored_id"] = before->stored_id;
        result["superseded"] = std::move(superseded);
        print_error("this grant supersedes " + qc::short_stored_id(before->stored_id) + ", the grant of " +
                    issuer.name + " to " + delegate->name + " active until now (" +
                    scope_text(before->delegation.scope) + ", expires " + expiry_text(before->delegation) + ")");
    }
    if (options.publish) {
        auto document = certificate_to_publish(store, stored_id);
        // An empty optional means published. A document that cannot be read back and a feed that
        // refuses it end in the same variable, so both are reported the same way. The key is
        // handed out for the issuer alone; for another identity the callback answers null.
        std::optional<Failure> unpublished =
            document ? publish_to_feeds(store, {*document}, "granted here", result,
                                        [&](const id::Identity& who) { return who.id == issuer.id ? &*pair : nullptr; })
                     : Failure{kExitStore, "granted here, not published: " + document.error().message};
        if (unpublished) {
            // The grant is already stored when publishing fails. Its identifier is still printed
            // and the result goes along with the failure, so the user can name the grant to
            // publish or revoke it.
            out.line(stored_id);
            return out.failure(*unpublished, result);
        }
    }
    out.object(result);
    out.line(stored_id);
    return kExitOk;
}

namespace {

// The issuer's key pair for signing revocations, loaded (and its password
// asked for) only when a revocation must be signed.
struct RevocationKey {
    // These are references, so the opened store, the identity and the options must outlive this
    // object. In revoke they do: they live until the command returns.
    const id::IdentityStore& store;
    const id::Identity& issuer;
    const RevokeOptions& options;
    std::optional<id::KeyPair> pair;
    std::optional<Failure> refused;

    const id::KeyPair* get() {
        // Both outcomes are remembered, so the key is loaded at most once per command, even when
        // many grants are revoked and then published. After a failure later calls return null at
        // once, and `refused` says why. The pointer aims into this object and is good only as long
        // as it lives.
        if (!pair && !refused) {
            auto loaded = load_key_pair(store, issuer, options.password_file);
            if (loaded) {
                pair.emplace(std::move(*loaded));
            } else {
                refused = loaded.error();
            }
        }
        return pair ? &*pair : nullptr;
    }
};

// Why revoking the grant stored as `named` failed, as the command says it.
Failure revoke_failure(const id::IdentityStore& store, const id::Identity& issuer, const std::string& named,
                       const qc::FilingError& error, const RevocationKey& key) {
    using Kind = qc::FilingError::Kind;
    // The exit code follows the cause: usage for arguments that cannot make a revocation, negative
    // for a certificate that is not admitted, does not verify or is not this issuer's, store for
    // the rest. A refused key keeps the code of its own failure.
    switch (error.kind) {
        case Kind::Refused:
            // When loading the key failed, its own Failure is returned, which says more than the
            // filing error. Without one the general text at the end is used.
            if (key.refused) {
                return *key.refused;
            }
            break;
        case Kind::InvalidArgument:
            // This kind comes in two shapes: with an inner error when minting failed, or with only
            // the text in `what`. The inner error must be tested before it is dereferenced.
            if (error.error) {
                return {kExitUsage, "the revocation cannot be minted: " + describe(*error.error)};
            }
            return {kExitUsage, error.what};
        case Kind::Unreadable: return {kExitStore, read_failure_text(store, named, *error.store_error)};
        case Kind::NotAdmitted:
            return {kExitNegative, "stored certificate " + named + ": " + describe(*error.error, error.input)};
        case Kind::NotVerified: return {kExitNegative, describe(error)};
        case Kind::NotDelegator: {
            // If the identities cannot be listed, an empty set stands in, so the refusal is still
            // explained; the delegator's identifier is in the message in any case.
            auto known = qc::KnownIdentities::of(store);
            return {kExitNegative, issuer.name + " is not the delegator of " + named + " (delegated by " +
                                       issuer_text(known ? *known : qc::KnownIdentities{}, *error.delegation) + ", " +
                                       error.delegation->delegator + ")"};
        }
        case Kind::Store:
            // Several files may be written for one grant, so a failure can come after some are
            // done. Those are named, because they are revoked despite the error.
            if (!error.written.empty()) {
                return {kExitStore, describe(error) + " (revoked before: " + join(error.written) + ")"};
            }
            break;
        default: break;
    }
    return {kExitStore, describe(error)};
}

// What revoking one stored grant did, as the command says it.
struct Revoked {
    Json result;
    std::vector<std::string> lines;
};

Revoked revoked_view(const qc::GrantRevocation& done) {
    // The JSON object and the printed lines are built from the same `done`, so the two forms
    // cannot tell different stories. The caller prints the lines and may add further keys to the
    // object.
    Revoked view{Json::object(), {}};
    Json& result = view.result;
    const std::string& named = done.stored_id;
    result["stored_id"] = named;
    result["delegation"] = done.delegation.id.to_urn();
    result["delegator"] = done.delegation.delegator;
    // Without a revocation the keys revoked_at and reason are left out, while a revocation that
    // gives no reason has `reason` as null.
    if (done.revocation) {
        const auto& revocation = done.revocation->revocation;
        result["revoked_at"] = qc::rfc3339(revocation.revoked_at);
        result["reason"] = revocation.reason ? Json(*revocation.reason) : Json(nullptr);
    }
    result["already_revoked"] = done.already_revoked;
    result["revoked_files"] = done.written;
    // Used only in the "already revoked" lines. A revocation minted in this run tells nothing
    // about the earlier one, so it counts like a missing one and gives the second wording. An
    // earlier one with reason "lost" reads " since 2025-03-04T05:06:07Z (reason: lost)".
    const std::string since =
        done.revocation && !done.minted
            ? " since " + qc::rfc3339(done.revocation->revocation.revoked_at) +
                  (done.revocation->revocation.reason ? " (reason: " + *done.revocation->revocation.reason + ")"
                                                      : std::string())
            : std::string(" (its revocation marker cannot be read)");
    if (done.written.empty()) {
        view.lines.push_back(named + " is already revoked" + since + "; nothing written");
        return view;
    }
    if (done.already_revoked) {
        view.lines.push_back(named + " was already revoked" + since);
    } else if (std::find(done.written.begin(), done.written.end(), named) != done.written.end()) {
        view.lines.push_back("revoked " + named);
    }
    if (!done.copies.empty()) {
        view.lines.push_back("also revoked " + std::to_string(done.copies.size()) + " stored " +
                             (done.copies.size() == 1 ? "copy" : "copies") +
                             " of the same grant: " + join(done.copies));
    }
    if (done.identifier_marked) {
        view.lines.push_back("also revoked its identifier " + done.delegation.id.to_base32() +
                             ": a copy stored later under it is revoked");
    }
    return view;
}

// Whether `wider` allows something `narrower` does not: a permission it
// does not imply, a server, project or view limit it lifts or changes, or a
// later (or no) expiry.
bool broader_than(const id::Delegation& wider, const id::Delegation& narrower) {
    for (auto p : wider.scope.permissions) {
        // has_permission is asked of the narrower scope, so a permission it merely implies does
        // not count as more. Swapping the two arguments changes the answer.
        if (!narrower.scope.has_permission(p)) {
            return true;
        }
    }
    // An empty list means no limit, hence the two early answers: nothing can exceed an unlimited
    // `before`, and an unlimited `now` exceeds any limit. From {a, b} to {a} lifts nothing, to {a,
    // c} does. Entries are compared as text, so a limit written differently counts as changed.
    auto lifts = [](const std::vector<std::string>& now, const std::vector<std::string>& before) {
        if (before.empty()) {
            return false;
        }
        if (now.empty()) {
            return true;
        }
        return std::any_of(now.begin(), now.end(), [&](const auto& item) {
            return std::find(before.begin(), before.end(), item) == before.end();
        });
    };
    if (lifts(wider.scope.servers, narrower.scope.servers) || lifts(wider.scope.projects, narrower.scope.projects) ||
        lifts(wider.scope.views, narrower.scope.views)) {
        return true;
    }
    // No expiry counts as the latest of all: it exceeds any date, and a revoked grant without one
    // cannot be exceeded. Equal times are not broader.
    if (narrower.expires && (!wider.expires || *wider.expires > *narrower.expires)) {
        return true;
    }
    return false;
}

// What is active for the delegate once grants were revoked, and a warning
// when it allows more than a revoked one did.
void report_active_after(const Output& out, const id::IdentityStore& store, const std::string& delegate_did,
                         const std::vector<id::Delegation>& revoked, Json& result) {
    std::optional<id::Identity> delegate;
    if (auto wanted = id::IdentityId::from_did(delegate_did)) {
        if (auto who = store.load_by_id(*wanted)) {
            delegate = std::move(*who);
        }
    }
    // The revoked certificate gives only the delegate's DID. If that cannot be parsed or the store
    // does not load an identity for it, there is nobody to look up, so the key is null and no line
    // is printed.
    if (!delegate) {
        result["active_after"] = nullptr;
        return;
    }
    auto found = qc::active_grant(store, *delegate);
    const std::optional<qc::StoredDelegation> current = found ? std::move(*found) : std::nullopt;
    if (!current) {
        result["active_after"] = nullptr;
        out.line("no grant is active for " + delegate->name + " now");
        return;
    }
    Json active = delegation_json(current->delegation);
    active["stored_id"] = current->stored_id;
    bool broader = false;
    // One revoked grant that allowed less is enough for the warning. With nothing revoked the flag
    // stays false.
    for (const auto& gone : revoked) {
        broader = broader || broader_than(current->delegation, gone);
    }
    active["broader_than_revoked"] = broader;
    result["active_after"] = std::move(active);
    auto known = qc::KnownIdentities::of(store);
    out.line("active now for " + delegate->name + ": " + current->stored_id + " from " +
             issuer_text(known ? *known : qc::KnownIdentities{}, current->delegation) + ", " +
             scope_text(current->delegation.scope) + ", expires " + expiry_text(current->delegation));
    if (broader) {
        print_error("warning: the grant active now for " + delegate->name + " allows more than the revoked one (" +
                    scope_text(current->delegation.scope) + ")");
    }
}

// With a feed configured, a revocation is published to every feed as soon
// as it is filed here.
std::optional<Failure> publish_revocations(const id::IdentityStore& store, const std::vector<std::string>& names,
                                           Json& result, RevocationKey& key) {
    auto feeds = qf::list_feeds(store);
    // Only a list that was read and is empty ends here. A list that cannot be read is not taken
    // for "no feeds" and goes on to publish_to_feeds.
    if (feeds && feeds->empty()) {
        return std::nullopt;
    }
    std::vector<qf::PublishedDocument> documents;
    // The documents are gathered before the first is published, so one that cannot be read stops
    // the whole publication instead of leaving it half done.
    for (const auto& name : names) {
        auto document = revocation_to_publish(store, name);
        if (!document) {
            return Failure{kExitStore, "revoked here, not published: " + document.error().message};
        }
        documents.push_back(std::move(*document));
    }
    // Signed into the issuer's chain with the key that revoked (asked for
    // now when nothing needed it so far).
    return publish_to_feeds(store, documents, "revoked here", result,
                            [&](const id::Identity& who) { return who.id == key.issuer.id ? key.get() : nullptr; });
}

}  // namespace

int revoke(const GlobalOptions& global, const RevokeOptions& options) {
    const Output out(global.json);
    // With --all, `stored_id` holds the delegate's name instead of a certificate identifier, so
    // its form is not checked here; load_identity resolves it further down.
    if (!options.all && !valid_stored_id(options.stored_id)) {
        return out.failure({kExitUsage, "'" + options.stored_id + "' is not a stored certificate identifier"});
    }
    auto opened = open_with_identity(global.store, options.issuer);
    if (!opened) {
        return out.failure(opened.error());
    }
    auto& store = opened->store;
    auto& issuer = opened->identity;
    // `key_source` and the publishing step both refer to this one object, so a key loaded for
    // signing the revocation is used again for the feeds. It must stay alive and in place until
    // both are done.
    RevocationKey key{store, issuer, options, std::nullopt, std::nullopt};
    const qc::KeySource key_source = [&] { return key.get(); };

    if (!options.all) {
        auto resolved = canonical::stored_name_for(store, options.stored_id);
        if (!resolved) {
            return out.failure(stored_name_failure(resolved.error()));
        }
        // From here on the resolved name is used, not what was typed: for revoking, for messages
        // and for publishing.
        const std::string named = std::move(*resolved);
        // Only the revocation itself runs inside the callback. The report and the publication
        // follow once it has returned.
        auto done = under_store_lock(store, global.wait, [&](const id::IdentityStore& s) {
            return qc::revoke_grant(s, issuer, named, key_source, options.reason);
        });
        if (!done) {
            return out.failure(revoke_failure(store, issuer, named, done.error(), key));
        }
        Revoked view = revoked_view(*done);
        for (const auto& line : view.lines) {
            out.line(line);
        }
        // If nothing was written, this run cannot have changed which grant is active, so there is
        // no report and no `active_after` key. Publication below runs in both cases, so repeating
        // the command for a grant already revoked offers its revocation to the feeds again.
        if (!done->written.empty()) {
            report_active_after(out, store, done->delegation.delegate, {done->delegation}, view.result);
        }
        if (auto unpublished = publish_revocations(store, {named}, view.result, key)) {
            return out.failure(*unpublished, view.result);
        }
        out.object(view.result);
        return kExitOk;
    }

    // revoke --all ISSUER DELEGATE: every stored grant of the issuer to the
    // delegate that is not revoked yet.
    auto delegate = load_identity(store, options.stored_id);
    if (!delegate) {
        return out.failure(delegate.error());
    }
    auto all = under_store_lock(store, global.wait, [&](const id::IdentityStore& s) {
        return qc::revoke_all(s, issuer, *delegate, key_source, options.reason);
    });
    // This is a failure of the run as a whole. One that stops partway arrives as a value with
    // `stopped` set and is handled after the finished revocations are printed.
    if (!all) {
        return out.failure({kExitStore, all.error().error ? describe(*all.error().error) : describe(all.error())});
    }
    Json revoked_json = Json::array();
    std::vector<id::Delegation> revoked;
    // The lines come out before `stopped` is looked at, so what was revoked is shown even when a
    // later grant failed.
    for (const auto& done : all->revoked) {
        Revoked view = revoked_view(done);
        for (const auto& line : view.lines) {
            out.line(line);
        }
        revoked_json.push_back(std::move(view.result));
        revoked.push_back(done.delegation);
    }
    // The grants handled before the stop remain revoked, so they are given as `revoked` beside the
    // failure, which names the grant that stopped the run.
    if (all->stopped) {
        return out.failure(revoke_failure(store, issuer, all->stopped->subject, *all->stopped, key),
                           Json{{"revoked", revoked_json}});
    }
    Json result = Json::object();
    // Finding nothing is not an error: the command goes on with an empty `revoked` array.
    if (revoked.empty()) {
        out.line("no unrevoked grant of " + issuer.name + " to " + delegate->name + " is stored");
    }
    report_active_after(out, store, delegate->id.to_did(), revoked, result);
    // `revoked_json` is moved from here, so nothing after this line may read it; the names to
    // publish are taken from `all` instead.
    result["revoked"] = std::move(revoked_json);
    std::vector<std::string> names;
    for (const auto& done : all->revoked) {
        names.push_back(done.stored_id);
    }
    if (auto unpublished = publish_revocations(store, names, result, key)) {
        return out.failure(*unpublished, result);
    }
    out.object(result);
    return kExitOk;
}

int grants(const GlobalOptions& global, const DelegateOptions& options) {
    const Output out(global.json);
    auto opened = open_with_identity(global.store, options.delegate);
    if (!opened) {
        return out.failure(opened.error());
    }
    auto& store = opened->store;
    auto& delegate = opened->identity;
    auto list = qc::load_for_delegate(store, delegate);
    if (!list) {
        return out.failure({kExitStore, "cannot list the certificates in " + store.delegations_dir().string() + ": " +
                                            describe(list.error())});
    }
    auto known = known_identities(store);
    if (!known) {
        return out.failure(known.error());
    }
    // A usable grant of an issuer the store does not count is "untrusted".
    auto counted = qc::CountedIssuers::of(store);
    if (!counted) {
        return out.failure({kExitStore, "cannot read the trusted issuers of " + store.root().string() + ": " +
                                            describe(counted.error())});
    }
    Json entries = Json::array();
    bool active_seen = false;
    for (const auto& entry : *list) {
        const bool counts = counted->counts(entry.delegation);
        // The first entry that is usable and counted is the active one, so the result rests on the
        // order in which load_for_delegate returns the grants. Once `active_seen` is set, no
        // second entry can be active. Three usable grants from an uncounted, a counted and a
        // counted issuer read "untrusted", "active", "superseded".
        const bool is_active = !active_seen && counts && entry.is_usable();
        active_seen = active_seen || is_active;
        // "untrusted" is said only of a grant that could otherwise be used. A revoked or expired
        // one keeps that state, whoever issued it.
        const std::string status = counts || !entry.is_usable() ? status_of(entry, is_active) : "untrusted";
        Json item = grant_json(entry, *known);
        item["status"] = status;
        entries.push_back(std::move(item));
        if (options.long_format) {
            out.line(entry.stored_id + "  " + status + "  from " + issuer_text(*known, entry.delegation) + "  issued " +
                     qc::rfc3339(entry.delegation.issued) + "  expires " + expiry_text(entry.delegation) + "  " +
                     scope_text(entry.delegation.scope));
        } else {
            out.line(short_grant_line(entry, status, issuer_text(*known, entry.delegation, true)));
        }
    }
    if (list->empty()) {
        out.line("no grants for " + options.delegate);
    }
    // Called after the loop because it also prints: the skipped files come below the grants, and
    // they are shown even when the list is empty.
    Json skipped = skipped_certificates(out, store);
    out.object(
        Json{{"delegate", delegate.id.to_did()}, {"grants", std::move(entries)}, {"skipped", std::move(skipped)}});
    return kExitOk;
}

int active(const GlobalOptions& global, const DelegateOptions& options) {
    const Output out(global.json);
    auto opened = open_with_identity(global.store, options.delegate);
    if (!opened) {
        return out.failure(opened.error());
    }
    auto& store = opened->store;
    auto& delegate = opened->identity;
    auto resolved_issuer = resolve_optional_issuer(store, options.issuer);
    if (!resolved_issuer) {
        return out.failure(resolved_issuer.error());
    }
    const std::optional<IssuerKey> issuer = std::move(*resolved_issuer);
    // Asked before any lookup: when this gives a reason, no grant can be honoured, so the answer
    // is negative without naming one.
    if (auto stale = feed_staleness_of_every_grant(store)) {
        out.object(Json{{"active", false}, {"grant", nullptr}, {"reason", *stale}});
        out.line("no active grant: " + *stale);
        return kExitNegative;
    }
    auto current = active_grant(store, delegate, issuer ? &issuer->key : nullptr);
    if (!current) {
        return out.failure(current.error());
    }
    // The lookup worked but found nothing. That is an answer with the negative exit code, unlike
    // the failure above, and the JSON has `grant` as null.
    if (!*current) {
        out.object(Json{{"active", false}, {"grant", nullptr}});
        out.line(issuer ? "no active grant from " + issuer->label : std::string("no active grant"));
        return kExitNegative;
    }
    auto known = known_identities(store);
    if (!known) {
        return out.failure(known.error());
    }
    const auto& grant = **current;
    // Only its issuer's chain decides whether this grant is honoured now.
    const auto delegator = id::IdentityId::from_did(grant.delegation.delegator);
    // A delegator that does not parse as a DID has no chain to ask about, so it is given a reason
    // of its own and the grant is not reported as active.
    std::optional<std::string> stale =
        delegator ? feed_staleness(store, *delegator) : std::optional<std::string>("its delegator is no did:quorix");
    if (stale) {
        // The grant is still shown, with `active` false, so the user sees which one is held back
        // and why.
        out.object(Json{{"active", false}, {"grant", grant_json(grant, *known)}, {"reason", *stale}});
        out.line("no active grant: " + *stale + " (grant " + grant.stored_id + ")");
        return kExitNegative;
    }
    out.object(Json{{"active", true}, {"grant", grant_json(grant, *known)}});
    out.line("grant:    " + grant.stored_id);
    out.line("issuer:   " + issuer_text(*known, grant.delegation) + " (" + grant.delegation.delegator + ")");
    out.line("scope:    " + scope_text(grant.delegation.scope));
    out.line("issued:   " + qc::rfc3339(grant.delegation.issued));
    out.line("expires:  " + expiry_text(grant.delegation));
    return kExitOk;
}

namespace {

// The certificate of --cert FILE as the check takes it: verified
// self-contained, or why it is not (a denial).
Outcome<qc::PresentedCertificate> certificate_from_file(const std::string& file) {
    // Failures are split in two. A file that cannot be read fails the command, while one that is
    // read but not admitted or not verified is returned as a value whose `verified` holds the
    // reason, so the check can answer with a denial.
    auto bytes = read_input(file);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // The empty error is only a starting value: each path that returns `presented` below replaces
    // it first, with a reason or with the verified certificate.
    qc::PresentedCertificate presented{file, std::unexpected(std::string())};
    auto document = qc::admit_document(*bytes);
    if (!document) {
        presented.verified = std::unexpected(file + ": " + describe(document.error(), *bytes));
        return presented;
    }
    auto verified = qc::verify_self_contained(*document);
    if (!verified) {
        presented.verified = std::unexpected(file + " does not verify: " + describe(verified.error()));
        return presented;
    }
    // Verification reads the document, so it must come before this move. The two are stored
    // together, which keeps the verified certificate beside the document it was made from.
    presented.verified = qc::PresentedCertificate::Verified{std::move(*verified), std::move(*document)};
    return presented;
}

}  // namespace

int check(const GlobalOptions& global, const CheckOptions& options) {
    const Output out(global.json);
    auto permission = read_permission(options.permission);
    if (!permission) {
        return out.failure(permission.error());
    }
    const qc::GrantQuestion question{*permission, options.server, options.project, options.view};
    // A name that would leave its place when read as a path is no question
    // to ask, whatever a pattern matches.
    if (auto askable = qc::check_question(question); !askable) {
        const std::string& argument = askable.error().argument;
        // Whatever is not "project" is taken for the view, and the option is dereferenced without
        // a test. This holds as long as only a name that was given, for one of these two, can be
        // refused; another argument checked there needs its own branch here.
        const std::string& name = argument == "project" ? *options.project : *options.view;
        return out.failure({kExitUsage, "--" + argument + " " + name + ": " + askable.error().text});
    }
    // A certificate given with --cert names its delegate: a store that holds
    // only its issuers' identities (a server's) can check it.
    auto opened = open_store(global.store);
    if (!opened) {
        return out.failure(opened.error());
    }
    auto& store = *opened;
    std::optional<id::Identity> delegate;
    // With --cert `delegate` stays empty, and that choice is what later selects the overload of
    // check_grant that takes a plain name.
    if (!options.cert) {
        auto who = load_identity(store, options.delegate);
        if (!who) {
            return out.failure(who.error());
        }
        delegate = std::move(*who);
    }
    auto resolved_issuer = resolve_optional_issuer(store, options.issuer);
    if (!resolved_issuer) {
        return out.failure(resolved_issuer.error());
    }
    qc::GrantCheckOptions with;
    if (*resolved_issuer) {
        with.issuer = (*resolved_issuer)->key;
    }
    with.not_honoured = feed_staleness_of_every_grant(store);
    // The callback refers to the local `store`, so `with` must not outlive this function. Each
    // issuer is looked up only when the check asks about it.
    with.issuer_not_honoured = [&](const id::IdentityId& issuer) { return feed_staleness(store, issuer); };
    std::optional<qc::PresentedCertificate> presented;
    // If no grant at all is honoured, the certificate file is not even read: no content could
    // change the answer.
    if (options.cert && !with.not_honoured) {
        auto from_file = certificate_from_file(*options.cert);
        if (!from_file) {
            return out.failure(from_file.error());
        }
        presented = std::move(*from_file);
        // A pointer into the local optional: `presented` must not be reset or assigned again
        // before check_grant has returned.
        with.presented = &*presented;
    }

    // Without an identity of the store, DELEGATE is the name the certificate
    // gives its delegate.
    auto answer = delegate ? qc::check_grant(store, *delegate, question, with)
                           : qc::check_grant(store, options.delegate, question, with);
    // An error here means that the question could not be answered. A denial is not an error: it
    // comes as a value with `allowed` false and is printed below.
    if (!answer) {
        using Step = qc::GrantCheckError::Step;
        const qc::GrantCheckError& why = answer.error();
        switch (why.step) {
            case Step::Delegate: return out.failure({kExitStore, describe(*why.error)});
            case Step::Identities:
                return out.failure({kExitStore, "cannot list the identities of " + store.root().string() + ": " +
                                                    describe(*why.error)});
            case Step::TrustedIssuers:
                return out.failure({kExitStore, "cannot read the trusted issuers of " + store.root().string() + ": " +
                                                    describe(*why.error)});
            default: break;
        }
        return out.failure({kExitStore, "cannot list the certificates in " + store.delegations_dir().string() + ": " +
                                            describe(*why.error)});
    }
    Json result = Json::object();
    // The first four keys are present in every answer, with null where no grant or issuer applies.
    // `unchecked_limits` is added only when the answer has such limits, so its absence means there
    // was none to report.
    result["allowed"] = answer->allowed;
    result["reason"] = answer->reason;
    result["stored_id"] = answer->stored_id ? Json(*answer->stored_id) : Json(nullptr);
    result["issuer"] = answer->issuer ? Json(*answer->issuer) : Json(nullptr);
    if (answer->unchecked) {
        Json unchecked = Json::object();
        for (const auto& limit : *answer->unchecked) {
            unchecked[limit.key] = limit.values;
        }
        result["unchecked_limits"] = std::move(unchecked);
    }
    out.object(result);
    out.line(answer->text());
    // The exit code repeats the answer, so a script can branch on it without parsing the output;
    // failures return through out.failure instead.
    return answer->allowed ? kExitOk : kExitNegative;
}

}  // namespace quorix::cli
