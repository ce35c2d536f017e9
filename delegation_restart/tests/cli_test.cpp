#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fixture.hpp"
#include "lookup.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/time.hpp"
#include "run_process.hpp"

namespace {

using quorix::Json;
using test_support::lines_of;
using test_support::run_process;
using ::testing::HasSubstr;

const std::string kExe = DELEGATION_RESTART_EXE;
const std::vector<std::string> kWorkerArgs = {"--ignored", "--exact", "delegation_lookup_worker", "--nocapture"};

TEST(DelegationRestartCli, WithoutArgumentsRunsTheFourScenariosAndIgnoresTheWorker) {
    auto r = run_process(kExe, {}, {{"QUORIX_NATIVE_TEST_STORE", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("test result: ok. 4 passed; 0 failed; 1 ignored; 0 filtered out"));
    EXPECT_THAT(r.out, HasSubstr("delegation_lookup_worker ... ignored, "
                                 "subprocess entry point; invoked by the process-level tests"));
    for (const char* name : {"exact_retry_and_process_restart_preserve_a_narrow_grant",
                             "expired_and_corrupt_grants_stay_inactive_after_restart",
                             "local_selection_does_not_establish_external_issuer_authority",
                             "revocation_survives_restart_and_does_not_revoke_a_distinct_renewal"}) {
        EXPECT_THAT(r.out, HasSubstr(std::string("test ") + name + " ... ok"));
    }
}

TEST(DelegationRestartCli, IgnoredWithoutStoreVariableFailsTheWorker) {
    auto r = run_process(kExe, {"--ignored"}, {{"QUORIX_NATIVE_TEST_STORE", std::nullopt}});
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_THAT(r.out + r.err, HasSubstr("worker store path"));
    EXPECT_THAT(r.out, HasSubstr("1 failed"));
}

TEST(DelegationRestartCli, ExactWithPartOfANameSelectsNothing) {
    auto r = run_process(kExe, {"--exact", "delegation_lookup"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("0 passed; 0 failed"));
}

TEST(DelegationRestartCli, UnknownOptionIsRefused) {
    auto r = run_process(kExe, {"--no-such-option"});
    EXPECT_EQ(r.exit_code, 101);
}

// Exactly one result line, with the 13 members in byte order of their keys.
Json single_result(const std::string& out) {
    Json result;
    int count = 0;
    for (const auto& line : lines_of(out)) {
        if (line.starts_with("QUORIX_NATIVE_LOOKUP=")) {
            ++count;
            result = Json::parse(line.substr(std::string("QUORIX_NATIVE_LOOKUP=").size()));
            std::string last_key;
            std::size_t position = 0;
            for (const char* key : {"active_id", "allows_other_project", "allows_other_view", "allows_production",
                                    "allows_push", "allows_record", "allows_staging", "coverage", "locally_revoked",
                                    "pid", "scope", "stored", "verified_for_delegate"}) {
                auto found = line.find(std::string("\"") + key + "\":");
                EXPECT_NE(found, std::string::npos) << key;
                EXPECT_GT(found, position) << key << " out of order";
                position = found;
            }
        }
    }
    EXPECT_EQ(count, 1) << out;
    EXPECT_EQ(result.size(), 13u);
    return result;
}

TEST(DelegationRestartCli, WorkerAnswersForAStoreWithoutCertificates) {
    auto fixture = delegation_restart::Fixture::create();
    auto r = run_process(kExe, kWorkerArgs, {{"QUORIX_NATIVE_TEST_STORE", fixture.dir().string()}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Json result = single_result(r.out);
    EXPECT_EQ(result.at("stored"), 0);
    EXPECT_EQ(result.at("verified_for_delegate"), 0);
    EXPECT_EQ(result.at("locally_revoked"), 0);
    EXPECT_TRUE(result.at("active_id").is_null());
    EXPECT_TRUE(result.at("scope").is_null());
    for (const char* key : {"allows_other_project", "allows_other_view", "allows_production", "allows_push",
                            "allows_record", "allows_staging"}) {
        EXPECT_EQ(result.at(key), false) << key;
    }
    EXPECT_EQ(result.at("coverage"), "local-store-selection-only");
}

TEST(DelegationRestartCli, WorkerAnswersTheNarrowQuestionsOfAStoredGrant) {
    auto fixture = delegation_restart::Fixture::create();
    const Json doc = fixture.certificate(quorix::identity::utc_now() - std::chrono::hours(1), false);
    const std::string id = fixture.save(doc);
    auto r = run_process(kExe, kWorkerArgs, {{"QUORIX_NATIVE_TEST_STORE", fixture.dir().string()}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Json result = single_result(r.out);
    EXPECT_EQ(result.at("active_id"), id);
    EXPECT_EQ(result.at("scope"), doc.at("scope"));
    EXPECT_EQ(result.at("allows_record"), true);
    EXPECT_EQ(result.at("allows_staging"), true);
    EXPECT_EQ(result.at("allows_push"), false);
    EXPECT_EQ(result.at("allows_production"), false);
    EXPECT_EQ(result.at("allows_other_project"), false);
    EXPECT_EQ(result.at("allows_other_view"), false);
}

// Grants at the far ends of RFC 3339 text: one issued in year 0001 and one
// issued an hour ago, both expiring at 9999-12-31T23:59:59Z. Both verify in
// the worker's cold process and the newer one is active.
TEST(DelegationRestartCli, WorkerKeepsAGrantExpiringInYear9999Active) {
    namespace id = quorix::identity;
    auto fixture = delegation_restart::Fixture::create();
    const auto far_expiry = id::parse_rfc3339("9999-12-31T23:59:59Z");
    const auto first_year = id::parse_rfc3339("0001-01-01T00:00:00Z");
    ASSERT_TRUE(far_expiry.has_value() && first_year.has_value());
    std::string newest;
    for (const id::UtcInstant issued : {*first_year, id::utc_now() - std::chrono::hours(1)}) {
        auto delegation = id::Delegation::create(fixture.human(), fixture.agent(),
                                                 id::DelegationScope::builder()
                                                     .permission(id::DelegationPermission::Record)
                                                     .server(std::string(delegation_restart::kStagingServerUrl))
                                                     .build());
        delegation.issued = issued;
        delegation.id = id::DelegationId::from_delegation_data(fixture.human().id, fixture.agent().id, issued);
        delegation.expires = *far_expiry;
        const Json doc = quorix::canonical::mint(fixture.human(), fixture.human_keys(), delegation);
        EXPECT_EQ(doc.at("expires"), "9999-12-31T23:59:59Z");
        newest = fixture.save(doc);
    }
    auto r = run_process(kExe, kWorkerArgs, {{"QUORIX_NATIVE_TEST_STORE", fixture.dir().string()}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Json result = single_result(r.out);
    EXPECT_EQ(result.at("stored"), 2);
    EXPECT_EQ(result.at("verified_for_delegate"), 2);
    EXPECT_EQ(result.at("active_id"), newest);
    EXPECT_EQ(result.at("allows_record"), true);
    EXPECT_EQ(result.at("allows_staging"), true);
}

TEST(DelegationRestartCli, WorkerReportsAMissingDelegateAsAFailure) {
    char tmpl[] = "/tmp/quorix-empty-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    auto r = run_process(kExe, kWorkerArgs, {{"QUORIX_NATIVE_TEST_STORE", std::string(tmpl)}});
    std::filesystem::remove_all(tmpl);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_THAT(r.out + r.err, HasSubstr("Identity not found: issuer+runner"));
}

}  // namespace
