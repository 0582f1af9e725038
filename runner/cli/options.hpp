// The runner's options: the settings it reads, the help text, and the
// translation of a command line plus the environment into `RunOptions`.
//
// Everything here runs on the process's initial thread ("main").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/execution/run_options.hpp"
#include "runner/report/output.hpp"

namespace ryn::runner {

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
                                                                   const SettingLookup& settings, OutputSink& out,
                                                                   OutputSink& err);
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

}  // namespace ryn::runner
