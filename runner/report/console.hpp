// What the console formats (pretty.hpp, terse.hpp) share: the width of padded
// names, the pieces of text, and the handler that applies run events to the
// report state, the log file and the formatter.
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

#include "runner/execution/execution.hpp"
#include "runner/execution/test_case.hpp"
#include "runner/report/output.hpp"
#include "runner/report/report.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

// The width that names carrying the padding mark are padded to: a known
// number, or the longest marked name of a test list, measured the first time
// a marked name is shown. Only benchmark names carry the mark, so a run or a
// listing that shows none never walks the whole list for it. The list must
// outlive this value. Runner's thread only.
class NameWidth {
public:
    NameWidth(std::size_t width) : width_(width) {}
    explicit NameWidth(TestList tests) : tests_(tests) {}

    // The width to pad `test`'s name to: 0 for an unmarked name.
    std::size_t for_test(const TestDescriptor& test) const;

private:
    TestList tests_{};
    mutable std::optional<std::size_t> width_{};
};

// Width of the longest name that carries the padding mark among `tests`
// (registered tests, before selection); 0 when none does.
std::size_t padded_name_width(TestList tests);

// A test's label: "test NAME ... ", or "test NAME - MODE ... " for a test that
// expects a failure ("should panic") or is a documentation example that must
// not build ("compile fail") or is only built ("compile"). An ignored test has
// no mode. A marked name is padded with spaces to `name_width`.
std::string test_label(const TestDescriptor& test, std::size_t name_width);
// The same label, appended to `out`.
void append_test_label(std::string& out, const TestDescriptor& test, std::size_t name_width);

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

// Applies one event to the state, the log file and the formatter. For a
// finished test the log line comes first, then the formatter's `on_result`
// (which sees the state without this result), then the counters and lists,
// which take over the captured output. Returns the first write error; the
// state is then left as it was before the event's update.
IoResult report_event(RunEvent&& event, ReportState& state, ReportFormatter& formatter);

}  // namespace ryn::runner
