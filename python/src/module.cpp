// The quorix._quorix extension: the Python face of the identity and
// canonical-document libraries. Every rule lives in the libraries; this file
// only converts arguments and results, releases the interpreter lock around
// store scans, signing and signature checks, and raises failures as the
// package's exceptions.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "feed_operations.hpp"
#include "operations.hpp"
#include "quorix/canonical/grant_check.hpp"
#include "quorix/canonical/hash.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/feed/freshness.hpp"
#include "quorix/feed/revocation_check.hpp"
#include "quorix/request/grant_field.hpp"
#include "quorix/request/replay_cache.hpp"
#include "quorix/request/verification.hpp"
#include "values.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorix::python {

namespace {

namespace id = quorix::identity;
namespace qc = quorix::canonical;
namespace qf = quorix::feed;

template <class T>
T take(Outcome<T>&& outcome) {
    if (!outcome) {
        raise_failure(outcome.error());
    }
    return std::move(*outcome);
}
inline void take(Outcome<void>&& outcome) {
    if (!outcome) {
        raise_failure(outcome.error());
    }
}

// Runs `work` with the interpreter lock released and raises its failure
// afterwards.
template <class Work>
auto unlocked(Work&& work) {
    auto outcome = [&] {
        py::gil_scoped_release release;
        return work();
    }();
    return take(std::move(outcome));
}

struct Store {
    id::IdentityStore store;
};

// A grant read from a store remembers that store, so that usable and
// allows can deny while the store's feeds are stale.
py::object with_store(const Store& s, qc::StoredDelegation grant) {
    py::object object = py::cast(std::move(grant));
    object.attr("_store") = py::cast(s);
    return object;
}
py::object with_store(const Store& s, std::optional<qc::StoredDelegation> grant) {
    return grant ? with_store(s, std::move(*grant)) : py::none();
}
py::list with_store(const Store& s, std::vector<qc::StoredDelegation> grants) {
    py::list out;
    for (auto& grant : grants) {
        out.append(with_store(s, std::move(grant)));
    }
    return out;
}

// Why the grant's store does not honour it now (its feeds stale for the
// grant's issuer); nothing for a grant that was not read from a store, or
// from one whose feeds are fresh for its issuer.
std::optional<std::string> stale_store(const py::object& grant) {
    if (!py::hasattr(grant, "_store")) {
        return std::nullopt;
    }
    const Store& s = grant.attr("_store").cast<const Store&>();
    const auto issuer = id::IdentityId::from_did(grant.cast<const qc::StoredDelegation&>().delegation.delegator);
    const py::gil_scoped_release unlocked_here;
    if (!issuer) {
        return "the grant's delegator is no did:quorix";
    }
    return staleness(s.store, *issuer);
}

// The store directory as os.fsdecode gives it: bytes that are not UTF-8
// come back as they went in.
py::object store_path(const Store& self) {
    return py::module_::import("os").attr("fsdecode")(py::bytes(self.store.root().string()));
}

std::string identity_type_text(id::IdentityType type) {
    switch (type) {
        case id::IdentityType::User: return "user";
        case id::IdentityType::Agent: return "agent";
        case id::IdentityType::Delegated: return "delegated";
    }
    return "user";
}

// An identity argument: an Identity, or the name of one in the store.
id::Identity resolve_identity(const Store& self, const py::handle& who, const char* what) {
    if (py::isinstance<id::Identity>(who)) {
        return who.cast<id::Identity>();
    }
    if (!py::isinstance<py::str>(who)) {
        throw py::type_error(std::string(what) + " must be an Identity or the name of one");
    }
    const std::string name = text_arg(who, what);
    return unlocked([&] { return find_identity(self.store, name); });
}

std::vector<std::string> permission_names(const id::DelegationScope& scope) {
    std::vector<std::string> out;
    for (auto p : scope.permissions) {
        out.emplace_back(id::to_string(p));
    }
    return out;
}

id::DelegationPermission permission_arg(const std::string& name) { return take(read_permission(name)); }

// The name of a project or view asked about; InvalidArgumentError naming the
// argument when the name could leave its place read as a path.
const std::string& asked_name(const std::string& name, const char* argument) {
    if (auto askable = id::check_asked_name(name); !askable) {
        // The name last: a NUL in it ends the exception's text.
        raise(ErrorClass::InvalidArgument, std::string(argument) + ": " + askable.error().text() + ": " + name);
    }
    return name;
}

// Whether the grant's scope covers the request: the permission (as implied
// by the held ones), and each of server, project and view that is given.
bool scope_allows(const id::DelegationScope& scope, const std::string& permission,
                  const std::optional<std::string>& server, const std::optional<std::string>& project,
                  const std::optional<std::string>& view) {
    const auto wanted = permission_arg(permission);
    if (project) {
        asked_name(*project, "project");
    }
    if (view) {
        asked_name(*view, "view");
    }
    return scope.has_permission(wanted) && (!server || scope.allows_server(*server)) &&
           (!project || scope.allows_project(*project)) && (!view || scope.allows_view(*view));
}

std::optional<id::PublicKey> issuer_key(const py::handle& issuer, const py::handle& store) {
    if (issuer.is_none()) {
        return std::nullopt;
    }
    if (py::isinstance<id::Identity>(issuer)) {
        return issuer.cast<const id::Identity&>().public_key;
    }
    if (!py::isinstance<py::str>(issuer)) {
        throw py::type_error("issuer must be None, an Identity, a did:key text or a did:quorix text");
    }
    const std::string text = text_arg(issuer, "issuer");
    if (text.starts_with("did:key:")) {
        auto key = id::PublicKey::from_did_key(text);
        if (!key) {
            raise(ErrorClass::InvalidArgument, "issuer " + text + ": " + message_of(key.error()));
        }
        return *key;
    }
    if (text.starts_with("did:quorix:")) {
        std::optional<id::IdentityStore> opened;
        if (store.is_none()) {
            const auto root = take(default_store_location());
            opened = unlocked([&] { return open_store(root, false); });
        } else if (py::isinstance<Store>(store)) {
            opened = store.cast<const Store&>().store;
        } else {
            throw py::type_error("store must be a Store or None");
        }
        return unlocked([&] { return find_identity_by_did(*opened, text); }).public_key;
    }
    raise(ErrorClass::InvalidArgument, "issuer " + text + " is neither a did:key nor a did:quorix identifier");
}

// Header fields from Python: a mapping (its items(), so that an
// email.message.Message gives each of its repeated fields) or an iterable of
// (name, value) pairs, names and values str.
std::vector<quorix::request::HttpField> header_fields(const py::handle& headers) {
    std::vector<quorix::request::HttpField> out;
    if (headers.is_none()) {
        return out;
    }
    const py::object pairs =
        py::hasattr(headers, "items") ? headers.attr("items")() : py::reinterpret_borrow<py::object>(headers);
    for (const py::handle pair : pairs) {
        const py::tuple two = py::tuple(py::reinterpret_borrow<py::object>(pair));
        if (two.size() != 2) {
            throw py::type_error("headers must be a mapping or (name, value) pairs");
        }
        out.push_back({text_arg(two[0], "header name"), text_arg(two[1], "header value")});
    }
    return out;
}

quorix::request::HttpRequest http_request(const py::handle& method, const py::handle& url, const py::handle& headers,
                                          const py::handle& body) {
    quorix::request::HttpRequest out;
    out.method = text_arg(method, "method");
    out.target_uri = text_arg(url, "url");
    out.fields = header_fields(headers);
    out.body = body.is_none() ? std::string() : document_bytes(body);
    return out;
}

// What a server process shares between the requests it verifies: the
// nonces seen and the certificates verified already. The replay cache is
// made when the module is imported: it remembers the requests from then on
// (a request that a verifier before this process may have accepted is
// refused).
quorix::request::ReplayCache& process_replay_cache() {
    static quorix::request::ReplayCache cache;
    return cache;
}

quorix::request::CertificateCache& process_certificate_cache() {
    static quorix::request::CertificateCache cache;
    return cache;
}

py::object optional_datetime(const std::optional<id::UtcInstant>& instant) {
    return instant ? to_datetime(*instant) : py::none();
}

// Grant.scope_allows: the scope against the question, and False for a grant
// read from a store whose feeds are stale.
bool grant_scope_allows(const py::object& self, const py::object& permission, const py::object& server,
                        const py::object& project, const py::object& view) {
    const auto& g = self.cast<const qc::StoredDelegation&>();
    const bool in_scope =
        scope_allows(g.delegation.scope, text_arg(permission, "permission"), optional_text(server, "server"),
                     optional_text(project, "project"), optional_text(view, "view"));
    return in_scope && !stale_store(self);
}

// An issuer argument given to a Store: an Identity, the name of one of the
// store, a did:key or a did:quorix text.
std::optional<id::PublicKey> store_issuer_key(const Store& s, const py::object& issuer) {
    if (py::isinstance<py::str>(issuer) && !issuer.cast<std::string>().starts_with("did:")) {
        return resolve_identity(s, issuer, "issuer").public_key;
    }
    return issuer_key(issuer, py::cast(s, py::return_value_policy::reference));
}

const char* kModuleDoc = R"doc(quorix: grants between identities, checked where they are used.

The package works on the same store and documents as the quorix command,
through the same C++ libraries.)doc";

}  // namespace

}  // namespace quorix::python

PYBIND11_MODULE(_quorix, m) {
    using namespace quorix::python;
    namespace id = quorix::identity;
    namespace qc = quorix::canonical;

    m.doc() = kModuleDoc;
    register_errors(m);
    import_time_classes();
    process_replay_cache();

    {
        py::list names;
        for (auto p : id::kAllPermissions) {
            names.append(id::to_string(p));
        }
        m.attr("PERMISSIONS") = py::tuple(names);
    }

    py::class_<id::Identity>(m, "Identity", "An identity of a store: a name and the public key it stands for.")
        .def_property_readonly(
            "name", [](const id::Identity& self) { return self.name; }, "The identity's name.")
        .def_property_readonly(
            "did", [](const id::Identity& self) { return self.id.to_did(); }, "The identity's did:quorix identifier.")
        .def_property_readonly(
            "id", [](const id::Identity& self) { return self.id.to_base32(); },
            "The base32 text of the identifier (52 characters).")
        .def_property_readonly(
            "public_key", [](const id::Identity& self) { return self.public_key.to_did_key(); },
            "The public key as did:key text.")
        .def_property_readonly(
            "identity_type", [](const id::Identity& self) { return identity_type_text(self.identity_type); },
            "\"user\", \"agent\" or \"delegated\".")
        .def_property_readonly(
            "is_agent", [](const id::Identity& self) { return self.identity_type == id::IdentityType::Agent; },
            "True for an agent identity.")
        .def_property_readonly(
            "usage", [](const id::Identity& self) { return self.usage.to_string(); },
            "What the identity is used for (\"personal\", \"work\", ...).")
        .def_property_readonly(
            "email", [](const id::Identity& self) { return self.email; }, "The e-mail address, or None.")
        .def_property_readonly(
            "delegated_by",
            [](const id::Identity& self) -> std::optional<std::string> {
                if (self.delegated_by) {
                    return self.delegated_by->to_did();
                }
                return std::nullopt;
            },
            "The did:quorix identifier of the identity this one was delegated by, or None.")
        .def_property_readonly(
            "created_at", [](const id::Identity& self) { return to_datetime(self.metadata.created_at); },
            "When the identity was created (timezone-aware, UTC).")
        .def("__eq__",
             [](const id::Identity& a, const py::object& b) {
                 return py::isinstance<id::Identity>(b) && a == b.cast<const id::Identity&>();
             })
        .def("__hash__", [](const id::Identity& self) { return py::hash(py::str(self.id.to_base32())); })
        .def("__repr__",
             [](const id::Identity& self) { return "<quorix.Identity " + self.name + " " + self.id.to_did() + ">"; });

    py::class_<id::DelegationScope>(m, "Scope", "What a grant allows. Empty servers, projects or views mean any.")
        .def_property_readonly("permissions", &permission_names, "The permission names held.")
        .def_property_readonly(
            "servers", [](const id::DelegationScope& s) { return s.servers; }, "Server URLs (empty: any server).")
        .def_property_readonly(
            "projects", [](const id::DelegationScope& s) { return s.projects; },
            "Project glob patterns (empty: any project).")
        .def_property_readonly(
            "views", [](const id::DelegationScope& s) { return s.views; }, "View glob patterns (empty: any view).")
        .def_property_readonly(
            "workspaces", [](const id::DelegationScope& s) { return s.workspaces; }, "Workspace names.")
        .def_property_readonly(
            "max_changes", [](const id::DelegationScope& s) { return s.max_changes; },
            "The most changes allowed, or None.")
        .def_property_readonly(
            "description", [](const id::DelegationScope& s) { return s.description; },
            "The scope's description, or None.")
        .def(
            "has_permission",
            [](const id::DelegationScope& s, const py::object& permission) {
                return s.has_permission(permission_arg(text_arg(permission, "permission")));
            },
            "permission"_a, "Whether a held permission implies this one (full implies all, admin some).")
        .def(
            "allows_server",
            [](const id::DelegationScope& s, const py::object& url) { return s.allows_server(text_arg(url, "url")); },
            "url"_a, "Whether the server is covered (URLs compared normalised).")
        .def(
            "allows_project",
            [](const id::DelegationScope& s, const py::object& name) {
                return s.allows_project(asked_name(text_arg(name, "name"), "project"));
            },
            "name"_a, "Whether the project matches one of the patterns.")
        .def(
            "allows_view",
            [](const id::DelegationScope& s, const py::object& name) {
                return s.allows_view(asked_name(text_arg(name, "name"), "view"));
            },
            "name"_a, "Whether the view matches one of the patterns.")
        .def(
            "to_dict", [](const id::DelegationScope& s) { return to_python(s.to_json()); },
            "The scope's JSON object form as a dict.")
        .def("__repr__", [](const id::DelegationScope& s) { return "<quorix.Scope " + s.to_json_text() + ">"; });

    py::class_<qc::StoredDelegation>(m, "Grant", py::dynamic_attr(),
                                     "A verified grant (delegation certificate) and where it is stored.")
        .def_property_readonly(
            "id", [](const qc::StoredDelegation& g) { return g.stored_id; },
            "The stored identifier: the base32 text of the delegation identifier, which is "
            "also the certificate's file name in the store.")
        .def_property_readonly(
            "urn", [](const qc::StoredDelegation& g) { return g.delegation.id.to_urn(); },
            "The delegation's URN (urn:quorix:delegation:...).")
        .def_property_readonly(
            "issuer_did", [](const qc::StoredDelegation& g) { return g.delegation.delegator; },
            "The did:quorix identifier of the issuer (delegator).")
        .def_property_readonly(
            "issuer_name", [](const qc::StoredDelegation& g) { return g.delegation.delegator_name; },
            "The issuer's name as written in the certificate.")
        .def_property_readonly(
            "issuer_key", [](const qc::StoredDelegation& g) { return g.delegation.delegator_key; },
            "The issuer's public key as did:key text.")
        .def_property_readonly(
            "delegate_did", [](const qc::StoredDelegation& g) { return g.delegation.delegate; },
            "The did:quorix identifier of the delegate.")
        .def_property_readonly(
            "delegate_name", [](const qc::StoredDelegation& g) { return g.delegation.delegate_name; },
            "The delegate's name as written in the certificate.")
        .def_property_readonly(
            "software_agent", [](const qc::StoredDelegation& g) { return g.delegation.software_agent; },
            "The software agent named by the grant, or None.")
        .def_property_readonly(
            "issued", [](const qc::StoredDelegation& g) { return to_datetime(g.delegation.issued); },
            "When the grant was issued (timezone-aware, UTC).")
        .def_property_readonly(
            "expires", [](const qc::StoredDelegation& g) { return optional_datetime(g.delegation.expires); },
            "When the grant expires (timezone-aware, UTC), or None.")
        .def_property_readonly(
            "scope", [](const qc::StoredDelegation& g) { return g.delegation.scope; }, "What the grant allows.")
        .def_property_readonly(
            "locally_revoked", [](const qc::StoredDelegation& g) { return g.locally_revoked; },
            "Whether the store held a revocation marker for it when it was read.")
        .def_property_readonly(
            "expired", [](const qc::StoredDelegation& g) { return g.delegation.is_expired(); },
            "Whether the expiry lies in the past now.")
        .def_property_readonly(
            "usable",
            [](const py::object& self) {
                return self.cast<const qc::StoredDelegation&>().is_usable() && !stale_store(self);
            },
            "Not revoked as of when the grant was read (locally_revoked: a revocation filed since is not seen "
            "here), not expired now, and, for a grant read from a store that follows feeds, that store's feeds "
            "confirmed recently enough (Store.staleness()). Whether the grant may be used now is "
            "Store.check(), which reads the store again.")
        .def_property_readonly(
            "superseded",
            [](const py::object& self) -> py::object {
                if (!py::hasattr(self, "_superseded")) {
                    return py::none();
                }
                return self.attr("_superseded");
            },
            "For a grant just issued by Store.grant: the issuer's grant to the same delegate that was active until "
            "then and is superseded by this one, or None. None for a grant read from the store.")
        .def_property_readonly(
            "document", [](const qc::StoredDelegation& g) { return to_python(g.document); },
            "The certificate document as a dict.")
        .def_property_readonly(
            "storage_text", [](const qc::StoredDelegation& g) { return take(storage_text(g.document)); },
            "The text the store keeps for the certificate (indented, key-sorted JSON).")
        .def(
            "scope_allows",
            [](const py::object& self, const py::object& permission, const py::object& server,
               const py::object& project,
               const py::object& view) { return grant_scope_allows(self, permission, server, project, view); },
            "permission"_a, "server"_a = py::none(), "project"_a = py::none(), "view"_a = py::none(),
            "Whether the grant's scope covers the permission and each of server, project and view given: a "
            "question about the scope alone, not whether the grant may be used. A limit not asked about is not "
            "checked (a grant for projects acme/* answers True without a project), and revocation, expiry and "
            "the issuer are not asked (usable, verify()); only a grant read from a store whose feeds are stale "
            "answers False. Store.check() gives the whole answer, as quorix check does.")
        .def(
            "allows",
            [](const py::object& self, const py::object& permission, const py::object& server,
               const py::object& project, const py::object& view) {
                if (PyErr_WarnEx(PyExc_DeprecationWarning,
                                 "Grant.allows() asks about the grant's scope alone: call Grant.scope_allows(), or "
                                 "Store.check() for whether the delegate may do it now",
                                 1) != 0) {
                    throw py::error_already_set();
                }
                return grant_scope_allows(self, permission, server, project, view);
            },
            "permission"_a, "server"_a = py::none(), "project"_a = py::none(), "view"_a = py::none(),
            "Deprecated: scope_allows() under its earlier name (a DeprecationWarning). It answers about the scope "
            "alone, never about revocation or expiry: Store.check() answers whether the delegate may do it now.")
        .def("__eq__",
             [](const qc::StoredDelegation& a, const py::object& b) {
                 if (!py::isinstance<qc::StoredDelegation>(b)) {
                     return false;
                 }
                 const auto& other = b.cast<const qc::StoredDelegation&>();
                 return a.stored_id == other.stored_id && a.document == other.document &&
                        a.locally_revoked == other.locally_revoked;
             })
        .def("__hash__", [](const qc::StoredDelegation& g) { return py::hash(py::str(g.stored_id)); })
        .def("__repr__", [](const qc::StoredDelegation& g) {
            return "<quorix.Grant " + g.stored_id + " from " + g.delegation.delegator_name + " to " +
                   g.delegation.delegate_name + ">";
        });

    py::class_<RevocationResult>(m, "Revocation", "A revocation filed in the store.")
        .def_property_readonly(
            "grant_id", [](const RevocationResult& r) { return r.stored_id; },
            "The stored identifier of the revoked grant.")
        .def_property_readonly(
            "delegation", [](const RevocationResult& r) { return r.revocation.delegation; },
            "The URN of the revoked delegation.")
        .def_property_readonly(
            "issuer_did", [](const RevocationResult& r) { return r.revocation.delegator; },
            "The did:quorix identifier of the revoking issuer.")
        .def_property_readonly(
            "revoked_at", [](const RevocationResult& r) { return to_datetime(r.revocation.revoked_at); },
            "When it was revoked (timezone-aware, UTC).")
        .def_property_readonly(
            "reason", [](const RevocationResult& r) { return r.revocation.reason; }, "The reason given, or None.")
        .def_property_readonly(
            "document", [](const RevocationResult& r) { return to_python(r.document); },
            "The signed revocation document as a dict.")
        .def_property_readonly(
            "pending", [](const RevocationResult& r) { return r.filed == RevocationResult::Filed::Pending; },
            "Whether it waits for the certificate it revokes (imported before it).")
        .def("__repr__", [](const RevocationResult& r) { return "<quorix.Revocation " + r.stored_id + ">"; });

    py::class_<qc::GrantAnswer>(m, "CheckResult", "The answer of Store.check(), as quorix check gives it.")
        .def_readonly("allowed", &qc::GrantAnswer::allowed,
                      "Whether what was asked is allowed as asked (quorix check's exit 0).")
        .def_readonly("reason", &qc::GrantAnswer::reason,
                      "\"granted by ISSUER\" when allowed, else why not, as quorix check --json says it.")
        .def_readonly("grant_id", &qc::GrantAnswer::stored_id,
                      "The stored identifier of the grant the answer is about, or None.")
        .def_readonly("issuer", &qc::GrantAnswer::issuer, "The did:quorix identifier of that grant's issuer, or None.")
        .def_property_readonly(
            "unchecked_limits",
            [](const qc::GrantAnswer& a) {
                py::dict out;
                for (const auto& limit : a.unchecked.value_or(std::vector<qc::UncheckedLimit>{})) {
                    out[py::str(limit.key)] = py::tuple(py::cast(limit.values));
                }
                return out;
            },
            "The grant's limits the question did not name, {\"servers\"|\"projects\"|\"views\": patterns}: "
            "the grant covers the question only within them (empty when allowed or denied outright).")
        .def_property_readonly(
            "text", &qc::GrantAnswer::text,
            "The line quorix check prints: \"allowed\", \"allowed only for ...; no ... was asked\" or "
            "\"denied: \" and the reason.")
        .def("__bool__", [](const qc::GrantAnswer& a) { return a.allowed; })
        .def("__repr__", [](const qc::GrantAnswer& a) { return "<quorix.CheckResult " + a.text() + ">"; });

    py::class_<Store>(m, "Store", "A quorix store directory: identities, secret keys, certificates, revocations.")
        .def(py::init([](const py::object& path, bool create) {
                 // The file system's bytes for the path, undecodable ones included.
                 const std::string root = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
                 return Store{unlocked([&] { return open_store(root, create); })};
             }),
             "path"_a, py::kw_only(), "create"_a = false,
             "Opens the store at path: a directory holding config.toml. NotFoundError for a missing directory or "
             "one that is not a store, into which nothing is written. With create=True a missing or empty "
             "directory becomes a new store (StoreError for a directory that holds other files).")
        .def_static(
            "default",
            [] {
                const auto root = take(default_store_location());
                return Store{unlocked([&] { return open_store(root, true); })};
            },
            "Opens the store the quorix command uses without --store: $QUORIX_STORE, else "
            "$XDG_DATA_HOME/quorix (an absolute XDG_DATA_HOME only), else ~/.local/share/quorix; created "
            "there when that directory is missing or empty.")
        .def_static(
            "default_path", [] { return take(default_store_location()).string(); },
            "The directory Store.default() opens, without opening it.")
        .def_property_readonly("path", &store_path, "The store directory.")
        .def(
            "identity",
            [](const Store& s, const py::object& who) {
                const std::string name = text_arg(who, "name");
                return unlocked([&] { return find_identity(s.store, name); });
            },
            "name"_a, "The identity of that name. NotFoundError when there is none.")
        .def(
            "identities", [](const Store& s) { return unlocked([&] { return list_identities(s.store); }); },
            "Every identity of the store, sorted by name.")
        .def(
            "create_identity",
            [](const Store& s, const py::object& name, bool agent, const py::object& password, const py::object& email,
               const py::object& delegated_by, const py::object& usage, bool allow_confusable) {
                NewIdentity request{text_arg(name, "name"),        agent,
                                    optional_text(email, "email"), std::nullopt,
                                    optional_text(usage, "usage"), allow_confusable};
                if (!delegated_by.is_none()) {
                    request.delegated_by = resolve_identity(s, delegated_by, "delegated_by").name;
                }
                auto secret = read_password(password);
                std::optional<std::string_view> view;
                if (secret) {
                    view = secret->view();
                }
                return unlocked([&] { return create_identity(s.store, request, view); });
            },
            "name"_a, "agent"_a = false, "password"_a = py::none(), "email"_a = py::none(),
            "delegated_by"_a = py::none(), "usage"_a = py::none(), py::kw_only(), "allow_confusable"_a = false,
            "Creates an identity with a fresh key pair and saves it with its secret key, protected by password "
            "(str or bytes) when one is given. AlreadyExistsError when the name is taken; InvalidArgumentError "
            "for a name with control or invisible characters or white space at an end, or (unless "
            "allow_confusable) one that looks like another identity's name.")
        .def(
            "grants",
            [](const Store& s, const py::object& delegate) {
                const auto who = resolve_identity(s, delegate, "delegate");
                return with_store(s, unlocked([&] { return grants_for(s.store, who); }));
            },
            "delegate"_a,
            "Every verified grant addressed to the delegate (an Identity or a name), newest first: usable, "
            "revoked and expired ones alike.")
        .def(
            "active_grant",
            [](const Store& s, const py::object& delegate, const py::object& issuer) {
                const auto who = resolve_identity(s, delegate, "delegate");
                const auto key = store_issuer_key(s, issuer);
                return with_store(s, unlocked([&] { return active_grant(s.store, who, key); }));
            },
            "delegate"_a, "issuer"_a = py::none(),
            "The delegate's active grant: the newest verified grant neither revoked nor expired, or None; in a "
            "store with trusted issuers (quorix trust add), only their grants count. "
            "It proves nothing about who issued it: verify its document against the issuer you trust. "
            "With issuer (an Identity, a name, a did:key or a did:quorix text), the newest such grant signed "
            "by that issuer's key, whatever other issuers granted later.")
        .def(
            "check",
            [](const Store& s, const py::object& delegate, const py::object& permission, const py::object& project,
               const py::object& view, const py::object& server, const py::object& issuer) {
                const auto who = resolve_identity(s, delegate, "delegate");
                const qc::GrantQuestion question{permission_arg(text_arg(permission, "permission")),
                                                 optional_text(server, "server"), optional_text(project, "project"),
                                                 optional_text(view, "view")};
                const auto key = store_issuer_key(s, issuer);
                return unlocked([&] { return check_grant(s.store, who, question, key); });
            },
            "delegate"_a, "permission"_a, "project"_a = py::none(), "view"_a = py::none(), "server"_a = py::none(),
            "issuer"_a = py::none(),
            "May the delegate (an Identity or a name) do this now? The answer of `quorix check`, from the same "
            "operation, read from the store at this call: its active grant (in a store with trusted issuers, "
            "quorix trust add, among their grants only; with issuer, an Identity, a name, a did:key or a "
            "did:quorix text, that issuer's), revocations and expiry as they are now, and the store's feeds' "
            "freshness. A CheckResult, true only when what was asked is allowed as asked: a "
            "grant whose servers, projects or views the question does not name answers allowed=False with them "
            "in unchecked_limits. InvalidArgumentError for an unknown permission or a project or view name that "
            "cannot be asked; StoreError when the store cannot be listed.")
        .def(
            "grant",
            [](const Store& s, const py::object& issuer, const py::object& delegate, const py::object& permissions,
               const py::object& servers, const py::object& projects, const py::object& views,
               const py::object& expires_in, const py::object& password, const py::object& software_agent,
               bool no_expiry) {
                auto builder = id::DelegationScope::builder();
                for (const auto& name : text_list(permissions, "permissions")) {
                    std::move(builder).permission(permission_arg(name));
                }
                for (auto& server : text_list(servers, "servers")) {
                    std::move(builder).server(std::move(server));
                }
                for (auto& project : text_list(projects, "projects")) {
                    std::move(builder).project(std::move(project));
                }
                for (auto& view : text_list(views, "views")) {
                    std::move(builder).view(std::move(view));
                }
                GrantRequest request{std::move(builder).build(), std::nullopt,
                                     optional_text(software_agent, "software_agent")};
                if (no_expiry && !expires_in.is_none()) {
                    raise(ErrorClass::InvalidArgument, "expires_in and no_expiry=True exclude each other");
                }
                if (!expires_in.is_none()) {
                    request.expires_in = to_duration(expires_in, "expires_in");
                } else if (!no_expiry) {
                    request.expires_in = id::kDefaultGrantValidity;
                }
                const auto from = resolve_identity(s, issuer, "issuer");
                const auto to = resolve_identity(s, delegate, "delegate");
                auto secret = read_password(password);
                std::optional<std::string_view> view;
                if (secret) {
                    view = secret->view();
                }
                auto issued = unlocked([&] { return issue_grant(s.store, from, to, request, view); });
                std::optional<qc::StoredDelegation> before = std::move(issued.superseded);
                py::object granted = with_store(s, qc::StoredDelegation(std::move(issued)));
                granted.attr("_superseded") = with_store(s, std::move(before));
                return granted;
            },
            "issuer"_a, "delegate"_a, "permissions"_a = py::none(), "servers"_a = py::none(), "projects"_a = py::none(),
            "views"_a = py::none(), "expires_in"_a = py::none(), "password"_a = py::none(),
            "software_agent"_a = py::none(), py::kw_only(), "no_expiry"_a = false,
            "Issues a grant from issuer to delegate (Identity objects or names) now, signs it with the issuer's "
            "secret key and saves it. permissions defaults to read; servers, projects and views default to any; "
            "expires_in is a timedelta or seconds (None: 24 hours, as the command's default); no_expiry=True "
            "issues a grant that never expires (InvalidArgumentError together with expires_in). A stored grant "
            "is never replaced: when its identifier (issuer, delegate and issue second) is taken, the grant is "
            "issued again in the next second. Returns the stored Grant; its superseded is the issuer's grant to "
            "the delegate that was active until now, which this one supersedes (None when there was none).")
        .def(
            "revoke",
            [](const Store& s, const py::object& issuer, const py::object& grant_id, const py::object& reason,
               const py::object& password) {
                std::string target;
                if (py::isinstance<qc::StoredDelegation>(grant_id)) {
                    target = grant_id.cast<const qc::StoredDelegation&>().stored_id;
                } else if (py::isinstance<py::str>(grant_id)) {
                    target = text_arg(grant_id, "grant_id");
                } else {
                    throw py::type_error("grant_id must be a Grant, a stored identifier or a delegation URN");
                }
                const auto from = resolve_identity(s, issuer, "issuer");
                auto why = optional_text(reason, "reason");
                auto secret = read_password(password);
                std::optional<std::string_view> view;
                if (secret) {
                    view = secret->view();
                }
                return unlocked([&] { return revoke_grant(s.store, from, target, why, view); });
            },
            "issuer"_a, "grant_id"_a, "reason"_a = py::none(), "password"_a = py::none(),
            "Revokes a stored grant issued by issuer: signs a revocation and files it beside the certificate, "
            "under the grant's own identifier and beside every stored copy of it. "
            "A grant revoked already keeps its first revocation, which is returned. "
            "VerificationError when issuer is not the grant's delegator.")
        .def(
            "import_certificate",
            [](const Store& s, const py::object& document, bool untrusted) {
                const std::string bytes = document_bytes(document);
                return with_store(s, unlocked([&] { return import_certificate(s.store, bytes, untrusted); }));
            },
            "document"_a, py::kw_only(), "untrusted"_a = false,
            "Admits and verifies a certificate (self-contained) and saves it under its identifier. The same "
            "certificate stored already is fine; AlreadyExistsError when a different one holds the identifier; "
            "VerificationError when it is issued more than five minutes after this machine's clock, or, in a "
            "store with trusted issuers (quorix trust add), by someone else than them (stored only with "
            "untrusted=True; the store's answers still count only its trusted issuers' grants).")
        .def(
            "import_document",
            [](const Store& s, const py::object& document, bool untrusted) -> py::object {
                const std::string bytes = document_bytes(document);
                auto imported = unlocked([&] { return import_document(s.store, bytes, untrusted); });
                if (auto* grant = std::get_if<qc::StoredDelegation>(&imported)) {
                    return with_store(s, std::move(*grant));
                }
                return py::cast(std::get<RevocationResult>(std::move(imported)));
            },
            "document"_a, py::kw_only(), "untrusted"_a = false,
            "Imports a certificate or a revocation document (bytes or str) and returns what was stored: a Grant, "
            "as import_certificate returns it (untrusted as there), or a Revocation. A revocation is verified against "
            "the delegator key of the stored certificate it revokes before any marker is written (VerificationError "
            "when it is not that delegator's); one whose certificate is not stored yet is kept (pending) and applied "
            "when the "
            "certificate is imported. A revocation stored already stays: the first one wins.")
        .def(
            "prune",
            [](const Store& s, const py::object& expired_for, bool dry_run) {
                const auto after = expired_for.is_none()
                                       ? std::chrono::duration_cast<std::chrono::microseconds>(qc::kDefaultPruneAfter)
                                       : to_duration(expired_for, "expired_for");
                if (after.count() < 0) {
                    raise(ErrorClass::InvalidArgument, "expired_for is negative");
                }
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(after);
                auto pruned = unlocked([&] { return prune(s.store, seconds, dry_run); });
                py::list out;
                for (const auto& entry : pruned) {
                    py::list files;
                    for (const auto& file : entry.files) {
                        files.append(py::module_::import("os").attr("fsdecode")(py::bytes(file)));
                    }
                    out.append(py::dict("id"_a = entry.stored_id, "expired"_a = to_datetime(entry.expired),
                                        "files"_a = files));
                }
                return out;
            },
            "expired_for"_a = py::none(), "dry_run"_a = false,
            "Removes the certificates that expired more than expired_for (a timedelta or seconds; None: 30 days) "
            "ago, with their revocation markers and the revocations kept for them; files that cannot be read or "
            "identified, and every marker of a certificate that has not expired so long, stay. Returns one dict "
            "(id, expired, files) per certificate removed; with dry_run=True nothing is removed.")
        .def(
            "staleness",
            [](const Store& s) {
                const py::gil_scoped_release release;
                return staleness(s.store);
            },
            "Why this store honours no grant now, or None: once a store has a feed, grants count only while "
            "its follower has confirmed, within the feed's max staleness, that every published revocation is "
            "applied (\"revocations from feed NAME last confirmed 94 s ago; the limit is 60 s\").")
        .def(
            "feed_sync",
            [](const Store& s, const py::object& name) {
                const auto feed = optional_text(name, "name");
                auto done = unlocked([&] { return feed_sync(s.store, feed); });
                py::list out;
                for (const auto& feed_done : done) {
                    const auto& report = feed_done.report;
                    py::dict item;
                    item["feed"] = feed_done.feed;
                    item["from"] = report.from;
                    item["to"] = report.to;
                    item["rows"] = report.rows;
                    item["applied"] = report.applied;
                    item["refused"] = report.refused;
                    item["restarted"] = report.restarted;
                    item["publish_only"] = feed_done.publish_only;
                    item["outbox_published"] = feed_done.outbox.published + feed_done.outbox.already;
                    item["outbox_left"] = feed_done.outbox.left;
                    item["outbox_error"] =
                        feed_done.outbox.error ? py::object(py::str(feed_done.outbox.error->message())) : py::none();
                    out.append(std::move(item));
                }
                return out;
            },
            "name"_a = py::none(),
            "One complete catch-up of the named feed, or of every feed of the store (as `quorix feed follow "
            "--once`): every published document is admitted and verified before anything is written. Returns "
            "one dict per feed (feed, from, to, rows, applied, refused, restarted, publish_only, and "
            "outbox_published, outbox_left, outbox_error: what waited in the outbox was published first; a "
            "publish-only feed is not read). NotFoundError for an unknown feed; StoreError when the database or "
            "the store fails.")
        .def(
            "add_feed",
            [](const Store& s, const py::object& name, const py::object& url, const py::object& max_staleness,
               bool publish_only) {
                qf::FeedConfig config{text_arg(name, "name"), text_arg(url, "url"), qf::kDefaultMaxStaleness,
                                      publish_only};
                if (!max_staleness.is_none()) {
                    if (publish_only) {
                        raise(ErrorClass::InvalidArgument,
                              "max_staleness: a publish-only feed is never read here, so it has none");
                    }
                    config.max_staleness =
                        std::chrono::duration_cast<std::chrono::seconds>(to_duration(max_staleness, "max_staleness"));
                }
                unlocked([&] { return quorix::python::add_feed(s.store, config); });
            },
            "name"_a, "url"_a, py::kw_only(), "max_staleness"_a = py::none(), "publish_only"_a = false,
            "Records a feed (as `quorix feed add`): a libpq URI or conninfo without any secret (a password "
            "belongs in ~/.pgpass, other secrets in a service file), and max_staleness (a timedelta or seconds; "
            "None: 60 s). With publish_only=True this store only publishes to the feed (a login that may insert "
            "but not read): it is never read here, and grants here are not held to its freshness. "
            "InvalidArgumentError for a bad name, URL or bound; AlreadyExistsError for a name taken.")
        .def(
            "feed_status",
            [](const Store& s, const py::object& name) {
                const auto feed = optional_text(name, "name");
                const std::int64_t now = qf::now_ms();
                auto status = unlocked([&] { return feed_status(s.store, feed); });
                const auto waiting = [&](const std::vector<qf::OutboxEntry>& entries) {
                    py::list out;
                    for (const auto& entry : entries) {
                        out.append(
                            py::dict("feed"_a = entry.feed, "kind"_a = std::string(qf::kind_name(entry.document.kind)),
                                     "grant"_a = entry.document.stored_id,
                                     "queued_at"_a = to_datetime(id::UtcInstant::from_parts(
                                         entry.queued_at_ms / 1000,
                                         static_cast<std::int32_t>(entry.queued_at_ms % 1000) * 1000000)),
                                     "waiting_seconds"_a = std::max<std::int64_t>(now - entry.queued_at_ms, 0) / 1000));
                    }
                    return out;
                };
                py::list feeds;
                for (const auto& f : status.feeds) {
                    py::dict item;
                    item["name"] = f.feed.name;
                    item["url"] = f.feed.url;
                    item["publish_only"] = f.feed.publish_only;
                    item["max_staleness_seconds"] = f.feed.max_staleness.count();
                    item["cursor"] = f.state.cursor;
                    item["refused"] = f.state.refused;
                    item["confirmed_at"] =
                        f.state.confirmed_at_ms
                            ? to_datetime(id::UtcInstant::from_parts(
                                  *f.state.confirmed_at_ms / 1000,
                                  static_cast<std::int32_t>(*f.state.confirmed_at_ms % 1000) * 1000000))
                            : py::none();
                    item["stale"] = f.stale ? py::object(py::str(*f.stale)) : py::none();
                    item["chained"] = f.state.chained;
                    py::list issuers;
                    for (const auto& issuer : f.issuers) {
                        py::dict one("issuer"_a = issuer.issuer, "label"_a = issuer.label);
                        const qf::IssuerChain* chain = issuer.chain ? &*issuer.chain : nullptr;
                        one["applied"] = chain ? chain->applied : 0;
                        one["applied_hash"] = chain && !chain->applied_hash.empty()
                                                  ? py::object(py::str(chain->applied_hash))
                                                  : py::none();
                        if (chain && chain->checkpoint_time_ms) {
                            const std::int64_t at = *chain->checkpoint_time_ms;
                            one["checkpoint"] =
                                py::dict("sequence"_a = chain->checkpoint_seq,
                                         "time"_a = to_datetime(id::UtcInstant::from_parts(
                                             at / 1000, static_cast<std::int32_t>(at % 1000) * 1000000)),
                                         "signer"_a = chain->checkpoint_signer,
                                         "age_seconds"_a = *issuer.checkpoint_age_ms / 1000);
                        } else {
                            one["checkpoint"] = py::none();
                        }
                        one["broken"] =
                            chain && !chain->broken.empty() ? py::object(py::str(chain->broken)) : py::none();
                        one["stale"] = issuer.stale ? py::object(py::str(*issuer.stale)) : py::none();
                        issuers.append(std::move(one));
                    }
                    item["issuers"] = issuers;
                    item["outbox"] = waiting(f.waiting);
                    feeds.append(std::move(item));
                }
                return py::dict("feeds"_a = feeds, "outbox_without_feed"_a = waiting(status.waiting_without_feed),
                                "outbox_unreadable"_a = status.unreadable, "all_well"_a = status.all_well());
            },
            "name"_a = py::none(),
            "The status of the named feed or of every feed (as `quorix feed status`): a dict with feeds (one dict "
            "each: name, url, publish_only, max_staleness_seconds, cursor, refused, confirmed_at, stale: why it "
            "keeps grants from being honoured or None, chained: whether entries or checkpoints of a trusted "
            "issuer were seen on it (until then its completeness rests on the database), issuers: on a chained "
            "feed one dict per trusted issuer (issuer, label, applied, applied_hash, checkpoint: None or a dict "
            "of sequence, time, signer and age_seconds, broken: why its chain is not whole or None, stale: why "
            "its grants are not honoured or None), outbox: the documents waiting to be published to it, "
            "oldest first, each with feed, kind, grant, queued_at and waiting_seconds), outbox_without_feed, "
            "outbox_unreadable, and all_well (no feed stale, nothing waiting). NotFoundError for an unknown "
            "feed.")
        .def(
            "publish",
            [](const Store& s, const py::object& grant, bool revocation, const py::object& password) {
                std::string target;
                if (py::isinstance<qc::StoredDelegation>(grant)) {
                    target = grant.cast<const qc::StoredDelegation&>().stored_id;
                } else {
                    target = text_arg(grant, "grant");
                }
                auto secret = read_password(password);
                std::optional<std::string_view> view;
                if (secret) {
                    view = secret->view();
                }
                auto done = unlocked([&] { return publish(s.store, target, revocation, view); });
                py::list out;
                std::optional<std::string> failed;
                for (const auto& feed : done) {
                    py::dict item;
                    item["feed"] = feed.feed;
                    item["added"] = feed.added > 0;
                    item["chained"] = feed.chained > 0;
                    item["error"] = feed.error ? py::object(py::str(feed.error->message())) : py::none();
                    if (feed.error && !failed) {
                        failed = "not published to " + feed.feed + ": " + feed.error->message();
                        if (feed.kept > 0) {
                            *failed +=
                                "; kept in the outbox: the next publishing, `quorix feed push` or "
                                "`quorix feed follow` publishes it";
                        }
                        if (feed.not_kept) *failed += "; not kept in the outbox: " + feed.not_kept->message();
                    }
                    out.append(std::move(item));
                }
                if (failed) {
                    raise(ErrorClass::StoreError, *failed);
                }
                return out;
            },
            "grant"_a, py::kw_only(), "revocation"_a = false, "password"_a = py::none(),
            "Publishes a stored grant's certificate (a Grant or its stored identifier), or with revocation=True "
            "the revocation filed for it, to every feed of the store, after what waits in the outbox for each. "
            "When the store holds the issuer's key and it opens (unprotected, or with password), the document "
            "becomes the next entry of the issuer's chain on each feed, followed by a checkpoint; otherwise it is "
            "published unchained, and the next keyed `quorix feed push` chains it. "
            "Returns one dict per feed (feed, added: False when it was there already, chained). StoreError naming the "
            "first feed that could not take it, after the others got it (the document is then kept in the "
            "outbox, and the next publishing, `quorix feed push` or `quorix feed follow` publishes it); "
            "InvalidArgumentError for a store without feeds.")
        .def("__repr__", [](const Store& s) { return py::str("<quorix.Store {}>").format(store_path(s)); });

    m.def(
        "verify",
        [](const py::object& document, const py::object& issuer, const py::object& store) {
            const std::string bytes = document_bytes(document);
            const auto key = issuer_key(issuer, store);
            if (!store.is_none() && py::isinstance<Store>(store)) {
                const Store& s = store.cast<const Store&>();
                return with_store(s, unlocked([&] { return verify_document(bytes, key, &s.store); }));
            }
            return py::cast(unlocked([&] { return verify_document(bytes, key); }));
        },
        "document"_a, "issuer"_a = py::none(), "store"_a = py::none(),
        "Admits and verifies a certificate. Without issuer it proves the document intact and consistent "
        "(self-contained), not that anyone in particular issued it; with issuer (an Identity, a did:key text, or "
        "the did:quorix of an identity in store, by default the store Store.default() opens, which is not created "
        "here) it must be that issuer's. Returns the Grant. With a store given, locally_revoked says whether "
        "that store holds a revocation of it: a marker, or a revocation kept until its certificate arrives (the "
        "certificate need not be stored there, as on a server); a kept revocation that cannot be checked "
        "against the certificate's delegator counts as one. Without a store, locally_revoked is False: no store "
        "was asked.");
    m.def(
        "sign_request",
        [](const py::object& method, const py::object& url, const py::object& headers, const py::object& body,
           const Store& s, const py::object& delegate, const py::object& grant, const py::object& password,
           const py::object& valid_for) {
            const auto http = http_request(method, url, headers, body);
            const auto who = resolve_identity(s, delegate, "delegate");
            std::optional<quorix::Json> certificate;
            if (py::isinstance<qc::StoredDelegation>(grant)) {
                certificate = grant.cast<const qc::StoredDelegation&>().document;
            } else if (!grant.is_none()) {
                throw py::type_error("grant must be a Grant or None");
            }
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(to_duration(valid_for, "valid_for"));
            auto secret = read_password(password);
            std::optional<std::string_view> view;
            if (secret) {
                view = secret->view();
            }
            const auto fields = unlocked([&] { return sign_request(s.store, who, certificate, http, seconds, view); });
            py::dict out;
            for (const auto& field : fields) {
                out[py::str(field.name)] = py::str(field.value);
            }
            return out;
        },
        "method"_a, "url"_a, "headers"_a = py::none(), "body"_a = py::none(), py::kw_only(), "store"_a, "delegate"_a,
        "grant"_a = py::none(), "password"_a = py::none(), "valid_for"_a = 60,
        "Signs a request as the delegate (an Identity or a name in store) with RFC 9421 HTTP Message "
        "Signatures (ed25519) and returns the header fields to add, a dict in order: Quorix-Grant (the grant, "
        "by default the delegate's active grant), Content-Digest when body (bytes or str) is not empty, "
        "Signature-Input and Signature. url is absolute; headers a mapping or (name, value) pairs; valid_for a "
        "timedelta or seconds, 1 to 300. NotFoundError without an active grant; InvalidArgumentError for a "
        "request that cannot be signed.");
    m.def(
        "verify_request",
        [](const py::object& method, const py::object& url, const py::object& headers, const py::object& body,
           const py::object& trusted_issuers, const py::object& permission, const py::object& project,
           const py::object& view, const py::object& require, const py::object& store, const py::object& replay_cache,
           const py::object& clock_skew) {
            namespace rq = quorix::request;
            const auto http = http_request(method, url, headers, body);
            rq::VerifyPolicy policy;
            policy.permission = permission_arg(text_arg(permission, "permission"));
            policy.project = optional_text(project, "project");
            policy.view = optional_text(view, "view");
            policy.required_components = text_list(require, "require");
            policy.clock_skew = std::chrono::duration_cast<std::chrono::seconds>(to_duration(clock_skew, "clock_skew"));
            for (const py::handle issuer : trusted_issuers) {
                if (py::isinstance<py::str>(issuer) && py::isinstance<Store>(store) &&
                    !issuer.cast<std::string>().starts_with("did:")) {
                    policy.trusted_issuers.push_back(
                        resolve_identity(store.cast<const Store&>(), issuer, "issuer").public_key);
                } else {
                    policy.trusted_issuers.push_back(*issuer_key(issuer, store));
                }
            }
            if (policy.trusted_issuers.empty()) {
                raise(ErrorClass::InvalidArgument, "trusted_issuers names no issuer");
            }
            std::optional<quorix::feed::FreshStoreRevocations> revocations;
            if (py::isinstance<Store>(store)) {
                revocations.emplace(store.cast<const Store&>().store);
                policy.revocations = &*revocations;
            } else if (!store.is_none()) {
                throw py::type_error("store must be a Store or None");
            }
            std::optional<rq::ReplayFile> replay_file;
            if (!replay_cache.is_none()) {
                replay_file.emplace(std::filesystem::path(
                    py::module_::import("os").attr("fsencode")(replay_cache).cast<std::string>()));
            }
            rq::Verdict verdict;
            {
                py::gil_scoped_release release;
                rq::ReplayGuard& replay = replay_file ? static_cast<rq::ReplayGuard&>(*replay_file)
                                                      : static_cast<rq::ReplayGuard&>(process_replay_cache());
                verdict = rq::RequestVerifier(replay, &process_certificate_cache()).verify(http, policy);
            }
            py::dict out;
            out["allowed"] = verdict.allowed();
            out["status"] = verdict.status;
            out["reason"] = verdict.reason;
            out["grant_id"] = verdict.grant ? py::object(py::str(verdict.grant->stored_id)) : py::none();
            out["delegate"] = verdict.grant ? py::object(py::str(verdict.grant->delegation.delegate)) : py::none();
            out["issuer"] = verdict.grant ? py::object(py::str(verdict.grant->delegation.delegator)) : py::none();
            return out;
        },
        "method"_a, "url"_a, "headers"_a = py::none(), "body"_a = py::none(), py::kw_only(), "trusted_issuers"_a,
        "permission"_a, "project"_a = py::none(), "view"_a = py::none(), "require"_a = py::tuple(),
        "store"_a = py::none(), "replay_cache"_a = py::none(), "clock_skew"_a = 30,
        "Verifies a request signed with sign_request and the grant it carries, in one call: the certificate "
        "(admitted, verified, issued by one of trusted_issuers (Identity objects, did:key or did:quorix texts, "
        "or names in store), not expired, and not revoked in store when one is given), the delegate's "
        "signature over the covered components (with require naming more), freshness within clock_skew, the "
        "nonce seen once (in this process since quorix was imported, or in the locked file replay_cache; a "
        "request created before the import plus clock_skew is refused, as an earlier process may have accepted "
        "it), the body's digest, then the "
        "permission, the origin of url against the grant's servers, project and view. url is the URI as the "
        "server names itself (its public origin), never one built from Host or Forwarded. Returns a dict: "
        "allowed, status (200, 401 for a bad or missing proof, 403 for a grant that does not cover the "
        "request), reason, grant_id, delegate and issuer (None before the grant verified).");
    m.def(
        "admit",
        [](const py::object& document) {
            const std::string bytes = document_bytes(document);
            return to_python(unlocked([&] { return admit(bytes); }));
        },
        "document"_a, "Admits bytes under the strict JSON rules and returns the value (dict, list, ...).");
    m.def(
        "canonicalize",
        [](const py::object& document) {
            const std::string bytes = document_bytes(document);
            const std::string text = unlocked([&]() -> Outcome<std::string> {
                auto value = admit(bytes);
                if (!value) {
                    return std::unexpected(value.error());
                }
                return qc::canonicalize(*value);
            });
            return py::bytes(text);
        },
        "document"_a, "The RFC 8785 canonical text (UTF-8 bytes) of admitted bytes.");
    m.def(
        "content_hash",
        [](const py::object& document) {
            const std::string bytes = document_bytes(document);
            return unlocked([&]() -> Outcome<std::string> {
                auto value = admit(bytes);
                if (!value) {
                    return std::unexpected(value.error());
                }
                return qc::content_hash(*value);
            });
        },
        "document"_a, "\"blake3:\" and the hash of the canonical text of admitted bytes (the whole value given).");
}
