// The human-readable console report: the pretty format, and the pieces of text
// that the terse format (terse.hpp) shares with it.
//
// Everything here runs on the runner's thread only and writes through a
// `ReportOutput`; every function that writes returns the first write error and
// writes nothing after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/report/report.hpp"

namespace ryn::runner {

// Width of the longest name that carries the padding mark among `tests`
// (registered tests, before selection); 0 when none does.
std::size_t padded_name_width(std::span<const TestCase> tests);

// A test's label: "test NAME ... ", or "test NAME - MODE ... " for a test that
// expects a failure ("should panic") or is a documentation example that must
// not build ("compile fail") or is only built ("compile"). An ignored test has
// no mode. A marked name is padded with spaces to `name_width`.
std::string test_label(const TestDescriptor& test, std::size_t name_width);

// "\nrunning N tests\n", singular for one, with " (shuffle seed: S)" before
// the line break when a seed is in force.
std::string run_start_text(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed);

// "test NAME has been running for over 60 seconds\n".
std::string timeout_text(const TestDescriptor& test);

// A listing line, "NAME: KIND\n".
std::string discovery_text(const TestDescriptor& test, std::string_view kind_word);

// "N tests, M benchmarks\n", each singular for exactly one.
std::string listing_totals_text(const ListingCounts& counts);

// "all doctests ran in T.TTs; merged doctests compilation took C.CCs\n".
std::string merged_doc_times_text(double total_seconds, double compilation_seconds);

// What follows "bench: " in a report and a log line: "MEDIAN ns/iter (+/- SPREAD)".
std::string bench_summary(const BenchSamples& samples);

// The section TITLE over `tests`: the title, one "---- NAME stdout ----" block
// per test with captured output (in list order, decoded as UTF-8 with U+FFFD
// for invalid bytes), the title again and the names sorted byte-wise.
IoResult write_section(ReportOutput& output, std::string_view title, const std::vector<ReportedTest>& tests);

// The summary line: "\ntest result: ok. P passed; F failed; I ignored;
// M measured; X filtered out; finished in T.TTs\n\n", with "FAILED" instead of
// "ok" when a test failed, the verdict word colored.
IoResult write_summary(ReportOutput& output, const ReportState& state, bool use_color);

// The default format: one line per test and, at the end, the sections and the
// summary. With one thread a test's label is written when it starts, so the
// open line shows what is running; with several, each line is written whole
// when its result arrives.
class PrettyReport final : public ReportFormatter {
public:
    PrettyReport(ReportOutput output, bool use_color, NameWidth name_width, bool multi_threaded,
                 std::optional<TimeOptions> time_options);

    IoResult on_discovery_start() override;
    IoResult on_test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
    IoResult on_discovery_finish(const ListingCounts& counts) override;
    IoResult on_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    IoResult on_test_start(const TestDescriptor& test) override;
    IoResult on_timeout(const TestDescriptor& test) override;
    IoResult on_result(const TestDescriptor& test, const TestVerdict& verdict,
                       const std::optional<ExecTime>& exec_time, std::string_view captured_output,
                       const ReportState& state) override;
    [[nodiscard]] std::expected<bool, IoError> on_run_finish(const ReportState& state) override;
    IoResult on_merged_doc_times(double total_seconds, double compilation_seconds) override;

private:
    IoResult write_exec_time(const TestDescriptor& test, const std::optional<ExecTime>& exec_time);

    ReportOutput output_;
    bool use_color_;
    NameWidth name_width_;
    bool multi_threaded_;
    std::optional<TimeOptions> time_options_;
};

}  // namespace ryn::runner
