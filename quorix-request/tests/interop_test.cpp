// Interoperability with an independent RFC 9421 implementation: the npm
// package http-message-signatures (pinned in tests/interop/package-lock.json,
// installed by scripts/setup.sh), which verifies with Node's crypto. A
// request signed here verifies there, and one signed there verifies here.
// Without Node or the package the test fails, saying how to install them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quorix/identity/json.hpp"
#include "quorix/request/grant_field.hpp"
#include "quorix/request/verification.hpp"
#include "support.hpp"

namespace quorix::request {
namespace {

namespace fs = std::filesystem;

const fs::path kInteropDir = QUORIX_INTEROP_DIR;

// Runs interop.js on the job and returns its answer.
Json run_other_side(const Json& job) {
    const std::string node = QUORIX_NODE;
    if (node.empty() || !fs::exists(kInteropDir / "node_modules" / "http-message-signatures")) {
        ADD_FAILURE() << "Node.js or the npm package http-message-signatures is missing: run scripts/setup.sh "
                         "(it installs nodejs and runs npm ci in "
                      << kInteropDir << ")";
        return Json::object();
    }
    char tmpl[] = "/tmp/quorix-interop-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        ADD_FAILURE() << "no temporary directory";
        return Json::object();
    }
    const fs::path dir(tmpl);
    std::ofstream(dir / "job.json") << job.dump();
    const std::string command = "cd '" + kInteropDir.string() + "' && '" + node + "' interop.js < '" +
                                (dir / "job.json").string() + "' > '" + (dir / "answer.json").string() + "' 2> '" +
                                (dir / "error.txt").string() + "'";
    const int status = std::system(command.c_str());
    std::stringstream answer;
    answer << std::ifstream(dir / "answer.json").rdbuf();
    std::stringstream error;
    error << std::ifstream(dir / "error.txt").rdbuf();
    fs::remove_all(dir);
    if (status != 0) {
        ADD_FAILURE() << "interop.js failed: " << error.str();
        return Json::object();
    }
    return Json::parse(answer.str());
}

std::string seed_base64url(const identity::KeyPair& key) {
    const auto& seed = key.secret().as_bytes();
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
}

std::string public_base64url(const identity::KeyPair& key) {
    const auto& bytes = key.public_key().as_bytes();
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

class Interop : public ::testing::Test {
protected:
    Interop() {
        grant = test::grant_text(issuer, delegate,
                                 identity::DelegationScope::builder()
                                     .permission(identity::DelegationPermission::Push)
                                     .server("https://api.example.com")
                                     .build());
        policy.trusted_issuers = {issuer.public_key()};
        policy.permission = identity::DelegationPermission::Push;
    }

    test::Party issuer{"alice"};
    test::Party delegate{"build-bot"};
    std::string grant;
    VerifyPolicy policy;
    // The keys are new: no verifier can have accepted a request of theirs
    // before this cache.
    ReplayCache replay{ReplayCache::kDefaultCapacity, identity::UtcInstant()};
};

TEST_F(Interop, ARequestSignedHereVerifiesThere) {
    auto presenter = GrantPresenter::create(delegate.key_pair, grant);
    ASSERT_TRUE(presenter.has_value());
    const HttpRequest request = test::signed_by(*presenter, test::example_request());
    Json job{{"mode", "verify"},
             {"method", request.method},
             {"url", request.target_uri},
             {"keyid", delegate.public_key().to_did_key()},
             {"x", public_base64url(delegate.key_pair)},
             {"requiredFields", {"@method", "@target-uri", "content-digest", "quorix-grant"}}};
    Json headers = Json::object();
    for (const auto& field : request.fields) headers[field.name] = field.value;
    job["headers"] = headers;
    const Json answer = run_other_side(job);
    EXPECT_EQ(answer.value("verified", false), true) << answer.dump();

    // The other side refuses it once altered.
    job["method"] = "PUT";
    EXPECT_EQ(run_other_side(job).value("verified", true), false);
}

TEST_F(Interop, ARequestSignedThereVerifiesHere) {
    const HttpRequest base = test::example_request();
    const auto now = identity::unix_seconds_floor(identity::utc_now());
    Json headers = Json::object();
    for (const auto& field : base.fields) headers[field.name] = field.value;
    headers["Quorix-Grant"] = base64url_encode(grant);
    const Json job{{"mode", "sign"},
                   {"method", base.method},
                   {"url", base.target_uri},
                   {"headers", headers},
                   {"body", base.body},
                   {"keyid", delegate.public_key().to_did_key()},
                   {"d", seed_base64url(delegate.key_pair)},
                   {"x", public_base64url(delegate.key_pair)},
                   {"fields", {"@method", "@target-uri", "content-digest", "quorix-grant"}},
                   {"created", now},
                   {"expires", now + 60},
                   {"nonce", "interop-nonce-1"},
                   {"tag", "quorix-grant"}};
    const Json answer = run_other_side(job);
    ASSERT_TRUE(answer.contains("headers")) << answer.dump();
    HttpRequest request;
    request.method = base.method;
    request.target_uri = base.target_uri;
    request.body = base.body;
    for (const auto& [name, value] : answer["headers"].items()) {
        request.fields.push_back({name, value.get<std::string>()});
    }
    const RequestVerifier verifier(replay);
    HttpRequest altered = request;
    altered.target_uri += "?x=1";
    const Verdict refused = verifier.verify(altered, policy);
    EXPECT_EQ(refused.status, 401) << refused.reason;
    const Verdict verdict = verifier.verify(request, policy);
    EXPECT_EQ(verdict.status, 200) << verdict.reason << "\n" << answer.dump();
}

}  // namespace
}  // namespace quorix::request
