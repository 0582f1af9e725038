// The interface shared by the four report formats, the tally of one run, and
// where reports write.
//
// Only the runner's thread calls a formatter, so nothing here locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/execution/execution.hpp"
#include "runner/text/io.hpp"
#include "runner/execution/test_case.hpp"

namespace ryn::runner {

// Where a report writes its bytes. The real one is a file descriptor; tests
// substitute a string, or one that fails on its Nth write.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // Writes and flushes `bytes` at once; returns the first error.
    virtual IoResult write(std::string_view bytes) = 0;
};

// Writes straight to a file descriptor (standard output by default).
class FdSink final : public OutputSink {
public:
    explicit FdSink(int fd = 1) : fd_(fd) {}
    IoResult write(std::string_view bytes) override;

private:
    int fd_;
};

// Writes to the process's standard output as the report knows it: descriptor
// 1, or the runner's own copy of it while a test has reopened stdout onto
// another file (report_output_descriptor in runner/capture/capture.hpp).
class StandardOutputSink final : public OutputSink {
public:
    IoResult write(std::string_view bytes) override;
};

enum class Color : std::uint8_t { Red = 1, Green = 2, Yellow = 3, Cyan = 6 };

// Color sequences of the terminal description that TERM names, expanded once
// into plain bytes (padding delays removed: they only matter on slow serial
// lines and would otherwise reach the output as text).
struct TerminalColors {
    // "setaf" expanded for each color number 0..7; empty when the description
    // has no "setaf" or offers no more colors than the number.
    std::string set_foreground[8];
    // "sgr0", else "sgr" (all attributes off), else "op", else empty.
    std::string reset;

    // Loads the description named by TERM from the terminal database, afresh
    // on every call (tests change TERM in-process); nothing when it cannot be
    // loaded. Never prints, and leaves the terminfo library's current terminal
    // as it found it. Main thread only: the terminfo library is not
    // thread-safe.
    static std::optional<TerminalColors> load_from_environment();
};

// True when expanding `capability` (a terminfo string capability) with
// numbers for all its parameters is safe: it neither prints a string (%s,
// with or without printf flags and width) nor takes a string's length (%l).
// The terminfo library reads a parameter that such a text uses as a pointer,
// so expanding it with a number crashes. The text is read the way the library
// reads it: character constants (%'s'), number constants and "%%" are not
// operations, and "%-" without ":" is subtraction, not a flag.
bool capability_takes_numbers_only(std::string_view capability);

// Standard output as the reports see it: `terminal` when a description for
// TERM loaded (colors can be written), `plain` otherwise. Owns its sink.
class ReportOutput {
public:
    ReportOutput(std::unique_ptr<OutputSink> sink, std::optional<TerminalColors> terminal)
        : sink_(std::move(sink)), terminal_(std::move(terminal)) {}

    // Standard output (StandardOutputSink). With `colors_wanted`, terminal when TERM's
    // description loads; it is loaded on the first such call and reused by
    // later ones. Without, plain, and the terminal database is not read at
    // all: a run without colors never depends on what TERM names.
    static ReportOutput standard(bool colors_wanted);

    bool is_terminal() const { return terminal_.has_value(); }
    // Writes and flushes `bytes`; returns the sink's first error.
    IoResult write(std::string_view bytes) { return sink_->write(bytes); }
    // With `use_color` on a terminal: set-foreground, word and reset together
    // in one write, so that nothing a test prints straight to the stream can
    // land inside the colored span. Otherwise the word alone.
    IoResult write_colored(std::string_view word, Color color, bool use_color);

private:
    std::unique_ptr<OutputSink> sink_;
    std::optional<TerminalColors> terminal_;
};

struct ReportedTest {
    TestDescriptor descriptor;
    std::string output;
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
                               const std::optional<ExecTime>& exec_time, std::string_view captured_output,
                               const ReportState& state) = 0;
    // Once, after the last result, with `state.exec_time` set. True when the
    // run succeeded (no test failed).
    [[nodiscard]] virtual std::expected<bool, IoError> on_run_finish(const ReportState& state) = 0;
    // Never called by this executable.
    virtual IoResult on_merged_doc_times(double total_seconds, double compilation_seconds) = 0;
};

// The width that names carrying the padding mark are padded to: a known
// number, or the longest marked name of a test list, measured the first time
// a marked name is shown. Only benchmark names carry the mark, so a run or a
// listing that shows none never walks the whole list for it. The list must
// outlive this value. Runner's thread only.
class NameWidth {
public:
    NameWidth(std::size_t width) : width_(width) {}
    explicit NameWidth(std::span<const TestCase> tests) : tests_(tests) {}

    // The width to pad `test`'s name to: 0 for an unmarked name.
    std::size_t for_test(const TestDescriptor& test) const;

private:
    std::span<const TestCase> tests_{};
    mutable std::optional<std::size_t> width_{};
};

// Builds the formatter for `options.format` writing to `output` (the console
// run gives standard output, tests a string sink). `name_width` is the width
// of the longest padded (benchmark) name. Resolves the thread count first, so
// a bad thread-count setting raises its failure before anything is written.
// Writes nothing.
std::unique_ptr<ReportFormatter> make_report(const RunOptions& options, NameWidth name_width,
                                             ReportOutput output);

// Applies one event to the state, the log file and the formatter. For a
// finished test the log line comes first, then the formatter's `on_result`
// (which sees the state without this result), then the counters and lists,
// which take over the captured output. Returns the first write error; the
// state is then left as it was before the event's update.
IoResult report_event(RunEvent&& event, ReportState& state, ReportFormatter& formatter);

// The console run: builds the report for `options`, opens the log file and,
// with `options.xml_output_file`, the JUnit document file (junit_file.hpp; an
// error with either ends the run before anything is written), runs `tests` through
// execute_run and finishes the report. True when no test failed; otherwise
// false; or the first I/O error, after which nothing more is written.
// Runner's thread only.
[[nodiscard]] std::expected<bool, IoError> run_tests_console(const RunOptions& options, std::span<const TestCase> tests);
// The same over a given output (tests use a string sink).
[[nodiscard]] std::expected<bool, IoError> run_tests_console(const RunOptions& options, std::span<const TestCase> tests,
                                               ReportOutput output);

// Shared text pieces of the human-readable formats.
namespace text {
// "0.002s": seconds with `decimals` digits after the point.
std::string seconds(std::chrono::nanoseconds duration, int decimals);
// The bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
}  // namespace text

}  // namespace ryn::runner
