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
// It ignores SIGPIPE first, so a closed pipe is an ordinary write error.
void runner_main(std::span<const TestCase> tests);

struct HelpShown {};

// The raw value of an environment setting, or none when it is not set.
using SettingLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
std::optional<std::string> process_setting(std::string_view name);

// Parses `args` (program name first, possibly empty) into options, reading
// the settings of this unit through `settings`; a value that is not valid
// UTF-8 (is_valid_utf8 of run_options.hpp) counts as absent. Writes the help
// text to `out` when -h/--help is given, and the --logfile warning to `err`
// (a failure to write the warning is ignored). Returns the options, HelpShown, or the error text to print after
// "error: " (also when the help could not be written).
//
// The time-limit settings are read from the process environment by
// read_time_limits (run_options.hpp). A malformed shuffle-seed or time-limit
// setting raises a failure on the calling thread (see failure.hpp).
std::variant<RunOptions, HelpShown, std::string> parse_run_options(const std::vector<std::string>& args,
                                                                   const SettingLookup& settings,
                                                                   OutputSink& out, OutputSink& err);
// The same with the process environment, standard output and standard error.
std::variant<RunOptions, HelpShown, std::string> parse_run_options(const std::vector<std::string>& args);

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

}  // namespace ryn::runner
