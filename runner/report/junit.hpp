// The JUnit XML report: one single-line document per run, for CI systems.
//
// Unlike the other formats this one is cumulative: a result is kept as a
// `JunitEntry` and the document body is written only when the run finishes,
// because the suite's start tag carries the final counts. The XML declaration
// goes out when the run starts (with no line feed), the rest of the document
// and its only line feed when the run finishes.
//
// Ownership and threading: the report owns its output and its entries, and
// every entry shares its test's captured output (its chunks, not a copy of
// the bytes) until the run finishes. Only the runner's thread calls it.
//
// Errors: every operation returns the first write error of the output and
// writes nothing more; the document is then left incomplete.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "runner/report/output.hpp"
#include "runner/report/report.hpp"

namespace ryn::runner {

// One finished test, kept until the document is written.
struct JunitEntry {
    TestDescriptor descriptor;
    TestVerdict verdict;                  // with the failure message when it carries one
    std::chrono::nanoseconds duration{};  // the measured exec time, else zero
    CapturedOutput captured_output;
};

class JunitReport final : public ReportFormatter {
public:
    // Color and terminal-ness of `output` are ignored: the document is for programs.
    explicit JunitReport(ReportOutput output);

    // A junit listing is printed by the pretty formatter, so these three are
    // never called; they write nothing and succeed.
    IoResult on_discovery_start() override;
    IoResult on_test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
    IoResult on_discovery_finish(const ListingCounts& counts) override;
    // Writes "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" without a line feed.
    IoResult on_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    // Write nothing.
    IoResult on_test_start(const TestDescriptor& test) override;
    IoResult on_timeout(const TestDescriptor& test) override;
    // Appends a `JunitEntry` (ignored tests too); writes nothing.
    IoResult on_result(const TestDescriptor& test, const TestVerdict& verdict, const std::optional<ExecTime>& exec_time,
                       const CapturedOutput& captured_output, const ReportState& state) override;
    // Writes the rest of the document in one write: the suites and suite tags
    // with the `state` counts (failures = failed, tests = total, skipped =
    // ignored), one testcase per entry that is not Ignored or that skipped
    // itself (with a `<skipped message="REASON"/>` child), the closing pieces
    // and one line feed. Empties `entries()`, also when the write fails.
    // True when `state.failed` is 0.
    [[nodiscard]] std::expected<bool, IoError> on_run_finish(const ReportState& state) override;
    // Never called by this executable; writes nothing.
    IoResult on_merged_doc_times(double total_seconds, double compilation_seconds) override;

    // The results kept so far, in arrival order.
    const std::vector<JunitEntry>& entries() const { return entries_; }

private:
    ReportOutput output_;
    std::vector<JunitEntry> entries_;
};

}  // namespace ryn::runner
