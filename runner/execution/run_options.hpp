// The settings of one run, and the selection of tests from the static list.
//
// `RunOptions` is built once by the command line and passed as const& to every
// other unit; nothing changes it afterwards. A default-constructed value
// describes a run of every test with no option given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/execution/test_case.hpp"
#include "runner/text/utf8.hpp"

namespace ryn::runner {

enum class IgnoredPolicy : std::uint8_t {
    Default,  // ignored tests stay selected and are reported ignored
    Include,  // every selected test runs: ignored flags are cleared
    Only,     // only ignored tests stay, with their flags cleared
};

enum class ReportFormat : std::uint8_t { Pretty, Terse, Json, Junit };

enum class ColorChoice : std::uint8_t { Auto, Always, Never };

using Millis = std::chrono::milliseconds;

// A run time reaches a limit when it is greater than or equal to it (see
// `reaches_limit`).
struct TimeLimits {
    Millis warn{};
    Millis critical{};
    friend bool operator==(const TimeLimits&, const TimeLimits&) = default;
};

inline constexpr TimeLimits default_unit_limits{Millis(50), Millis(100)};
inline constexpr TimeLimits default_integration_limits{Millis(500), Millis(1000)};
inline constexpr TimeLimits default_doctest_limits{Millis(500), Millis(1000)};
// Unclassified tests have fixed limits that no setting changes.
inline constexpr TimeLimits unclassified_limits{Millis(60'000), Millis(120'000)};

// Environment settings that override the limits, as "WARN_MS,CRITICAL_MS".
inline constexpr std::string_view unit_time_setting = "RYN_TEST_TIME_UNIT";
inline constexpr std::string_view integration_time_setting = "RYN_TEST_TIME_INTEGRATION";
inline constexpr std::string_view doctest_time_setting = "RYN_TEST_TIME_DOCTEST";

// Present when test times are reported (--report-time) or enforced (--ensure-time).
struct TimeOptions {
    bool enforce_limits = false;
    TimeLimits unit_limits = default_unit_limits;
    TimeLimits integration_limits = default_integration_limits;
    TimeLimits doctest_limits = default_doctest_limits;

    // The limits that apply to a test of `kind`; unclassified tests always get
    // `unclassified_limits`, whatever the options hold.
    const TimeLimits& limits_for(TestKind kind) const;
    friend bool operator==(const TimeOptions&, const TimeOptions&) = default;
};

// One share of a run split over several machines or jobs: the shard with
// number `index` (counted from 0, below `total`) of `total` shards.
struct TestShard {
    std::uint64_t index = 0;
    std::uint64_t total = 1;
    friend bool operator==(const TestShard&, const TestShard&) = default;
};

struct RunOptions {
    // --list: list the selected tests instead of running them.
    bool list_only = false;
    // Free arguments; a test is kept when any of them matches its name.
    std::vector<std::string> name_filters{};
    // --exact: filters match whole names instead of substrings.
    bool exact_match = false;
    // --skip values; a test is dropped when any of them matches its name.
    std::vector<std::string> skip_filters{};
    IgnoredPolicy ignored_policy = IgnoredPolicy::Default;
    // --exclude-should-panic: drop tests that expect a failure.
    bool exclude_expected_failures = false;
    // False only for --bench without --test: ordinary tests are reported ignored.
    bool run_plain_tests = true;
    // --bench: benchmarks run as benchmarks, after the tests.
    bool run_benchmarks = false;
    // --force-run-in-process: accepted; every test already runs in this process.
    bool force_in_process = false;
    // --logfile: one line per result (or listed test) also goes to this file.
    std::optional<std::string> log_file{};
    // --no-capture / --nocapture / the no-capture setting.
    bool no_capture = false;
    ColorChoice color = ColorChoice::Auto;
    ReportFormat format = ReportFormat::Pretty;
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed{};
    // --test-threads; never 0. Absent: the execution layer's default.
    std::optional<std::size_t> thread_count{};
    std::optional<TimeOptions> time_options{};
    // --fail-fast: start no test after the first failure.
    bool fail_fast = false;
    // --show-output: show captured output of passed tests too.
    bool show_output = false;
    // The shard settings: only this shard's share of the selected tests is
    // listed or run. Absent: no split.
    std::optional<TestShard> shard{};
    // The XML-output setting: the run's JUnit document is also written to
    // this file, whatever the report format.
    std::optional<std::string> xml_output_file{};
    // The shard-status setting: a file touched to say that the split is honoured.
    std::optional<std::string> shard_status_file{};
};

// True when a run time of `elapsed` reaches `limit` (elapsed >= limit). Exact
// for every limit a setting can give: a limit is a whole number of
// milliseconds, so the comparison is made on whole milliseconds and never
// overflows, however large the limit.
bool reaches_limit(std::chrono::nanoseconds elapsed, Millis limit);

// Keeps the tests of `tests` (which must be in ascending byte order of name,
// names unique) that the filters, skip filters, expected-failure exclusion and
// ignored policy select, in list order, as descriptor copies whose `ignored`
// flag may be cleared; then, with `options.shard`, only that shard's share of
// them (see `keep_shard`). Cannot fail.
std::vector<TestCase> select_tests(const RunOptions& options, TestList tests);

// Keeps the tests of `shard`'s share of `tests`, in order: the test at
// position i belongs to shard i % total. The shares depend only on the order
// and count of `tests`, so every machine that selects the same tests splits
// them the same way; together the shards hold every test exactly once, and
// each shard gets at least one when there are at least `total` tests (shares
// differ in size by one at most). `shard.index` must be below `shard.total`.
void keep_shard(std::vector<TestCase>& tests, TestShard shard);

// The raw value of an environment setting, or none when it is not set. The
// command line reads its settings through one, so that tests can hand it
// theirs instead of changing the process environment.
using SettingLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
std::optional<std::string> process_setting(std::string_view name);

// Reads the time-limit setting `name` through `settings` ("WARN,CRITICAL" in
// milliseconds, each an unsigned 64-bit decimal with at most one leading
// "+"). Returns `fallback` when the setting is absent or not valid UTF-8. A
// malformed value, or a warn time above the critical time, raises a failure
// (runner/failure/failure.hpp) on the calling thread, which is the main
// thread while the options are built. Values beyond what `Millis` holds are
// kept as `Millis::max()`.
TimeLimits read_time_limits(const SettingLookup& settings, std::string_view name, TimeLimits fallback);

// The value of setting `name` in `settings` when it is set and valid UTF-8;
// nothing otherwise. Settings that are not valid text count as absent.
std::optional<std::string> text_setting(const SettingLookup& settings, std::string_view name);
// The same in the process environment.
std::optional<std::string> text_setting(std::string_view name);

// Raises the failure that a malformed setting ends the program with, in the
// one form every setting's message takes: "NAME is `VALUE`, should SHOULD."
// The report names `where`, the caller's position.
[[noreturn]] void raise_setting_error(std::string_view name, std::string_view value, std::string_view should,
                                      std::source_location where = std::source_location::current());

}  // namespace ryn::runner
