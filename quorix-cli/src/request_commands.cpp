// request sign, request verify: presenting a grant with each HTTP request
// and checking a request together with the grant it carries.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "files.hpp"
#include "output.hpp"
#include "passwords.hpp"
#include "quorix/canonical/grant_check.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/request/replay_cache.hpp"
#include "quorix/request/signing.hpp"
#include "quorix/request/verification.hpp"
#include "quorix/feed/revocation_check.hpp"
#include "store_access.hpp"
#include "views.hpp"

namespace quorix::cli {

namespace id = quorix::identity;
namespace qc = quorix::canonical;
namespace rq = quorix::request;

namespace {

// "Name: value" as curl -H takes it: the name before the first colon, the
// value after it without the blanks around it.
Outcome<rq::HttpField> read_header(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) {
        return fail(kExitUsage, "-H '" + text + "' is not 'Name: value'");
    }
    std::string_view value = std::string_view(text).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return rq::HttpField{text.substr(0, colon), std::string(value)};
}

Outcome<rq::HttpRequest> read_request(const RequestOptions& options) {
    rq::HttpRequest request;
    request.method = options.method;
    request.target_uri = options.url;
    for (const auto& text : options.headers) {
        auto field = read_header(text);
        if (!field) {
            return std::unexpected(field.error());
        }
        request.fields.push_back(std::move(*field));
    }
    if (options.body) {
        auto body = read_input(*options.body);
        if (!body) {
            return std::unexpected(body.error());
        }
        request.body = std::move(*body);
    }
    if (auto shape = rq::check_request_shape(request); !shape) {
        return fail(kExitUsage, shape.error().message());
    }
    if (auto target = rq::parse_target_uri(request.target_uri); !target) {
        return fail(kExitUsage, target.error().message());
    }
    return request;
}

// The certificate text of the grant to present: the one named, or the
// delegate's active grant among those the store counts.
Outcome<std::string> grant_to_present(const id::IdentityStore& store, const id::Identity& delegate,
                                      const std::optional<std::string>& named) {
    if (named) {
        auto resolved = canonical::stored_name_for(store, *named);
        if (!resolved) {
            return std::unexpected(stored_name_failure(resolved.error()));
        }
        return read_certificate_text(store, *resolved);
    }
    auto found = qc::active_grant(store, delegate);
    if (!found) {
        return fail(kExitStore, "cannot list the certificates in " + store.delegations_dir().string() + ": " +
                                    describe(found.error()));
    }
    if (!*found) {
        return fail(kExitNegative, "no active grant for " + delegate.name + " to present");
    }
    return read_certificate_text(store, (*found)->stored_id);
}

// The store request verify reads, for names of issuers, revocations and
// the nonces: the one named or the default one. None when nothing needs
// one: every trusted issuer is a did:key, the nonces go to --replay-cache,
// and no --store is given and there is nothing at the default place.
Outcome<std::optional<id::IdentityStore>> store_for_verify(const GlobalOptions& global,
                                                           const RequestVerifyOptions& options) {
    const bool keys_only = std::all_of(options.trusted_issuers.begin(), options.trusted_issuers.end(),
                                       [](const std::string& text) { return text.starts_with("did:key:"); });
    if (!global.store && keys_only && options.replay_cache) {
        auto path = resolve_store_path(std::nullopt);
        struct ::stat st {};
        if (!path || (::lstat(path->c_str(), &st) != 0 && errno == ENOENT)) {
            return std::optional<id::IdentityStore>();
        }
    }
    auto store = open_store(global.store);
    if (!store) {
        if (keys_only && !options.replay_cache) {
            return fail(store.error().status, store.error().message +
                                                  " (with every --trusted-issuer a did:key, --replay-cache FILE "
                                                  "lets request verify work without a store)");
        }
        return std::unexpected(store.error());
    }
    return std::optional<id::IdentityStore>(std::move(*store));
}

}  // namespace

int request_sign(const GlobalOptions& global, const RequestSignOptions& options) {
    const Output out(global.json);
    auto request = read_request(options.request);
    if (!request) {
        return out.failure(request.error());
    }
    if (options.valid_for < 1 || options.valid_for > rq::kMaxValidity.count()) {
        return out.failure(
            {kExitUsage, "--valid-for takes 1 to " + std::to_string(rq::kMaxValidity.count()) + " seconds"});
    }
    auto opened = open_with_identity(global.store, options.delegate);
    if (!opened) {
        return out.failure(opened.error());
    }
    auto certificate = grant_to_present(opened->store, opened->identity, options.grant);
    if (!certificate) {
        return out.failure(certificate.error());
    }
    auto key_pair = load_key_pair(opened->store, opened->identity, options.password_file);
    if (!key_pair) {
        return out.failure(key_pair.error());
    }
    auto presenter = rq::GrantPresenter::create(*key_pair, *certificate);
    if (!presenter) {
        return out.failure({kExitNegative, "cannot present the grant: " + presenter.error().message()});
    }
    rq::SignOptions sign_options;
    sign_options.validity = std::chrono::seconds(options.valid_for);
    auto fields = presenter->sign(*request, sign_options);
    if (!fields) {
        return out.failure({kExitUsage, fields.error().message()});
    }
    Json list = Json::array();
    for (const auto& field : *fields) {
        list.push_back(Json{{"name", field.name}, {"value", field.value}});
        out.line(field.name + ": " + field.value);
    }
    out.object(Json{{"fields", std::move(list)}, {"grant", presenter->delegation().id.to_base32()}});
    return kExitOk;
}

int request_verify(const GlobalOptions& global, const RequestVerifyOptions& options) {
    const Output out(global.json);
    auto permission = id::permission_from_string(options.permission);
    if (!permission) {
        return out.failure({kExitUsage, "unknown permission '" + options.permission + "'"});
    }
    if (options.trusted_issuers.empty()) {
        return out.failure({kExitUsage, "name at least one --trusted-issuer"});
    }
    auto request = read_request(options.request);
    if (!request) {
        return out.failure(request.error());
    }
    auto store = store_for_verify(global, options);
    if (!store) {
        return out.failure(store.error());
    }
    rq::VerifyPolicy policy;
    policy.permission = *permission;
    policy.project = options.project;
    policy.view = options.view;
    policy.required_components = options.required;
    for (const auto& text : options.trusted_issuers) {
        if (!*store) {
            auto key = did_key_issuer(text);
            if (!key) {
                return out.failure(key.error());
            }
            policy.trusted_issuers.push_back(*key);
            continue;
        }
        auto issuer = resolve_issuer(**store, text);
        if (!issuer) {
            return out.failure(issuer.error());
        }
        policy.trusted_issuers.push_back(issuer->key);
    }
    // A store that follows feeds refuses every grant while it is stale.
    std::optional<quorix::feed::FreshStoreRevocations> revocations;
    if (*store) {
        revocations.emplace(**store);
        policy.revocations = &*revocations;
    } else {
        const auto path = resolve_store_path(std::nullopt);
        print_error("no store" + (path ? " at " + path->string() : std::string()) +
                    ": no revocation is checked, only the grant's signature, issuer and expiry");
    }
    rq::ReplayFile replay = options.replay_cache ? rq::ReplayFile(std::filesystem::path(*options.replay_cache))
                                                 : rq::ReplayFile::in_store(**store);
    const rq::RequestVerifier verifier(replay);
    const rq::Verdict verdict = verifier.verify(*request, policy);

    Json result = Json::object();
    result["allowed"] = verdict.allowed();
    result["status"] = verdict.status;
    result["reason"] = verdict.reason;
    result["grant"] = verdict.grant ? Json(verdict.grant->stored_id) : Json(nullptr);
    out.object(result);
    out.line(verdict.allowed() ? verdict.reason : "denied (" + std::to_string(verdict.status) + "): " + verdict.reason);
    return verdict.allowed() ? kExitOk : kExitNegative;
}

}  // namespace quorix::cli
