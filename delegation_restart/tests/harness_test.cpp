// Runs the harness_sample program as a child process with various command
// lines and checks its exit status and output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/harness/harness.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ChildResult {
    int status = -1;  // exit status, or -1 when ended by a signal
    std::string out;
    std::string err;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts harness_sample with `args`, its standard output and standard error
// going to files, waits for it and returns what it wrote.
ChildResult run_sample(const std::vector<std::string>& args) {
    std::string pattern = (fs::temp_directory_path() / "harness_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
    const fs::path dir = pattern;
    const std::string out_path = (dir / "stdout").string();
    const std::string err_path = (dir / "stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::string program = HARNESS_SAMPLE_PATH;
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawn_error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) {
        fs::remove_all(dir);
        throw std::system_error(spawn_error, std::generic_category(), "posix_spawn");
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    ChildResult result;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    fs::remove_all(dir);
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> verdict_lines(const std::string& text) {
    std::vector<std::string> verdicts;
    for (const std::string& line : lines_of(text)) {
        if (line.starts_with("test sample_")) verdicts.push_back(line);
    }
    return verdicts;
}

struct Case {
    std::string label;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;           // each is a whole line of stdout, exactly once
    std::vector<std::string> absent = {};     // texts that must not occur in stdout
    std::vector<std::string> in_stderr = {};  // texts that must occur in stderr
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }

const std::vector<std::string> all_listed = {
    "sample_passes: test",           "sample_check_eq_fails: test",
    "sample_prints_line: test",      "sample_ignored_with_reason: test",
    "sample_ignored_plain: test",    "sample_throws: test",
    "sample_expected_failure: test", "sample_check_ne_json_fails: test",
    "sample_unexpected_pass: test",
};

const Case cases[] = {
    {"default run reports every scenario and shows only failing output",
     {},
     101,
     {"running 9 tests",
      "test sample_passes ... ok",
      "test sample_check_eq_fails ... FAILED",
      "test sample_prints_line ... ok",
      "test sample_ignored_with_reason ... ignored, needs a special environment",
      "test sample_ignored_plain ... ignored",
      "test sample_throws ... FAILED",
      "test sample_expected_failure ... ok",
      "test sample_check_ne_json_fails ... FAILED",
      "test sample_unexpected_pass ... FAILED",
      "failures:" /* heading, listed once below */,
      "---- sample_check_eq_fails stdout ----",
      "captured output of a failing scenario",
      "captured error text of a failing scenario",
      "assertion `left == right` failed: fruit mismatch",
      "  left: \"apple\"",
      " right: \"pear\"",
      "---- sample_throws stdout ----",
      "boom from the body",
      "assertion `left != right` failed",
      "  left: {\"key\":\"value\",\"n\":1}",
      " right: {\"key\":\"value\",\"n\":1}",
      "scenario 'sample_unexpected_pass' was expected to fail, but it passed",
      "    sample_check_eq_fails",
      "    sample_throws",
      "    sample_check_ne_json_fails",
      "    sample_unexpected_pass",
      "test result: FAILED. 3 passed; 4 failed; 2 ignored; 0 filtered out"},
     {"captured output of a passing scenario", "never printed", "SAMPLE_RESULT", "SAMPLE_TAIL",
      "IGNORED_WITH_REASON_RAN", "IGNORED_PLAIN_RAN", "sample_passes stdout", "sample_expected_failure stdout",
      "    sample_passes"}},
    {"substring filter selects one scenario",
     {"sample_passes"},
     0,
     {"running 1 test", "test sample_passes ... ok", "test result: ok. 1 passed; 0 failed; 0 ignored; 8 filtered out"},
     {"failures:", "sample_throws"}},
    {"substring filter selects several scenarios",
     {"fails"},
     101,
     {"running 2 tests", "test sample_check_eq_fails ... FAILED", "test sample_check_ne_json_fails ... FAILED",
      "test result: FAILED. 0 passed; 2 failed; 0 ignored; 7 filtered out"}},
    {"several filters select a scenario when any matches",
     {"sample_passes", "sample_throws"},
     101,
     {"running 2 tests", "test sample_passes ... ok", "test sample_throws ... FAILED",
      "test result: FAILED. 1 passed; 1 failed; 0 ignored; 7 filtered out"}},
    {"exact filter with a partial name selects nothing",
     {"--exact", "sample_pass"},
     0,
     {"running 0 tests", "test result: ok. 0 passed; 0 failed; 0 ignored; 9 filtered out"},
     {"test sample_"}},
    {"exact filter with the whole name",
     {"sample_passes", "--exact"},
     0,
     {"running 1 test", "test sample_passes ... ok", "test result: ok. 1 passed; 0 failed; 0 ignored; 8 filtered out"}},
    {"filter matching nothing",
     {"no_such_scenario"},
     0,
     {"running 0 tests", "test result: ok. 0 passed; 0 failed; 0 ignored; 9 filtered out"}},
    {"filter selecting only an ignored scenario reports it ignored",
     {"sample_ignored_with"},
     0,
     {"running 1 test", "test sample_ignored_with_reason ... ignored, needs a special environment",
      "test result: ok. 0 passed; 0 failed; 1 ignored; 8 filtered out"},
     {"IGNORED_WITH_REASON_RAN"}},
    {"ignored runs only the ignored scenarios",
     {"--ignored"},
     101,
     {"running 2 tests", "test sample_ignored_with_reason ... ok", "test sample_ignored_plain ... FAILED",
      "IGNORED_PLAIN_RAN", "plain ignored scenario fails when run",
      "test result: FAILED. 1 passed; 1 failed; 0 ignored; 7 filtered out"},
     {"test sample_passes", "test sample_throws", "IGNORED_WITH_REASON_RAN"}},
    {"ignored with an exact name runs one ignored scenario",
     {"--ignored", "--exact", "sample_ignored_with_reason", "--nocapture"},
     0,
     {"running 1 test", "IGNORED_WITH_REASON_RAN", "test sample_ignored_with_reason ... ok",
      "test result: ok. 1 passed; 0 failed; 0 ignored; 8 filtered out"}},
    {"ignored with an exact name of a scenario that is not ignored",
     {"--ignored", "--exact", "sample_passes"},
     0,
     {"running 0 tests", "test result: ok. 0 passed; 0 failed; 0 ignored; 9 filtered out"}},
    {"include-ignored runs everything",
     {"--include-ignored"},
     101,
     {"running 9 tests", "test sample_ignored_with_reason ... ok", "test sample_ignored_plain ... FAILED",
      "test sample_passes ... ok", "test result: FAILED. 4 passed; 5 failed; 0 ignored; 0 filtered out"},
     {"... ignored"}},
    {"nocapture prints scenario output as whole lines",
     {"--nocapture", "--exact", "sample_prints_line"},
     0,
     {"SAMPLE_RESULT={\"pid\":42}", "SAMPLE_TAIL", "test sample_prints_line ... ok",
      "test result: ok. 1 passed; 0 failed; 0 ignored; 8 filtered out"}},
    {"nocapture sends error text to stderr and still reports the failure",
     {"--nocapture", "--exact", "sample_check_eq_fails"},
     101,
     {"captured output of a failing scenario", "test sample_check_eq_fails ... FAILED",
      "assertion `left == right` failed: fruit mismatch", "  left: \"apple\"", " right: \"pear\"",
      "test result: FAILED. 0 passed; 1 failed; 0 ignored; 8 filtered out"},
     {"captured error text of a failing scenario"},
     {"captured error text of a failing scenario"}},
    {"one thread still runs every scenario",
     {"--test-threads=1"},
     101,
     {"running 9 tests", "test sample_passes ... ok", "test sample_prints_line ... ok",
      "test sample_expected_failure ... ok", "test result: FAILED. 3 passed; 4 failed; 2 ignored; 0 filtered out"}},
    {"thread count as a separate argument",
     {"--test-threads", "2", "sample_passes"},
     0,
     {"test result: ok. 1 passed; 0 failed; 0 ignored; 8 filtered out"}},
    {"double dash turns an option-like word into a filter",
     {"--", "-sample"},
     0,
     {"running 0 tests", "test result: ok. 0 passed; 0 failed; 0 ignored; 9 filtered out"}},
    {"list prints every name", {"--list"}, 0, all_listed, {"running", "test result"}},
    {"list honours the filter and the ignored mode",
     {"--list", "--ignored", "with"},
     0,
     {"sample_ignored_with_reason: test"},
     {"sample_passes", "sample_ignored_plain", "running"}},
    {"help prints the usage", {"--help"}, 0, {"Usage: PROGRAM [OPTIONS] [FILTER...]"}, {"test result", "test sample_"}},
    {"short help prints the usage",
     {"-h", "sample_passes"},
     0,
     {"Usage: PROGRAM [OPTIONS] [FILTER...]"},
     {"test result", "test sample_"}},
    {"unknown long option is refused", {"--bogus"}, 101, {}, {"running"}, {"unrecognized option '--bogus'"}},
    {"unknown short option is refused", {"sample_passes", "-q"}, 101, {}, {"running"}, {"unrecognized option '-q'"}},
    {"zero threads is refused", {"--test-threads=0"}, 101, {}, {"running"}, {"--test-threads"}},
    {"non-numeric thread count is refused", {"--test-threads", "many"}, 101, {}, {"running"}, {"(got 'many')"}},
    {"missing thread count is refused",
     {"--test-threads"},
     101,
     {},
     {"running"},
     {"--test-threads requires an argument"}},
};

class SampleRun : public ::testing::TestWithParam<Case> {};

TEST_P(SampleRun, StatusAndOutput) {
    const Case& c = GetParam();
    const ChildResult result = run_sample(c.args);
    EXPECT_EQ(result.status, c.status) << "stdout:\n" << result.out << "stderr:\n" << result.err;
    const std::vector<std::string> lines = lines_of(result.out);
    for (const std::string& expected : c.lines) {
        EXPECT_EQ(std::ranges::count(lines, expected), expected == "failures:" ? 2 : 1)
            << "line: " << expected << "\nstdout:\n"
            << result.out;
    }
    for (const std::string& text : c.absent) {
        EXPECT_EQ(result.out.find(text), std::string::npos) << "text: " << text << "\nstdout:\n" << result.out;
    }
    for (const std::string& text : c.in_stderr) {
        EXPECT_NE(result.err.find(text), std::string::npos) << "text: " << text << "\nstderr:\n" << result.err;
    }
    // The runner's own report goes to stdout only.
    EXPECT_EQ(result.err.find("test result"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, SampleRun, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.label;
                             std::ranges::replace_if(
                                 name, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                             return name;
                         });

TEST(HarnessSample, HelpMentionsEveryOption) {
    const ChildResult result = run_sample({"--help"});
    for (const char* option :
         {"--exact", "--ignored", "--include-ignored", "--nocapture", "--list", "--test-threads", "--help"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
}

TEST(HarnessSample, OneThreadReportsInTableOrder) {
    const ChildResult result = run_sample({"--test-threads=1"});
    const std::vector<std::string> expected = {
        "test sample_ignored_with_reason ... ignored, needs a special environment",
        "test sample_ignored_plain ... ignored",
        "test sample_passes ... ok",
        "test sample_check_eq_fails ... FAILED",
        "test sample_prints_line ... ok",
        "test sample_throws ... FAILED",
        "test sample_expected_failure ... ok",
        "test sample_check_ne_json_fails ... FAILED",
        "test sample_unexpected_pass ... FAILED",
    };
    EXPECT_EQ(verdict_lines(result.out), expected) << result.out;
}

// With --nocapture and several threads, every scenario line and every runner
// line starts at the beginning of a line and none is cut by another.
TEST(HarnessSample, NocaptureKeepsLinesWhole) {
    for (int round = 0; round < 5; ++round) {
        const ChildResult result = run_sample({"--nocapture", "--include-ignored", "--test-threads=4"});
        ASSERT_EQ(result.status, 101) << result.out;
        const std::vector<std::string> lines = lines_of(result.out);
        std::size_t verdicts = 0;
        for (const std::string& line : lines) {
            for (const char* marker : {"SAMPLE_RESULT=", "SAMPLE_TAIL", "IGNORED_WITH_REASON_RAN", "IGNORED_PLAIN_RAN",
                                       "captured output of", "test sample_", "test result:"}) {
                const auto at = line.find(marker);
                EXPECT_TRUE(at == std::string::npos || at == 0) << "line: " << line;
            }
            if (line.starts_with("test sample_")) {
                ++verdicts;
                EXPECT_TRUE(line.ends_with(" ... ok") || line.ends_with(" ... FAILED")) << line;
            }
        }
        EXPECT_EQ(verdicts, 9u) << result.out;
        EXPECT_EQ(std::ranges::count(lines, "SAMPLE_RESULT={\"pid\":42}"), 1) << result.out;
        EXPECT_EQ(std::ranges::count(lines, "SAMPLE_TAIL"), 1) << result.out;
        EXPECT_TRUE(result.out.ends_with("\n"));
    }
}

// The checks themselves, used in-process.
std::string failure_of(void (*body)()) {
    try {
        body();
    } catch (const quorix::harness::Failure& failure) {
        return failure.message;
    }
    return "<no failure>";
}

TEST(Checks, MessagesReportBothValues) {
    using quorix::harness::check_eq;
    using quorix::harness::check_ne;
    EXPECT_EQ(failure_of([] { check_eq(1, 2); }), "assertion `left == right` failed\n  left: 1\n right: 2");
    EXPECT_EQ(failure_of([] { check_eq(-1, 1u, "signs"); }),
              "assertion `left == right` failed: signs\n  left: -1\n right: 1");
    EXPECT_EQ(failure_of([] { check_ne(std::string("a\"b"), "a\"b"); }),
              "assertion `left != right` failed\n  left: \"a\\\"b\"\n right: \"a\\\"b\"");
    EXPECT_EQ(failure_of([] { check_eq(true, false); }),
              "assertion `left == right` failed\n  left: true\n right: false");
    EXPECT_EQ(failure_of([] { quorix::harness::check(false, "must hold"); }), "must hold");
    EXPECT_EQ(failure_of([] { quorix::harness::fail("stop"); }), "stop");
}

TEST(Checks, PassingChecksDoNotThrow) {
    EXPECT_EQ(failure_of([] {
                  quorix::harness::check_eq(-1, -1L);
                  quorix::harness::check_eq(std::string("x"), "x");
                  quorix::harness::check_ne(0u, -1);
                  quorix::harness::check(true, "holds");
              }),
              "<no failure>");
}

TEST(Checks, FailureRecordsTheCallerLocation) {
    try {
        quorix::harness::check_eq(1, 2);
        FAIL() << "no failure";
    } catch (const quorix::harness::Failure& failure) {
        EXPECT_EQ(failure.location.line(), static_cast<unsigned>(__LINE__ - 3));
        EXPECT_TRUE(std::string_view(failure.location.file_name()).ends_with("harness_test.cpp"));
    }
}

}  // namespace
