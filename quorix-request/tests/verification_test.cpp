// Verifying signed requests: one table of threats, each a clear refusal with
// its status, and the paths that must be allowed.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quorix/identity/codec.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/request/content_digest.hpp"
#include "quorix/request/message.hpp"
#include "quorix/request/structured_fields.hpp"
#include "quorix/request/verification.hpp"
#include "support.hpp"

namespace quorix::request {
namespace {

using namespace std::chrono_literals;
using test::Party;

identity::DelegationScope push_scope() {
    return identity::DelegationScope::builder()
        .permission(identity::DelegationPermission::Push)
        .server("https://api.example.com")
        .project("acme/*")
        .view("main")
        .build();
}

std::int64_t now_seconds() { return identity::unix_seconds_floor(identity::utc_now()); }

// Signs `request` again with the signature parameters `params` (an inner
// list in text) under the label "quorix", with `key`.
void resign(HttpRequest& request, const identity::KeyPair& key, const std::string& params) {
    auto dictionary = sf::parse_dictionary("quorix=" + params);
    ASSERT_TRUE(dictionary.has_value()) << dictionary.error().message();
    auto target = parse_target_uri(request.target_uri);
    ASSERT_TRUE(target.has_value());
    auto base = signature_base(request, *target, dictionary->front().list);
    ASSERT_TRUE(base.has_value()) << base.error().message();
    const auto signature =
        key.secret().sign(std::span(reinterpret_cast<const std::uint8_t*>(base->data()), base->size()));
    test::set_field(request, "Signature-Input", "quorix=" + sf::serialize_inner_list(dictionary->front().list));
    test::set_field(request, "Signature", "quorix=:" + identity::codec::base64_encode(signature.as_bytes()) + ":");
}

std::string params_text(std::int64_t created, std::int64_t expires, const identity::KeyPair& key,
                        const std::string& nonce = "n-0123456789") {
    return R"(("@method" "@target-uri" "content-digest" "quorix-grant");created=)" + std::to_string(created) +
           ";expires=" + std::to_string(expires) + ";nonce=\"" + nonce + "\";alg=\"ed25519\";keyid=\"" +
           key.public_key().to_did_key() + "\";tag=\"quorix-grant\"";
}

class RequestVerification : public ::testing::Test {
public:
    RequestVerification() {
        grant = test::grant_text(issuer, delegate, push_scope());
        other_grant = test::grant_text(issuer, delegate, push_scope(), 2h, 5s);
        attacker_grant = test::grant_text(issuer, attacker, push_scope());
        policy.trusted_issuers = {issuer.public_key()};
        policy.permission = identity::DelegationPermission::Push;
        policy.project = "acme/app";
        policy.view = "main";
    }

    GrantPresenter presenter(const Party& who, const std::string& text) {
        auto made = GrantPresenter::create(who.key_pair, text);
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
        return std::move(*made);
    }

    Party issuer{"alice"};
    Party delegate{"build-bot"};
    Party attacker{"mallory"};
    Party stranger{"eve"};
    std::string grant;
    std::string other_grant;
    std::string attacker_grant;
    VerifyPolicy policy;
    // The keys are made with the fixture: no verifier can have accepted a
    // request signed by them before, so the caches remember from the start.
    ReplayCache replay{ReplayCache::kDefaultCapacity, identity::UtcInstant()};
    CertificateCache cache;
};

TEST_F(RequestVerification, ASignedRequestIsAllowedOnceWithAndWithoutTheCache) {
    const GrantPresenter signer = presenter(delegate, grant);
    for (CertificateCache* with : {&cache, static_cast<CertificateCache*>(nullptr)}) {
        const RequestVerifier verifier(replay, with);
        const HttpRequest request = test::signed_by(signer, test::example_request());
        const Verdict first = verifier.verify(request, policy);
        EXPECT_EQ(first.status, 200) << first.reason;
        ASSERT_NE(first.grant, nullptr);
        EXPECT_EQ(first.grant->delegation.delegate_name, "build-bot");
        const Verdict again = verifier.verify(request, policy);
        EXPECT_EQ(again.status, 401);
        EXPECT_NE(again.reason.find("seen before"), std::string::npos) << again.reason;
    }
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(RequestVerification, ARequestWithoutBodyNeedsNoDigest) {
    const GrantPresenter signer = presenter(delegate, grant);
    HttpRequest request = test::example_request();
    request.method = "GET";
    request.body.clear();
    request = test::signed_by(signer, request);
    EXPECT_EQ(test::get_field(request, "content-digest"), "");
    const Verdict verdict = RequestVerifier(replay, &cache).verify(request, policy);
    EXPECT_EQ(verdict.status, 200) << verdict.reason;
}

struct Threat {
    const char* name;
    std::function<void(RequestVerification&, HttpRequest&, VerifyPolicy&)> alter;
    int status;
    const char* reason;  // a part of the reason
};

TEST_F(RequestVerification, EachThreatIsOneClearRefusal) {
    const auto now = now_seconds();
    const Threat threats[] = {
        {"altered method", [](auto&, HttpRequest& r, auto&) { r.method = "PUT"; }, 401, "does not verify"},
        {"altered URL", [](auto&, HttpRequest& r, auto&) { r.target_uri += "&x=1"; }, 401, "does not verify"},
        {"altered body", [](auto&, HttpRequest& r, auto&) { r.body = R"({"change": 2})"; }, 401,
         "does not match its Content-Digest"},
        {"altered digest with the body",
         [](auto&, HttpRequest& r, auto&) {
             r.body = R"({"change": 2})";
             test::set_field(r, "Content-Digest", content_digest(r.body));
         },
         401, "does not verify"},
        {"body removed", [](auto&, HttpRequest& r, auto&) { r.body.clear(); }, 401, "does not match"},
        {"altered covered field",
         [](RequestVerification& t, HttpRequest& r, auto&) {
             test::set_field(r, "Quorix-Grant", base64url_encode(t.other_grant));
         },
         401, "does not verify"},
        {"grant field missing",
         [](auto&, HttpRequest& r, auto&) {
             std::erase_if(r.fields, [](const HttpField& f) { return f.name == "Quorix-Grant"; });
         },
         401, "is absent"},
        {"a certificate swapped for another of the same delegate, signature made for it by the attacker",
         [](RequestVerification& t, HttpRequest& r, auto&) {
             test::set_field(r, "Quorix-Grant", base64url_encode(t.other_grant));
             resign(r, t.attacker.key_pair, params_text(now_seconds(), now_seconds() + 60, t.delegate.key_pair));
         },
         401, "does not verify"},
        {"another delegate's certificate with the attacker's own signature and keyid",
         [](RequestVerification& t, HttpRequest& r, auto&) {
             resign(r, t.attacker.key_pair, params_text(now_seconds(), now_seconds() + 60, t.attacker.key_pair));
         },
         401, "is not the grant's delegate key"},
        {"the attacker's own grant presented with the victim's keyid",
         [](RequestVerification& t, HttpRequest& r, auto&) {
             test::set_field(r, "Quorix-Grant", base64url_encode(t.attacker_grant));
             resign(r, t.attacker.key_pair, params_text(now_seconds(), now_seconds() + 60, t.delegate.key_pair));
         },
         401, "is not the grant's delegate key"},
        {"expired grant",
         [](RequestVerification& t, HttpRequest& r, auto&) {
             test::set_field(r, "Quorix-Grant",
                             base64url_encode(test::grant_text(t.issuer, t.delegate, push_scope(), -10s, 60s)));
             resign(r, t.delegate.key_pair, params_text(now_seconds(), now_seconds() + 60, t.delegate.key_pair));
         },
         401, "expired at"},
        {"untrusted grant",
         [](RequestVerification& t, HttpRequest& r, auto&) {
             test::set_field(r, "Quorix-Grant",
                             base64url_encode(test::grant_text(t.stranger, t.delegate, push_scope())));
             resign(r, t.delegate.key_pair, params_text(now_seconds(), now_seconds() + 60, t.delegate.key_pair));
         },
         401, "not a trusted issuer"},
        {"certificate altered after signing",
         [](RequestVerification& t, HttpRequest& r, auto&) {
             std::string text = t.grant;
             text.replace(text.find("acme/*"), 6, "acme/X");
             test::set_field(r, "Quorix-Grant", base64url_encode(text));
             resign(r, t.delegate.key_pair, params_text(now_seconds(), now_seconds() + 60, t.delegate.key_pair));
         },
         401, "does not verify"},
        {"grant field not base64url", [](auto&, HttpRequest& r, auto&) { test::set_field(r, "Quorix-Grant", "a+b/"); },
         401, "not base64url"},
        {"created beyond the skew",
         [now](RequestVerification& t, HttpRequest& r, auto&) {
             resign(r, t.delegate.key_pair, params_text(now + 31 + 1, now + 90, t.delegate.key_pair));
         },
         401, "in the future"},
        {"expired beyond the skew",
         [now](RequestVerification& t, HttpRequest& r, auto&) {
             resign(r, t.delegate.key_pair, params_text(now - 100, now - 32, t.delegate.key_pair));
         },
         401, "expired"},
        {"valid for longer than 300 s",
         [now](RequestVerification& t, HttpRequest& r, auto&) {
             resign(r, t.delegate.key_pair, params_text(now, now + 301, t.delegate.key_pair));
         },
         401, "must be 1 to 300 s"},
        {"expires before created",
         [now](RequestVerification& t, HttpRequest& r, auto&) {
             resign(r, t.delegate.key_pair, params_text(now, now - 1, t.delegate.key_pair));
         },
         401, "must be 1 to 300 s"},
        {"grant not covered",
         [now](RequestVerification& t, HttpRequest& r, auto&) {
             resign(r, t.delegate.key_pair,
                    R"(("@method" "@target-uri" "content-digest");created=)" + std::to_string(now) +
                        ";expires=" + std::to_string(now + 60) + ";nonce=\"x\";keyid=\"" +
                        t.delegate.public_key().to_did_key() + "\";tag=\"quorix-grant\"");
         },
         401, "does not cover \"quorix-grant\""},
        {"digest not covered",
         [now](RequestVerification& t, HttpRequest& r, auto&) {
             resign(r, t.delegate.key_pair,
                    R"(("@method" "@target-uri" "quorix-grant");created=)" + std::to_string(now) +
                        ";expires=" + std::to_string(now + 60) + ";nonce=\"x\";keyid=\"" +
                        t.delegate.public_key().to_did_key() + "\";tag=\"quorix-grant\"");
         },
         401, "does not cover \"content-digest\""},
        {"a component the server requires", [](auto&, auto&, VerifyPolicy& p) { p.required_components = {"date"}; },
         401, "does not cover \"date\""},
        {"no nonce",
         [now](RequestVerification& t, HttpRequest& r, auto&) {
             resign(r, t.delegate.key_pair,
                    R"(("@method" "@target-uri" "content-digest" "quorix-grant");created=)" + std::to_string(now) +
                        ";expires=" + std::to_string(now + 60) + ";keyid=\"" + t.delegate.public_key().to_did_key() +
                        "\";tag=\"quorix-grant\"");
         },
         401, "lacks one of the parameters"},
        {"another tag",
         [now](RequestVerification& t, HttpRequest& r, auto&) {
             std::string params = params_text(now, now + 60, t.delegate.key_pair);
             params.replace(params.find("tag=\"quorix-grant\""), 18, "tag=\"other\"");
             resign(r, t.delegate.key_pair, params);
         },
         401, "not tagged"},
        {"another algorithm",
         [now](RequestVerification& t, HttpRequest& r, auto&) {
             std::string params = params_text(now, now + 60, t.delegate.key_pair);
             params.replace(params.find("alg=\"ed25519\""), 13, "alg=\"hmac-sha256\"");
             resign(r, t.delegate.key_pair, params);
         },
         401, "algorithm is not ed25519"},
        {"no signature",
         [](auto&, HttpRequest& r, auto&) {
             std::erase_if(r.fields, [](const HttpField& f) { return f.name == "Signature"; });
         },
         401, "carries no signature"},
        {"signature of 63 bytes",
         [](auto&, HttpRequest& r, auto&) {
             test::set_field(r, "Signature",
                             "quorix=:" + identity::codec::base64_encode(std::vector<std::uint8_t>(63)) + ":");
         },
         401, "not a byte sequence of 64 bytes"},
        {"oversized Signature-Input",
         [](auto&, HttpRequest& r, auto&) {
             test::set_field(r, "Signature-Input",
                             test::get_field(r, "Signature-Input") + ";pad=\"" + std::string(17000, 'a') + "\"");
         },
         401, "longer than"},
        {"oversized field",
         [](auto&, HttpRequest& r, auto&) {
             r.fields.push_back({"X-Big", std::string(70000, 'a')});
         },
         401, "longer than"},
        {"too many fields",
         [](auto&, HttpRequest& r, auto&) {
             for (int i = 0; i < 200; ++i) r.fields.push_back({"X-" + std::to_string(i), "1"});
         },
         401, "more than 128 header fields"},
        {"line break in a field",
         [](auto&, HttpRequest& r, auto&) {
             r.fields.push_back({"X-A", "a\r\nb"});
         },
         401, "control character"},
        {"second label only, none named quorix",
         [](auto&, HttpRequest& r, auto&) { test::set_field(r, "Signature-Input", "a=(), b=()"); }, 401,
         "no signature labelled quorix"},
        {"permission not granted",
         [](auto&, auto&, VerifyPolicy& p) { p.permission = identity::DelegationPermission::Admin; }, 403,
         "does not include admin"},
        {"server outside the grant, whatever Host says",
         [](RequestVerification& t, HttpRequest& r, auto&) {
             r.target_uri = "https://evil.example.net/projects/acme/app";
             test::set_field(r, "Host", "api.example.com");
             test::set_field(r, "Forwarded", "host=api.example.com;proto=https");
             r = test::signed_by(t.presenter(t.delegate, t.grant), [&] {
                 HttpRequest fresh = test::example_request();
                 fresh.target_uri = r.target_uri;
                 fresh.fields.push_back({"Host", "api.example.com"});
                 return fresh;
             }());
         },
         403, "outside the grant"},
        {"project outside the grant", [](auto&, auto&, VerifyPolicy& p) { p.project = "other/app"; }, 403,
         "outside the grant"},
        {"project climbing out of its pattern", [](auto&, auto&, VerifyPolicy& p) { p.project = "acme/../evil"; }, 403,
         "is refused"},
        {"project with an encoded dot", [](auto&, auto&, VerifyPolicy& p) { p.project = "acme/%2e%2e/evil"; }, 403,
         "is refused"},
        {"project with a control character", [](auto&, auto&, VerifyPolicy& p) { p.project = "acme/a\x01"; }, 403,
         "is refused"},
        {"project name too long", [](auto&, auto&, VerifyPolicy& p) { p.project = "acme/" + std::string(2000, 'a'); },
         403, "longer than 1024"},
        {"view outside the grant", [](auto&, auto&, VerifyPolicy& p) { p.view = "staging"; }, 403, "outside the grant"},
    };
    for (const auto& threat : threats) {
        SCOPED_TRACE(threat.name);
        ReplayCache fresh_replay(ReplayCache::kDefaultCapacity, identity::UtcInstant());
        const RequestVerifier verifier(fresh_replay, &cache);
        HttpRequest request = test::signed_by(presenter(delegate, grant), test::example_request());
        VerifyPolicy asked = policy;
        threat.alter(*this, request, asked);
        const Verdict verdict = verifier.verify(request, asked);
        EXPECT_EQ(verdict.status, threat.status) << verdict.reason;
        EXPECT_NE(verdict.reason.find(threat.reason), std::string::npos) << verdict.reason;
        for (const char c : verdict.reason) {
            EXPECT_TRUE(c >= 0x20 || c == '\t') << "the reason holds a control character: " << verdict.reason;
        }
    }
}

TEST_F(RequestVerification, TheClockSkewIsAllowedUpToItsLimitAtBothEnds) {
    const auto now = now_seconds();
    const identity::UtcInstant at = identity::UtcInstant(std::chrono::seconds(now));
    const struct {
        std::int64_t created;
        std::int64_t expires;
        int status;
    } cases[] = {
        {now + 30, now + 90, 200}, {now + 31, now + 90, 401}, {now - 90, now - 30, 200},
        {now - 91, now - 31, 401}, {now, now + 300, 200},     {now, now + 301, 401},
    };
    int nonce = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.created - now) + " .. " + std::to_string(c.expires - now));
        HttpRequest request = test::signed_by(presenter(delegate, grant), test::example_request());
        resign(request, delegate.key_pair,
               params_text(c.created, c.expires, delegate.key_pair, "n" + std::to_string(++nonce)));
        const Verdict verdict = RequestVerifier(replay, &cache).verify(request, policy, at);
        EXPECT_EQ(verdict.status, c.status) << verdict.reason;
    }
}

TEST_F(RequestVerification, MalformedStructuredFieldsAreRefusedNeverACrash) {
    const char* inputs[] = {
        "",
        "quorix",
        "quorix=",
        "quorix=(",
        "quorix=(\"@method\"",
        "quorix=(\"@method\";",
        "quorix=(\"@method\");created=1.5",
        "quorix=(\"@method\");created=12345678901234567",
        "quorix=(\"@method\");created=1;created=2",
        "quorix=(), quorix=()",
        "quorix=();nonce=\"\\x\"",
        "quorix=();nonce=\"unterminated",
        "quorix=();nonce=\"\x7f\"",
        "QUORIX=()",
        "quorix=():",
        "quorix=(),",
        "quorix=() x",
        "quorix=(\"a\"\"b\")",
        "quorix=();keyid=:AAA:",
        "quorix=?2",
        "quorix=(((",
    };
    const RequestVerifier verifier(replay, &cache);
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        HttpRequest request = test::signed_by(presenter(delegate, grant), test::example_request());
        test::set_field(request, "Signature-Input", input);
        const Verdict verdict = verifier.verify(request, policy);
        EXPECT_EQ(verdict.status, 401) << verdict.reason;
        EXPECT_FALSE(verdict.reason.empty());
    }
}

TEST_F(RequestVerification, ARevokedGrantIsRefusedWhenAStoreIsGiven) {
    char tmpl[] = "/tmp/quorix-request-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path root(tmpl);
    {
        auto store = identity::IdentityStore::open(root / "store");
        ASSERT_TRUE(store.has_value());
        const GrantPresenter signer = presenter(delegate, grant);
        const StoreRevocations revocations(*store);
        VerifyPolicy with_store = policy;
        with_store.revocations = &revocations;
        const RequestVerifier verifier(replay, &cache);
        const Verdict before = verifier.verify(test::signed_by(signer, test::example_request()), with_store);
        EXPECT_EQ(before.status, 200) << before.reason;

        const auto id = signer.delegation().id;
        auto revocation = canonical::encode_for_storage(
            canonical::mint_revocation(issuer.identity, issuer.key_pair, id, std::string("key lost")));
        ASSERT_TRUE(revocation.has_value());
        ASSERT_TRUE(store->save_revocation(id.to_base32(), *revocation).has_value());
        const Verdict after = verifier.verify(test::signed_by(signer, test::example_request()), with_store);
        EXPECT_EQ(after.status, 401);
        EXPECT_NE(after.reason.find("revoked"), std::string::npos) << after.reason;
        // Without the store, the server cannot know.
        EXPECT_EQ(verifier.verify(test::signed_by(signer, test::example_request()), policy).status, 200);
    }
    std::filesystem::remove_all(root);
}

TEST_F(RequestVerification, ThreadsSharingOneVerifierAcceptEachNonceOnce) {
    const GrantPresenter signer = presenter(delegate, grant);
    const RequestVerifier verifier(replay, &cache);
    std::vector<HttpRequest> requests;
    for (int i = 0; i < 16; ++i) {
        requests.push_back(test::signed_by(signer, test::example_request()));
    }
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (const auto& request : requests) {
                if (verifier.verify(request, policy).allowed()) ++allowed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(allowed.load(), 16);
}

TEST(GrantPresenter, RefusesACertificateForAnotherKey) {
    Party issuer("alice");
    Party delegate("bot");
    Party other("other");
    const std::string text = test::grant_text(issuer, delegate, push_scope());
    auto made = GrantPresenter::create(other.key_pair, text);
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().message().find("not to the key"), std::string::npos) << made.error().message();
    auto garbage = GrantPresenter::create(delegate.key_pair, "{}");
    ASSERT_FALSE(garbage.has_value());
    EXPECT_NE(garbage.error().message().find("does not verify"), std::string::npos) << garbage.error().message();
}

TEST(GrantPresenter, SignsTheDocumentedFieldsInOrder) {
    Party issuer("alice");
    Party delegate("bot");
    auto made = GrantPresenter::create(delegate.key_pair, test::grant_text(issuer, delegate, push_scope()));
    ASSERT_TRUE(made.has_value());
    SignOptions options;
    options.created = identity::UtcInstant(std::chrono::seconds(1700000000));
    options.nonce = "fixed";
    auto fields = made->sign(test::example_request(), options);
    ASSERT_TRUE(fields.has_value()) << fields.error().message();
    ASSERT_EQ(fields->size(), 4u);
    EXPECT_EQ((*fields)[0].name, "Quorix-Grant");
    EXPECT_EQ((*fields)[1].name, "Content-Digest");
    EXPECT_EQ((*fields)[2].name, "Signature-Input");
    EXPECT_EQ(
        (*fields)[2].value,
        R"(quorix=("@method" "@target-uri" "content-digest" "quorix-grant");created=1700000000;expires=1700000060;nonce="fixed";alg="ed25519";keyid=")" +
            delegate.public_key().to_did_key() + R"(";tag="quorix-grant")");
    EXPECT_EQ((*fields)[3].name, "Signature");
    SignOptions too_long = options;
    too_long.validity = 301s;
    EXPECT_FALSE(made->sign(test::example_request(), too_long).has_value());
}

// A control character is found wherever it sits in a long field value (the
// check reads eight bytes at a time), and only a control character: a tab,
// a space, "~" and bytes from 0x80 up pass.
TEST(RequestShape, AControlCharacterIsFoundAtEveryPositionAndNothingElseIs) {
    const std::string plain(37, 'a');
    for (const unsigned char bad : {0x00, 0x01, 0x0a, 0x0d, 0x1f, 0x7f}) {
        for (std::size_t at = 0; at < plain.size(); ++at) {
            HttpRequest request{"GET", "https://example.com/", {{"X-A", plain}}, ""};
            request.fields[0].value[at] = static_cast<char>(bad);
            auto shape = check_request_shape(request);
            ASSERT_FALSE(shape.has_value()) << "byte " << int(bad) << " at " << at;
            EXPECT_NE(shape.error().message().find("control character"), std::string::npos);
        }
    }
    for (const unsigned char good : {0x09, 0x20, 0x7e, 0x80, 0xc3, 0xff}) {
        std::string value = plain;
        for (std::size_t at = 0; at < value.size(); at += 3) value[at] = static_cast<char>(good);
        HttpRequest request{"GET", "https://example.com/", {{"X-A", value}}, ""};
        EXPECT_TRUE(check_request_shape(request).has_value()) << "byte " << int(good);
    }
}

}  // namespace
}  // namespace quorix::request
