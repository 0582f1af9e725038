// The runner's front door: options, then help, listing or run, and the exit status.
//
// Everything here runs on the process's initial thread ("main"), before any
// test thread exists or after the run has ended.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/text/io.hpp"
#include "runner/report/report.hpp"
#include "runner/execution/run_options.hpp"
#include "runner/execution/test_case.hpp"

namespace ryn::runner {

// Reads the process's arguments (from /proc/self/cmdline, program name first)
// and environment, then shows the help, lists or runs `tests`. Returns when
// the help was shown, the listing succeeded or no test failed; in every other
// case it ends the process with status 101 and does not return:
//   - a command-line error: "error: TEXT\n" on standard error;
//   - an I/O error while listing or running:
//     "error: io error when listing tests: " + describe(error) + "\n";
//   - a run in which a test failed;
//   - a failure raised on the main thread (an argument that is not valid
//     UTF-8, a malformed setting), whose report is already on standard error.
//   - a list in which two tests share a name: the text of
//     duplicate_name_error after "error: ", before the arguments are read.
// The failing endings exit as a passed run does (atexit handlers and static
// destructors run, coverage data is written), unless the run left test
// threads running: then stdio is flushed and coverage data written, and the
// process leaves without destructors.
// First of all it makes a closed pipe an ordinary write error (EPIPE) instead
// of a deadly SIGPIPE, with a handler that does nothing rather than by
// ignoring the signal, so that programs the tests start get the default.
void runner_main(std::span<const TestCase> tests);
// The same with the arguments `args` (program name first) in place of the
// process's own: for a suite with its own `main` that takes some options
// itself and hands over the rest.
void runner_main(std::span<const TestCase> tests, std::span<const std::string> args);

// The error text for a list in which two tests share a name, or none:
// "two tests are named `NAME` (POSITION and POSITION); test names must be
// unique", each POSITION "PATH:LINE:COLUMN" or "no source position".
std::optional<std::string> duplicate_name_error(std::span<const TestCase> tests);

struct HelpShown {};

// Parses `args` (program name first, possibly empty) into options, reading
// every setting through `settings` (the time limits by read_time_limits of
// run_options.hpp); a value that is not valid UTF-8 counts as absent. Writes
// the help text to `out` when -h/--help is given, and the --logfile warning
// to `err` (a failure to write the warning is ignored). Returns the options,
// HelpShown, or the error text to print after "error: " (also when the help
// could not be written).
//
// A malformed setting raises a failure on the calling thread (see
// failure.hpp) where it is read: a time-limit setting with --report-time or
// --ensure-time, before the shuffle options are looked at; the shuffle-seed
// setting before the selection options; the shard settings (see parse_shard)
// last, after every command-line error has had its turn.
std::variant<RunOptions, HelpShown, std::string> parse_run_options(const std::vector<std::string>& args,
                                                                   const SettingLookup& settings,
                                                                   OutputSink& out, OutputSink& err);
// The same with the process environment, standard output and standard error.
std::variant<RunOptions, HelpShown, std::string> parse_run_options(const std::vector<std::string>& args);

// The shard of the two shard settings, either of which may be absent: none
// when both are. Raises a failure on the calling thread when the total is not
// a positive number, the index not a number (both read by parse_decimal of
// runner/text/decimal.hpp, a leading "+" accepted), the index not below the
// total, or only one of them is set.
std::optional<TestShard> parse_shard(const std::optional<std::string>& total, const std::optional<std::string>& index);

// The complete --help text for `program_name`: the usage line, the options
// block of the 23 visible options, the prose and a final line feed.
std::string help_text(std::string_view program_name);

// Writes the --list output for the tests of `tests` that `options` select, in
// the pretty, terse or JSON form by `options.format` (JUnit lists in the
// pretty form), without color. With `options.log_file` it first creates that
// file (truncating it) and writes "KIND NAME\n" per listed test to it. Never
// consults the thread count. Returns the first I/O error; a log file that
// cannot be created is reported before anything is written.
IoResult print_test_list(const RunOptions& options, std::span<const TestCase> tests);
// The same onto a given output (tests use a string sink).
IoResult print_test_list(const RunOptions& options, std::span<const TestCase> tests, ReportOutput output);

// The arguments held in the bytes of /proc/self/cmdline: each terminated by a
// NUL byte (a missing final NUL is tolerated). No bytes means no arguments.
std::vector<std::string> split_command_line(std::string_view bytes);

// Environment settings read by the command line.
inline constexpr std::string_view unstable_setting = "RYN_TEST_UNSTABLE";
inline constexpr std::string_view no_capture_setting = "RYN_TEST_NOCAPTURE";
inline constexpr std::string_view shuffle_setting = "RYN_TEST_SHUFFLE";
inline constexpr std::string_view shuffle_seed_setting = "RYN_TEST_SHUFFLE_SEED";

// The settings of the test protocol that build systems which distribute tests
// hand to a test program (the names are theirs). None of them is looked at
// unless it is set; without them a run is what it would be anyway.
//   the number of shards, and this process's shard (from 0): the split
inline constexpr std::string_view total_shards_setting = "TEST_TOTAL_SHARDS";
inline constexpr std::string_view shard_index_setting = "TEST_SHARD_INDEX";
//   a file to touch, saying that the split is honoured
inline constexpr std::string_view shard_status_file_setting = "TEST_SHARD_STATUS_FILE";
//   where to write the run's JUnit document
inline constexpr std::string_view xml_output_file_setting = "XML_OUTPUT_FILE";
//   the name filter, when the command line gives none
inline constexpr std::string_view test_filter_setting = "TESTBRIDGE_TEST_ONLY";
//   "1": stop after the first failure, as --fail-fast does
inline constexpr std::string_view fail_fast_setting = "TESTBRIDGE_TEST_RUNNER_FAIL_FAST";
//   a file that exists while the runner runs: left behind, it tells that the
//   process ended some other way than through the runner
inline constexpr std::string_view premature_exit_file_setting = "TEST_PREMATURE_EXIT_FILE";

}  // namespace ryn::runner
