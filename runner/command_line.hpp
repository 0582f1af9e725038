// The runner's front door: options, then help, listing or run, and the exit status.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "runner/io.hpp"
#include "runner/run_options.hpp"
#include "runner/test_case.hpp"

namespace ryn::runner {

// Reads the process's arguments (from /proc/self/cmdline, program name first)
// and environment, then shows the help, lists or runs `tests`. Returns when
// the help was shown, the listing succeeded or no test failed; in every other
// case it ends the process with status 101 and does not return.
void runner_main(std::span<const TestCase> tests);

struct HelpShown {};

// Parses `args` (program name first, possibly empty) into options. May write
// the help text to standard output and the --logfile warning to standard
// error; reads the environment settings. Returns the options, HelpShown, or
// the error text to print after "error: ".
std::variant<RunOptions, HelpShown, std::string> parse_run_options(const std::vector<std::string>& args);

// Writes the --list output for `tests` as `options` select them.
IoResult print_test_list(const RunOptions& options, std::span<const TestCase> tests);

// Environment settings read by the command line.
inline constexpr std::string_view unstable_setting = "RYN_TEST_UNSTABLE";
inline constexpr std::string_view no_capture_setting = "RYN_TEST_NOCAPTURE";
inline constexpr std::string_view shuffle_setting = "RYN_TEST_SHUFFLE";
inline constexpr std::string_view shuffle_seed_setting = "RYN_TEST_SHUFFLE_SEED";

}  // namespace ryn::runner
