// The interface shared by the four report formats and the tally of one run.
// Where reports write: output.hpp.
//
// Only the runner's thread calls a formatter, so nothing here locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/capture/captured_output.hpp"
#include "runner/execution/execution.hpp"
#include "runner/execution/test_case.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

struct ReportedTest {
    TestDescriptor descriptor;
    CapturedOutput output;
};

// The counters and lists of one run. The console run owns it; formats read it.
// It owns every finished test's captured output until the run ends, and the
// log file, which closes with it.
struct ReportState {
    std::uint64_t total = 0;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    std::uint64_t ignored = 0;
    std::uint64_t measured = 0;
    std::uint64_t filtered_out = 0;
    std::optional<std::chrono::nanoseconds> exec_time{};
    std::vector<ReportedTest> failures{};
    std::vector<ReportedTest> successes{};
    std::vector<ReportedTest> ignores{};
    std::vector<ReportedTest> time_failures{};
    std::map<std::string, BenchSamples, std::less<>> metrics{};
    FileHandle log_file{};
    bool show_output = false;

    std::uint64_t reported_count() const { return passed + failed + ignored + measured; }
};

// Counts of a listing.
struct ListingCounts {
    std::uint64_t tests = 0;
    std::uint64_t benchmarks = 0;
    std::uint64_t ignored = 0;
};

// The nine operations every format implements, in this order. Each returns the
// first write error, which ends the run (or the listing).
class ReportFormatter {
public:
    virtual ~ReportFormatter() = default;

    // Listing only: before the first listed test.
    virtual IoResult on_discovery_start() = 0;
    // Listing only: once per listed test; `kind_word` is "test" or "benchmark".
    virtual IoResult on_test_discovered(const TestDescriptor& test, std::string_view kind_word) = 0;
    // Listing only: after the last listed test.
    virtual IoResult on_discovery_finish(const ListingCounts& counts) = 0;
    // Once, before the first test starts.
    virtual IoResult on_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) = 0;
    // When the runner starts a test (also one that will come back ignored).
    virtual IoResult on_test_start(const TestDescriptor& test) = 0;
    // When a running test passes the runner's 60-second warning.
    virtual IoResult on_timeout(const TestDescriptor& test) = 0;
    // Once per finished test, in arrival order; `state` does not yet include it.
    virtual IoResult on_result(const TestDescriptor& test, const TestVerdict& verdict,
                               const std::optional<ExecTime>& exec_time, const CapturedOutput& captured_output,
                               const ReportState& state) = 0;
    // Once, after the last result, with `state.exec_time` set. True when the
    // run succeeded (no test failed).
    [[nodiscard]] virtual std::expected<bool, IoError> on_run_finish(const ReportState& state) = 0;
    // Never called by this executable.
    virtual IoResult on_merged_doc_times(double total_seconds, double compilation_seconds) = 0;
};

}  // namespace ryn::runner
