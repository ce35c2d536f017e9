// A scenario program with a known table, started as a child process by
// harness_test to observe the runner from the outside.
#include <array>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "quorix/harness/harness.hpp"

namespace {

using quorix::harness::check;
using quorix::harness::check_eq;
using quorix::harness::check_ne;
using quorix::harness::err;
using quorix::harness::fail;
using quorix::harness::out;

void passes() {
    out() << "captured output of a passing scenario\n";
    check(true, "always holds");
    check_eq(7, 7u);
    check_eq(std::string("same"), "same");
    check_ne(1, 2);
}

void check_eq_fails() {
    out() << "captured output of a failing scenario\n";
    err() << "captured error text of a failing scenario\n";
    check_eq(std::string("apple"), std::string("pear"), "fruit mismatch");
    out() << "never printed\n";
}

void prints_line() {
    // The result-like line is written in pieces; the last line has no line feed.
    out() << "SAMPLE_RESULT=";
    out() << "{\"pid\":" << 42 << "}" << std::flush;
    out() << "\n";
    out() << "SAMPLE_TAIL";
}

void ignored_with_reason() { out() << "IGNORED_WITH_REASON_RAN\n"; }

void ignored_plain() {
    out() << "IGNORED_PLAIN_RAN\n";
    fail("plain ignored scenario fails when run");
}

void throws() { throw std::runtime_error("boom from the body"); }

void expected_failure() { fail("this failure is expected"); }

void check_ne_json_fails() {
    const nlohmann::json left = {{"key", "value"}, {"n", 1}};
    const nlohmann::json right = nlohmann::json::parse(R"({"n":1,"key":"value"})");
    check_ne(left, right);
}

void unexpected_pass() {}

constexpr std::array<quorix::harness::Scenario, 9> table{{
    {.name = "sample_passes", .body = passes},
    {.name = "sample_check_eq_fails", .body = check_eq_fails},
    {.name = "sample_prints_line", .body = prints_line},
    {.name = "sample_ignored_with_reason",
     .ignored = true,
     .ignore_reason = "needs a special environment",
     .body = ignored_with_reason},
    {.name = "sample_ignored_plain", .ignored = true, .body = ignored_plain},
    {.name = "sample_throws", .body = throws},
    {.name = "sample_expected_failure", .expects_failure = true, .body = expected_failure},
    {.name = "sample_check_ne_json_fails", .body = check_ne_json_fails},
    {.name = "sample_unexpected_pass", .expects_failure = true, .body = unexpected_pass},
}};

}  // namespace

int main(int argc, char** argv) { return quorix::harness::run(table, argc, argv); }
