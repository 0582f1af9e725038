// The shared text pieces of the console formats, and the handler that applies
// run events to the report state, the log file and the formatter.
#include <algorithm>
#include <charconv>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "runner/report/console.hpp"
#include "runner/report/text.hpp"
#include "runner/text/report_batch.hpp"

namespace ryn::runner {

namespace {

std::string_view test_mode(const TestDescriptor& test) {
    if (test.ignored) return {};
    if (test.failure_expectation.expects_failure()) return "should panic";
    if (test.compile_fail) return "compile fail";
    if (test.no_run) return "compile";
    return {};
}

std::string counted(std::uint64_t count, std::string_view singular) {
    std::string text = std::to_string(count);
    text += ' ';
    text += singular;
    if (count != 1) text += 's';
    return text;
}

// Fixed notation with two decimals; the buffer holds the widest double.
std::string two_decimals(double value) {
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, error == std::errc() ? end : buffer);
}

// The verdict as the log file spells it.
std::string log_verdict_text(const TestDescriptor& test, const TestVerdict& verdict) {
    using Kind = TestVerdict::Kind;
    switch (verdict.kind) {
    case Kind::Passed: return "ok";
    case Kind::Failed: return "failed";
    case Kind::FailedWithMessage: return "failed: " + verdict.message;
    case Kind::Ignored:
        if (test.ignore_message) return "ignored: " + std::string(*test.ignore_message);
        return "ignored";
    case Kind::Benchmarked: return bench_summary(verdict.bench);
    case Kind::TimeLimitExceeded: return "failed (time limit exceeded)";
    }
    return {};
}

IoResult write_log_line(const ReportState& state, const FinishedTest& test) {
    std::string line = log_verdict_text(test.descriptor, test.verdict);
    line += ' ';
    line += test.descriptor.name;
    if (test.exec_time) {
        line += " <";
        line += text::seconds(test.exec_time->duration, 3);
        line += '>';
    }
    line += '\n';
    // One write per line, straight to the file: the log stays complete up to
    // the last result even when the process is killed later.
    return write_all(state.log_file.get(), line);
}

void record_result(ReportState& state, FinishedTest&& test) {
    using Kind = TestVerdict::Kind;
    // Kept to the end of the run as it came, in chunks whose unused ends
    // went back to the arena when the test's buffer handed them over.
    ReportedTest reported{test.descriptor, std::move(test.captured_output)};
    switch (test.verdict.kind) {
    case Kind::Passed:
        ++state.passed;
        state.successes.push_back(std::move(reported));
        break;
    case Kind::Failed:
        ++state.failed;
        state.failures.push_back(std::move(reported));
        break;
    case Kind::FailedWithMessage:
        ++state.failed;
        // The reason goes after whatever the test printed, so the failures
        // section shows it where the reader looks for the cause.
        reported.output.append("note: ");
        reported.output.append(test.verdict.message);
        state.failures.push_back(std::move(reported));
        break;
    case Kind::Ignored:
        ++state.ignored;
        state.ignores.push_back(std::move(reported));
        break;
    case Kind::Benchmarked:
        state.metrics.insert_or_assign(std::string(test.descriptor.name), test.verdict.bench);
        ++state.measured;
        break;
    case Kind::TimeLimitExceeded:
        ++state.failed;
        state.time_failures.push_back(std::move(reported));
        break;
    }
}

}  // namespace

std::size_t padded_name_width(TestList tests) {
    std::size_t width = 0;
    for (const TestCase& test : tests)
        if (test.descriptor.pad_name) width = std::max(width, test.descriptor.name.size());
    return width;
}

std::size_t NameWidth::for_test(const TestDescriptor& test) const {
    if (!test.pad_name) return 0;
    if (!width_) width_ = padded_name_width(tests_);
    return *width_;
}

void append_test_label(std::string& out, const TestDescriptor& test, std::size_t name_width) {
    out += "test ";
    out += test.name;
    if (test.pad_name && test.name.size() < name_width) out.append(name_width - test.name.size(), ' ');
    if (std::string_view mode = test_mode(test); !mode.empty()) {
        out += " - ";
        out += mode;
    }
    out += " ... ";
}

std::string test_label(const TestDescriptor& test, std::size_t name_width) {
    std::string label;
    append_test_label(label, test, name_width);
    return label;
}

std::string run_start_text(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    std::string text = "\nrunning " + counted(test_count, "test");
    if (shuffle_seed) text += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
    text += '\n';
    return text;
}

std::string timeout_text(const TestDescriptor& test) {
    // The runner warns once, at its fixed deadline, so the number is that
    // deadline and not the test's running time.
    std::string text = "test ";
    text += test.name;
    text += " has been running for over 60 seconds\n";
    return text;
}

std::string discovery_text(const TestDescriptor& test, std::string_view kind_word) {
    std::string text(test.name);
    text += ": ";
    text += kind_word;
    text += '\n';
    return text;
}

std::string listing_totals_text(const ListingCounts& counts) {
    return counted(counts.tests, "test") + ", " + counted(counts.benchmarks, "benchmark") + "\n";
}

std::string merged_doc_times_text(double total_seconds, double compilation_seconds) {
    return "all doctests ran in " + two_decimals(total_seconds) + "s; merged doctests compilation took " +
           two_decimals(compilation_seconds) + "s\n";
}

std::string bench_summary(const BenchSamples& samples) {
    return std::to_string(samples.median_ns) + " ns/iter (+/- " + std::to_string(samples.spread_ns) + ")";
}

IoResult write_section(ReportOutput& output, std::string_view title, const std::vector<ReportedTest>& tests) {
    std::string heading = "\n";
    heading += title;
    heading += ":\n";
    if (auto written = output.write(heading); !written) return written;

    std::vector<std::string_view> names;
    names.reserve(tests.size());
    bool any_output = false;
    for (const ReportedTest& test : tests) {
        names.push_back(test.descriptor.name);
        any_output |= !test.output.empty();
    }
    // Each block goes out on its own, its output in bounded pieces: a copy
    // of every failed test's output at once could be more memory than the
    // process may have.
    if (any_output) {
        if (auto written = output.write("\n"); !written) return written;
        const auto write = [&](std::string_view bytes) { return output.write(bytes); };
        for (const ReportedTest& test : tests) {
            if (test.output.empty()) continue;
            std::string title = "---- ";
            title += test.descriptor.name;
            title += " stdout ----\n";
            if (auto written = output.write(title); !written) return written;
            if (auto written = text::write_lossy_utf8(test.output, write); !written) return written;
            if (auto written = output.write("\n"); !written) return written;
        }
    }

    if (auto written = output.write(heading); !written) return written;
    // Blocks keep arrival order (what happened when); the name list is sorted
    // so two runs of the same failures read the same.
    std::sort(names.begin(), names.end());
    std::string list;
    for (std::string_view name : names) {
        list += "    ";
        list += name;
        list += '\n';
    }
    if (list.empty()) return {};
    return output.write(list);
}

IoResult write_summary(ReportOutput& output, const ReportState& state, bool use_color) {
    if (auto written = output.write("\ntest result: "); !written) return written;
    auto verdict = state.failed == 0 ? output.write_colored("ok", Color::Green, use_color)
                                     : output.write_colored("FAILED", Color::Red, use_color);
    if (!verdict) return verdict;
    std::string counts = ". " + std::to_string(state.passed) + " passed; " + std::to_string(state.failed) +
                         " failed; " + std::to_string(state.ignored) + " ignored; " + std::to_string(state.measured) +
                         " measured; " + std::to_string(state.filtered_out) + " filtered out";
    if (state.exec_time) counts += "; finished in " + text::seconds(*state.exec_time, 2);
    counts += "\n\n";
    return output.write(counts);
}

IoResult report_event(RunEvent&& event, ReportState& state, ReportFormatter& formatter) {
    return std::visit(
        [&](auto&& e) -> IoResult {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, FilteredOut>) {
                state.filtered_out = e.count;
                return {};
            } else if constexpr (std::is_same_v<E, RunStart>) {
                state.total = e.test_count;
                // Room for every result at once: growing the list as results
                // come would copy it and touch twice its pages.
                state.successes.reserve(static_cast<std::size_t>(e.test_count));
                if (auto written = formatter.on_run_start(e.test_count, e.shuffle_seed); !written) return written;
                // The run's first line goes out at once: a standard output
                // that cannot be written ends the run before any test runs.
                return flush_report_batch();
            } else if constexpr (std::is_same_v<E, TestStarted>) {
                return formatter.on_test_start(e.descriptor);
            } else if constexpr (std::is_same_v<E, LongRunning>) {
                return formatter.on_timeout(e.descriptor);
            } else {
                FinishedTest& test = e.test;
                // The log line comes before the format's own output, so the
                // log never lags behind what the console has shown.
                if (state.log_file.is_open()) {
                    if (auto written = write_log_line(state, test); !written) return written;
                }
                auto shown = formatter.on_result(test.descriptor, test.verdict, test.exec_time, test.captured_output,
                                                 state);
                if (!shown) return shown;
                record_result(state, std::move(test));
                return {};
            }
        },
        std::move(event));
}

}  // namespace ryn::runner
