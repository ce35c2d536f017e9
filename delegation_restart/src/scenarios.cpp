#include "scenarios.hpp"

#include <array>
#include <chrono>
#include <string>

#include "fixture.hpp"
#include "lookup.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/harness/harness.hpp"
#include "quorix/identity/delegation.hpp"

namespace delegation_restart {

namespace harness = quorix::harness;
namespace id = quorix::identity;
namespace canonical = quorix::canonical;
using quorix::Json;
using namespace std::chrono_literals;

namespace {

// A member of a lookup result; null when it is missing.
Json member(const Json& result, const char* key) {
    if (!result.is_object()) return nullptr;
    auto it = result.find(key);
    return it == result.end() ? Json(nullptr) : *it;
}

}  // namespace

void exact_retry_and_process_restart_preserve_a_narrow_grant() {
    auto fixture = Fixture::create();
    const Json doc = fixture.certificate(id::utc_now() - 1h, false);
    const std::string first_id = fixture.save(doc);
    const Json first = fixture.lookup();

    const std::string retry_id = fixture.save(doc);
    harness::check(retry_id == first_id, "retry must keep the same identifier");
    const Json second = fixture.lookup();

    harness::check_ne(member(first, "pid"), member(second, "pid"));

    for (const Json* result : {&first, &second}) {
        harness::check_eq(member(*result, "stored"), Json(1));
        harness::check_eq(member(*result, "verified_for_delegate"), Json(1));
        harness::check_eq(member(*result, "active_id"), Json(first_id));
        harness::check_eq(member(*result, "scope"), member(doc, "scope"));
        harness::check_eq(member(*result, "allows_record"), Json(true));
        for (const char* key : {"allows_push", "allows_production", "allows_other_project", "allows_other_view"}) {
            harness::check(member(*result, key) == Json(false), std::string("scope widened at ") + key);
        }
        harness::check_eq(member(*result, "allows_staging"), Json(true));
    }
}

void revocation_survives_restart_and_does_not_revoke_a_distinct_renewal() {
    auto fixture = Fixture::create();
    const Json first_doc = fixture.certificate(id::utc_now() - 2h, false);
    const std::string first_id = fixture.save(first_doc);

    harness::check_eq(member(fixture.lookup(), "active_id"), Json(first_id));

    auto delegation = canonical::parse(first_doc);
    if (!delegation) harness::fail(delegation.error().message());
    const Json revocation =
        canonical::mint_revocation(fixture.human(), fixture.human_keys(), delegation->id, std::string("rotate grant"));
    if (auto verified = canonical::verify_revocation(revocation, fixture.human().public_key); !verified) {
        harness::fail(verified.error().message());
    }
    if (auto saved = fixture.store().save_revocation(first_id, revocation.dump()); !saved) {
        harness::fail(saved.error().message());
    }

    const Json revoked = fixture.lookup();
    harness::check_eq(member(revoked, "active_id"), Json(nullptr));
    harness::check_eq(member(revoked, "locally_revoked"), Json(1));

    const std::string renewal_id = fixture.save(fixture.certificate(id::utc_now() - 1h, false));
    harness::check_ne(renewal_id, first_id);

    for (int round = 0; round < 2; ++round) {
        const Json result = fixture.lookup();
        harness::check_eq(member(result, "stored"), Json(2));
        harness::check_eq(member(result, "active_id"), Json(renewal_id));
        harness::check_eq(member(result, "locally_revoked"), Json(1));
    }
}

void expired_and_corrupt_grants_stay_inactive_after_restart() {
    auto fixture = Fixture::create();
    fixture.save(fixture.certificate(id::utc_now() - 48h, true));

    const Json only_expired = fixture.lookup();
    harness::check_eq(member(only_expired, "verified_for_delegate"), Json(1));
    harness::check_eq(member(only_expired, "active_id"), Json(nullptr));

    const Json doc = fixture.certificate(id::utc_now() - 1h, false);

    // Widened after signing: well-formed, but its proof no longer matches.
    Json changed = doc;
    changed["scope"]["projects"] = Json::array({"*"});
    if (auto saved = fixture.store().save_delegation("changed-scope", changed.dump()); !saved) {
        harness::fail(saved.error().message());
    }

    // The same document behind a first, empty "scope": ambiguous JSON.
    const std::string duplicate = std::string(R"({"scope":{},)") + doc.dump().substr(1);
    harness::check(!canonical::admit_document(duplicate).has_value(),
                   "strict admission must reject a document that repeats a member name");
    if (auto saved = fixture.store().save_delegation("ambiguous-json", duplicate); !saved) {
        harness::fail(saved.error().message());
    }

    for (int round = 0; round < 2; ++round) {
        const Json result = fixture.lookup();
        harness::check_eq(member(result, "stored"), Json(3));
        harness::check_eq(member(result, "verified_for_delegate"), Json(1));
        harness::check_eq(member(result, "active_id"), Json(nullptr));
    }

    const std::string valid_id = fixture.save(doc);
    const Json result = fixture.lookup();
    harness::check_eq(member(result, "stored"), Json(4));
    harness::check_eq(member(result, "verified_for_delegate"), Json(2));
    harness::check_eq(member(result, "active_id"), Json(valid_id));
}

void local_selection_does_not_establish_external_issuer_authority() {
    auto fixture = Fixture::create();
    const Json doc = fixture.certificate(id::utc_now() - 1h, false);
    const std::string grant_id = fixture.save(doc);

    const auto unrelated_key = id::KeyPair::generate();
    harness::check(!canonical::verify(doc, unrelated_key.public_key()).has_value(),
                   "a certificate must not verify under an unrelated key");
    harness::check(canonical::verify(doc, fixture.human().public_key).has_value(),
                   "a certificate must verify under its issuer's key");

    const Json before = fixture.lookup();
    harness::check_eq(member(before, "active_id"), Json(grant_id));
    harness::check_eq(member(before, "coverage"), Json(std::string(kCoverage)));

    auto other = [] {
        auto keys = id::KeyPair::generate();
        auto built = id::Identity::builder("other-runner")
                         .identity_type(id::IdentityType::Agent)
                         .public_key(keys.public_key())
                         .build();
        if (!built) harness::fail(built.error().message());
        return std::move(*built);
    }();
    const auto broad = id::Delegation::create(fixture.human(), other, id::DelegationScope::full());
    fixture.save(canonical::mint(fixture.human(), fixture.human_keys(), broad));

    const Json after = fixture.lookup();
    harness::check_eq(member(after, "stored"), Json(2));
    harness::check_eq(member(after, "verified_for_delegate"), Json(1));
    harness::check(member(after, "active_id") == Json(grant_id), "another subject's grant must not replace this one");
}

int main(int argc, char** argv) {
    static const std::array<harness::Scenario, 5> table{{
        {.name = kWorkerName,
         .ignored = true,
         .ignore_reason = "subprocess entry point; invoked by the process-level tests",
         .body = delegation_lookup_worker},
        {.name = "exact_retry_and_process_restart_preserve_a_narrow_grant",
         .body = exact_retry_and_process_restart_preserve_a_narrow_grant},
        {.name = "expired_and_corrupt_grants_stay_inactive_after_restart",
         .body = expired_and_corrupt_grants_stay_inactive_after_restart},
        {.name = "local_selection_does_not_establish_external_issuer_authority",
         .body = local_selection_does_not_establish_external_issuer_authority},
        {.name = "revocation_survives_restart_and_does_not_revoke_a_distinct_renewal",
         .body = revocation_survives_restart_and_does_not_revoke_a_distinct_renewal},
    }};
    return harness::run(table, argc, argv);
}

}  // namespace delegation_restart
