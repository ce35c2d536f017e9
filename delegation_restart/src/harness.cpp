#include "quorix/harness/harness.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <exception>
#include <expected>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorix::harness {

namespace {

// Guards every write to the process's standard output and standard error
// while scenarios run, so that whole lines never interleave.
std::mutex output_mutex;

// Collects a scenario's text and hands every complete line to `target` as one
// write followed by a flush. The unfinished rest stays pending until its line
// feed arrives or until `finish`.
class LineForwarder final : public std::streambuf {
public:
    explicit LineForwarder(std::ostream& target) : target_(target) {}

    LineForwarder(const LineForwarder&) = delete;
    LineForwarder& operator=(const LineForwarder&) = delete;

    // Writes what is still pending, completed by a line feed.
    void finish() {
        if (pending_.empty()) return;
        pending_.push_back('\n');
        emit(pending_.size());
    }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        pending_.push_back(c);
        if (c == '\n') emit(pending_.size());
        return ch;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        pending_.append(text, static_cast<std::size_t>(count));
        const auto last_feed = pending_.rfind('\n');
        if (last_feed != std::string::npos) emit(last_feed + 1);
        return count;
    }

private:
    // Writes the first `length` characters of `pending_` (whole lines) at once.
    void emit(std::size_t length) {
        {
            std::lock_guard lock(output_mutex);
            target_.write(pending_.data(), static_cast<std::streamsize>(length));
            target_.flush();
        }
        pending_.erase(0, length);
    }

    std::ostream& target_;
    std::string pending_;
};

// The streams of the scenario running on this thread.
struct ScenarioStreams {
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

thread_local ScenarioStreams* current_streams = nullptr;

class StreamsScope {
public:
    explicit StreamsScope(ScenarioStreams& streams) { current_streams = &streams; }
    ~StreamsScope() { current_streams = nullptr; }
    StreamsScope(const StreamsScope&) = delete;
    StreamsScope& operator=(const StreamsScope&) = delete;
};

struct Options {
    std::vector<std::string> filters;
    bool exact = false;
    bool ignored = false;
    bool include_ignored = false;
    bool nocapture = false;
    bool list = false;
    bool help = false;
    unsigned threads = 0;  // 0: one per processor
};

constexpr std::string_view usage_text =
    "Usage: PROGRAM [OPTIONS] [FILTER...]\n"
    "\n"
    "Runs the scenarios whose names contain one of the FILTERs (all without a filter).\n"
    "\n"
    "Options:\n"
    "    --exact             a filter must equal the whole scenario name\n"
    "    --ignored           run only the scenarios marked ignored\n"
    "    --include-ignored   run the ignored scenarios as well\n"
    "    --nocapture         do not capture scenario output; print it as it comes\n"
    "    --list              list the selected scenarios and exit\n"
    "    --test-threads N    number of threads running scenarios (default: one per\n"
    "                        processor); also --test-threads=N\n"
    "    -h, --help          print this text and exit\n"
    "    --                  treat every later argument as a filter\n"
    "\n"
    "The exit status is 0 when no selected scenario failed and 101 otherwise.\n";

std::expected<unsigned, std::string> parse_thread_count(std::string_view text) {
    unsigned value = 0;
    const auto* first = text.data();
    const auto* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc{} || end != last || value == 0) {
        return std::unexpected("error: argument for --test-threads must be a number > 0 (got '" + std::string(text) +
                               "')");
    }
    return value;
}

std::expected<Options, std::string> parse_command_line(int argc, char** argv) {
    Options options;
    bool only_filters = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] == nullptr ? std::string_view{} : argv[i];
        if (only_filters || !arg.starts_with('-')) {
            options.filters.emplace_back(arg);
        } else if (arg == "--") {
            only_filters = true;
        } else if (arg == "--exact") {
            options.exact = true;
        } else if (arg == "--ignored") {
            options.ignored = true;
        } else if (arg == "--include-ignored") {
            options.include_ignored = true;
        } else if (arg == "--nocapture") {
            options.nocapture = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg.starts_with("--test-threads=")) {
            auto count = parse_thread_count(arg.substr(std::string_view("--test-threads=").size()));
            if (!count) return std::unexpected(count.error());
            options.threads = *count;
        } else if (arg == "--test-threads") {
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                return std::unexpected(std::string("error: option --test-threads requires an argument"));
            }
            auto count = parse_thread_count(argv[++i]);
            if (!count) return std::unexpected(count.error());
            options.threads = *count;
        } else {
            return std::unexpected("error: unrecognized option '" + std::string(arg) + "'");
        }
    }
    return options;
}

bool name_matches(const Options& options, std::string_view name) {
    if (options.filters.empty()) return true;
    return std::ranges::any_of(options.filters, [&](const std::string& filter) {
        return options.exact ? name == filter : name.find(filter) != std::string_view::npos;
    });
}

enum class Selection { filtered_out, reported_ignored, run };

Selection select(const Options& options, const Scenario& scenario) {
    if (!name_matches(options, scenario.name)) return Selection::filtered_out;
    if (options.include_ignored) return Selection::run;
    if (options.ignored) return scenario.ignored ? Selection::run : Selection::filtered_out;
    return scenario.ignored ? Selection::reported_ignored : Selection::run;
}

struct Outcome {
    bool passed = false;
    std::string message;   // why it failed, with where when known
    std::string captured;  // the scenario's output when it was captured
};

std::string location_text(const std::source_location& location) {
    return std::string(location.file_name()) + ":" + std::to_string(location.line()) + ":" +
           std::to_string(location.column());
}

// Runs one body; the result says whether it returned normally and, if not, why.
std::pair<bool, std::string> run_body(const Scenario& scenario) {
    const std::string who = "scenario '" + std::string(scenario.name) + "'";
    if (scenario.body == nullptr) return {false, who + " has no body"};
    try {
        scenario.body();
        return {true, {}};
    } catch (const Failure& failure) {
        return {false, who + " failed at " + location_text(failure.location) + ":\n" + failure.message};
    } catch (const std::exception& error) {
        return {false, who + " failed with an exception:\n" + error.what()};
    } catch (...) {
        return {false, who + " failed with an exception of unknown type"};
    }
}

Outcome run_scenario(const Scenario& scenario, bool nocapture) {
    Outcome outcome;
    std::pair<bool, std::string> result;
    if (nocapture) {
        LineForwarder out_lines(std::cout);
        LineForwarder err_lines(std::cerr);
        std::ostream out_stream(&out_lines);
        std::ostream err_stream(&err_lines);
        ScenarioStreams streams{&out_stream, &err_stream};
        {
            StreamsScope scope(streams);
            result = run_body(scenario);
        }
        out_lines.finish();
        err_lines.finish();
    } else {
        // One buffer for both streams keeps their relative order in the report.
        std::stringbuf capture;
        std::ostream out_stream(&capture);
        std::ostream err_stream(&capture);
        ScenarioStreams streams{&out_stream, &err_stream};
        {
            StreamsScope scope(streams);
            result = run_body(scenario);
        }
        outcome.captured = std::move(capture).str();
    }
    auto [returned, message] = std::move(result);
    if (scenario.expects_failure) {
        outcome.passed = !returned;
        if (returned) {
            outcome.message = "scenario '" + std::string(scenario.name) + "' was expected to fail, but it passed";
        }
    } else {
        outcome.passed = returned;
        outcome.message = std::move(message);
    }
    return outcome;
}

// Writes whole lines to standard output at once.
void print_lines(std::string_view text) {
    std::lock_guard lock(output_mutex);
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
}

std::string plural(std::size_t count, std::string_view word) {
    return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

}  // namespace

namespace detail {

std::string assertion_message(std::string_view op, std::string_view message, const std::string& left,
                              const std::string& right) {
    std::string text = "assertion `left ";
    text += op;
    text += " right` failed";
    if (!message.empty()) {
        text += ": ";
        text += message;
    }
    text += "\n  left: " + left + "\n right: " + right;
    return text;
}

}  // namespace detail

void fail(std::string message, std::source_location location) { throw Failure{std::move(message), location}; }

void check(bool condition, std::string_view message, std::source_location location) {
    if (!condition) fail(std::string(message), location);
}

std::ostream& out() { return current_streams != nullptr ? *current_streams->out : std::cout; }

std::ostream& err() { return current_streams != nullptr ? *current_streams->err : std::cerr; }

int run(std::span<const Scenario> table, int argc, char** argv) {
    auto parsed = parse_command_line(argc, argv);
    if (!parsed) {
        std::cerr << parsed.error() << "\nRun with --help for the usage.\n" << std::flush;
        return exit_failure;
    }
    const Options& options = *parsed;
    if (options.help) {
        std::cout << usage_text << std::flush;
        return exit_success;
    }

    std::vector<Selection> selection;
    selection.reserve(table.size());
    for (const Scenario& scenario : table) selection.push_back(select(options, scenario));

    if (options.list) {
        std::string listing;
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (selection[i] != Selection::filtered_out) listing += std::string(table[i].name) + ": test\n";
        }
        print_lines(listing);
        return exit_success;
    }

    std::vector<std::size_t> to_run;
    std::size_t ignored = 0;
    std::size_t filtered_out = 0;
    std::string head;
    for (std::size_t i = 0; i < table.size(); ++i) {
        switch (selection[i]) {
            case Selection::filtered_out: ++filtered_out; break;
            case Selection::run: to_run.push_back(i); break;
            case Selection::reported_ignored: ++ignored; break;
        }
    }
    head = "\nrunning " + plural(to_run.size() + ignored, "test") + "\n";
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (selection[i] != Selection::reported_ignored) continue;
        head += "test " + std::string(table[i].name) + " ... ignored";
        if (table[i].ignore_reason) head += ", " + std::string(*table[i].ignore_reason);
        head += "\n";
    }
    // Everything the runner says before a scenario starts is out and flushed.
    print_lines(head);

    std::vector<Outcome> outcomes(table.size());
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t k = next.fetch_add(1); k < to_run.size(); k = next.fetch_add(1)) {
            const std::size_t index = to_run[k];
            Outcome outcome = run_scenario(table[index], options.nocapture);
            print_lines("test " + std::string(table[index].name) + " ... " + (outcome.passed ? "ok" : "FAILED") + "\n");
            outcomes[index] = std::move(outcome);
        }
    };
    unsigned thread_count = options.threads;
    if (thread_count == 0) thread_count = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t pool_size = std::min<std::size_t>(thread_count, to_run.size());
    {
        std::vector<std::jthread> pool;
        pool.reserve(pool_size);
        for (std::size_t t = 0; t < pool_size; ++t) pool.emplace_back(worker);
    }

    std::size_t passed = 0;
    std::vector<std::size_t> failed;
    for (std::size_t index : to_run) {
        if (outcomes[index].passed) {
            ++passed;
        } else {
            failed.push_back(index);
        }
    }

    std::string report;
    if (!failed.empty()) {
        report += "\nfailures:\n";
        for (std::size_t index : failed) {
            const Outcome& outcome = outcomes[index];
            report += "\n---- " + std::string(table[index].name) + " stdout ----\n";
            report += outcome.captured;
            if (!outcome.captured.empty() && !outcome.captured.ends_with('\n')) report += "\n";
            report += outcome.message + "\n";
        }
        report += "\nfailures:\n";
        for (std::size_t index : failed) report += "    " + std::string(table[index].name) + "\n";
    }
    report += "\ntest result: ";
    report += failed.empty() ? "ok" : "FAILED";
    report += ". " + std::to_string(passed) + " passed; " + std::to_string(failed.size()) + " failed; " +
              std::to_string(ignored) + " ignored; " + std::to_string(filtered_out) + " filtered out\n\n";
    print_lines(report);
    return failed.empty() ? exit_success : exit_failure;
}

}  // namespace quorix::harness
