/*
 * Turns command-line arguments and named settings into a RunOptions value, a shown help text or an
 * error string, and checks the result; further down it checks how a test list is printed from such
 * options. Most tests are tables: a row goes through parse, which hands parse_run_options an
 * in-memory lookup and string sinks, and the outcome is compared with a rendered RunOptions or an
 * exact message. Malformed settings arrive by another path, as a thrown Failure. The listing tests
 * bypass the parser, fill RunOptions by hand and call print_test_list with a sink of their own.
 * ScopedEnv appears where a process variable must have no effect.
 */
#include "runner/cli/command_line.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib.hpp"
#include "runner/failure/failure.hpp"
#include "runner/cli/list.hpp"
#include "runner/cli/options.hpp"
#include "runner/execution/run_options.hpp"
#include "runner/report/output.hpp"
#include "runner/text/io.hpp"
#include "tests/e2e/support/scoped_env.hpp"
#include "tests/e2e/support/scratch_files.hpp"

namespace ryn::runner {
namespace {

using test_files::ScopedEnv;

// --- helpers ---------------------------------------------------------------

class StringSink final : public OutputSink {
public:
    // The sink only refers to the string, so the string must outlive it. That lets a test give a
    // sink away inside a ReportOutput and still read the text afterwards.
    explicit StringSink(std::string& target) : target_(target) {}
    IoResult write(std::string_view bytes) override {
        // Successive writes accumulate, so a test sees the whole output in order, however the
        // writer splits it up.
        target_.append(bytes);
        return {};
    }

private:
    std::string& target_;
};

// Stands for a stream whose reader is gone. Every write fails with EPIPE, so a test can look for
// exactly that code and see that the error was passed on unchanged.
class FailingSink final : public OutputSink {
public:
    IoResult write(std::string_view) override { return std::unexpected(IoError{EPIPE}); }
};

using Settings = std::map<std::string, std::string>;

// Builds the settings source for parse_run_options from a map, so that a row decides which
// settings exist and the real process environment plays no part.
SettingLookup lookup_in(const Settings& settings) {
    // The map is captured by value, because callers pass temporaries such as lookup_in({}) and the
    // lookup must not depend on their lifetime.
    return [settings](std::string_view name) -> std::optional<std::string> {
        // The map compares std::string keys only, so the view has to be turned into a string for
        // the search.
        auto found = settings.find(std::string(name));
        // An absent name gives nullopt, while a name set to the empty string gives an empty
        // string. Tests rely on the difference: an empty RYN_TEST_NOCAPTURE turns capturing off,
        // an absent one does not.
        if (found == settings.end()) return std::nullopt;
        return found->second;
    };
}

// What one parser call leaves behind: its result together with everything it wrote to both
// streams, so that a test can also demand silence.
struct Outcome {
    // The string alternative is the error message. HelpShown means that the help was written and
    // there is nothing to run.
    std::variant<RunOptions, HelpShown, std::string> result;
    std::string out;
    std::string err;
};

// Runs the parser on the arguments exactly as given, the first being the program name. A Failure
// raised for a malformed setting passes straight through to the caller, so tests that expect one
// wrap this call in a try block.
Outcome parse(std::vector<std::string> args, const Settings& settings = {}) {
    std::string out, err;
    StringSink out_sink(out), err_sink(err);
    auto result = parse_run_options(args, lookup_in(settings), out_sink, err_sink);
    // The strings are moved out only after the parser has returned, since the sinks write into
    // them until then.
    return {std::move(result), std::move(out), std::move(err)};
}

// Puts a program name in front, because the parser takes the first argument for it. Without this
// the first option of a row would be swallowed.
std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    return args;
}

std::string join(const std::vector<std::string>& items) {
    std::string text = "[";
    // The comma goes before each item but the first, so {"a", "b"} becomes [a,b].
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i];
    return text + "]";
}

// Puts the warn time before the critical time, in the order of the settings: limits of 10 and 20
// milliseconds give 10/20.
std::string limits_text(const TimeLimits& l) {
    return std::to_string(l.warn.count()) + "/" + std::to_string(l.critical.count());
}

// Every field of `o` on one line, so that a row compares all of them and a
// mismatch shows which.
std::string render(const RunOptions& o) {
    // Flags print as 0 or 1. The scoped enums are cast to int because they have no stream output,
    // so a mismatch there shows as a number. Optional numbers print "-" when unset, which keeps a
    // seed of 0 apart from no seed.
    std::ostringstream s;
    s << "list=" << o.list_only << " filters=" << join(o.name_filters) << " exact=" << o.exact_match
      << " skip=" << join(o.skip_filters) << " ignored=" << static_cast<int>(o.ignored_policy)
      << " exclude=" << o.exclude_expected_failures << " plain=" << o.run_plain_tests << " bench=" << o.run_benchmarks
      << " in_process=" << o.force_in_process << " log=" << o.log_file.value_or("-") << " no_capture=" << o.no_capture
      << " color=" << static_cast<int>(o.color) << " format=" << static_cast<int>(o.format) << " shuffle=" << o.shuffle
      << " seed=" << (o.shuffle_seed ? std::to_string(*o.shuffle_seed) : "-")
      << " threads=" << (o.thread_count ? std::to_string(*o.thread_count) : "-");
    // The limits exist only when time reporting is on. With enforcement off and limits 10,20 and
    // 30,40 and 50,60 the text is time=0:10/20,30/40,50/60, in the order unit, integration,
    // doctest.
    if (o.time_options) {
        s << " time=" << o.time_options->enforce_limits << ":" << limits_text(o.time_options->unit_limits) << ","
          << limits_text(o.time_options->integration_limits) << "," << limits_text(o.time_options->doctest_limits);
    } else {
        s << " time=-";
    }
    // The shard prints as index/total, so index 2 of 3 shards reads 2/3.
    s << " fail_fast=" << o.fail_fast << " show_output=" << o.show_output
      << " shard=" << (o.shard ? std::to_string(o.shard->index) + "/" + std::to_string(o.shard->total) : "-")
      << " xml=" << o.xml_output_file.value_or("-") << " shard_status=" << o.shard_status_file.value_or("-");
    return s.str();
}

// One half of the unlock. The setting alone does not open the gated options, and neither does the
// -Z option alone; the error table further down has a row for each half.
const Settings unstable = {{"RYN_TEST_UNSTABLE", "1"}};
// The other half of the unlock, written as an option and its value in separate arguments.
const std::vector<std::string> unlock = {"-Z", "unstable-options"};

// Puts the -Z pair before the row's own arguments and leaves their order alone: {"--shuffle"}
// becomes -Z unstable-options --shuffle. The row must still supply the setting that goes with it.
std::vector<std::string> unlocked(std::vector<std::string> args) {
    args.insert(args.begin(), unlock.begin(), unlock.end());
    return args;
}

// --- options from the command line ------------------------------------------

struct OptionsCase {
    std::vector<std::string> args;  // without the program name
    // These are the only settings the parser can see for this row.
    Settings settings;
    std::function<void(RunOptions&)> expect;  // applied to the defaults
};

// Parses each row and compares the result with the defaults as changed by the row's function.
// Options that must have no effect therefore need nothing but an empty function.
void check_options(const std::vector<OptionsCase>& cases) {
    for (const OptionsCase& row : cases) {
        // Rows share one assertion, so the trace is what tells which arguments and settings
        // failed.
        SCOPED_TRACE(::testing::PrintToString(row.args) + " settings " + ::testing::PrintToString(row.settings));
        Outcome outcome = parse(with_program(row.args), row.settings);
        // The assertion has to stop here, because std::get on another alternative would throw. The
        // message shows the parser's own error text, or says that the help came up instead.
        ASSERT_TRUE(std::holds_alternative<RunOptions>(outcome.result))
            << (std::holds_alternative<std::string>(outcome.result) ? std::get<std::string>(outcome.result)
                                                                    : std::string("help shown"));
        // A fresh default value for each row, so nothing carries over from the row before.
        RunOptions expected;
        row.expect(expected);
        // Comparing the rendered lines also catches fields the row did not mean to touch, since
        // those still hold their defaults on the expected side.
        EXPECT_EQ(render(std::get<RunOptions>(outcome.result)), render(expected));
        // Accepted options print nothing to standard output. The error stream is left to the
        // --logfile test, as that option writes a warning there.
        EXPECT_EQ(outcome.out, "");
    }
}

// Covers the options that need no unlock, in their different spellings: value attached with "=" or
// in the next argument, short and long names, and aliases. The first row pins that no options at
// all means plain defaults.
TEST(CommandLine, OptionsSetTheirFields) {
    check_options({
        {{}, {}, [](RunOptions&) {}},
        {{"decodes", "framing"},
         {},
         [](RunOptions& o) {
             o.name_filters = {"decodes", "framing"};
         }},
        // Options may follow free arguments; "--" makes the rest filters.
        {{"decodes", "--list"},
         {},
         [](RunOptions& o) {
             // The free argument before --list does not end option scanning, so both the filter
             // and the option take effect.
             o.name_filters = {"decodes"};
             o.list_only = true;
         }},
        {{"--", "--list", ""},
         {},
         [](RunOptions& o) {
             // After "--" even --list is a plain filter, so list_only stays at its default. The
             // empty argument is kept as a filter as well.
             o.name_filters = {"--list", ""};
         }},
        {{"--exact", "x"},
         {},
         [](RunOptions& o) {
             // --exact takes no value, so the x after it is a free argument and becomes a filter.
             o.exact_match = true;
             o.name_filters = {"x"};
         }},
        {{"--skip", "a", "--skip", "b"},
         {},
         [](RunOptions& o) {
             // --skip may be repeated, and the values are kept in command-line order.
             o.skip_filters = {"a", "b"};
         }},
        {{"--include-ignored"}, {}, [](RunOptions& o) { o.ignored_policy = IgnoredPolicy::Include; }},
        {{"--ignored"}, {}, [](RunOptions& o) { o.ignored_policy = IgnoredPolicy::Only; }},
        {{"--bench"},
         {},
         [](RunOptions& o) {
             o.run_benchmarks = true;
             // --bench on its own also turns plain tests off. The next rows show the counterpart:
             // --test beside it keeps them on, and --test alone changes nothing.
             o.run_plain_tests = false;
         }},
        {{"--bench", "--test"}, {}, [](RunOptions& o) { o.run_benchmarks = true; }},
        {{"--test"}, {}, [](RunOptions&) {}},
        {{"--no-capture"}, {}, [](RunOptions& o) { o.no_capture = true; }},
        {{"--nocapture"}, {}, [](RunOptions& o) { o.no_capture = true; }},
        {{"--nocapture", "--no-capture"}, {}, [](RunOptions& o) { o.no_capture = true; }},
        {{"--test-threads=+4"}, {}, [](RunOptions& o) { o.thread_count = 4; }},
        {{"--test-threads", "1"}, {}, [](RunOptions& o) { o.thread_count = 1; }},
        {{"-q"}, {}, [](RunOptions& o) { o.format = ReportFormat::Terse; }},
        {{"--quiet"}, {}, [](RunOptions& o) { o.format = ReportFormat::Terse; }},
        {{"--format", "terse"}, {}, [](RunOptions& o) { o.format = ReportFormat::Terse; }},
        {{"-q", "--format", "pretty"}, {}, [](RunOptions&) {}},
        {{"-q", "--format=terse"}, {}, [](RunOptions& o) { o.format = ReportFormat::Terse; }},
        {{"--color", "auto"}, {}, [](RunOptions&) {}},
        {{"--color", "always"}, {}, [](RunOptions& o) { o.color = ColorChoice::Always; }},
        {{"--color=never"}, {}, [](RunOptions& o) { o.color = ColorChoice::Never; }},
        {{"--show-output"}, {}, [](RunOptions& o) { o.show_output = true; }},
        // A value-taking option consumes the next argument, whatever it is.
        {{"--skip", "--list"}, {}, [](RunOptions& o) { o.skip_filters = {"--list"}; }},
    });
}

// The same check for gated options, each row carrying both halves of the unlock. The seed rows
// cover 0 and the largest 64-bit value with a leading plus, and they show that giving a seed sets
// shuffle_seed but leaves the shuffle flag alone.
TEST(CommandLine, UnlockedOptionsSetTheirFields) {
    check_options({
        {unlock, unstable, [](RunOptions&) {}},
        // The setting's value is not examined: "0" unlocks as well.
        {unlock, {{"RYN_TEST_UNSTABLE", "0"}}, [](RunOptions&) {}},
        {{"-Zunstable-options", "--fail-fast"}, unstable, [](RunOptions& o) { o.fail_fast = true; }},
        {unlocked({"--force-run-in-process"}), unstable, [](RunOptions& o) { o.force_in_process = true; }},
        {unlocked({"--exclude-should-panic"}), unstable, [](RunOptions& o) { o.exclude_expected_failures = true; }},
        {unlocked({"--shuffle"}), unstable, [](RunOptions& o) { o.shuffle = true; }},
        {unlocked({"--shuffle-seed", "42"}), unstable, [](RunOptions& o) { o.shuffle_seed = 42; }},
        {unlocked({"--shuffle-seed=0"}), unstable, [](RunOptions& o) { o.shuffle_seed = 0; }},
        {unlocked({"--shuffle-seed", "+18446744073709551615"}), unstable,
         [](RunOptions& o) { o.shuffle_seed = 18446744073709551615ull; }},
        {unlocked({"--format", "json"}), unstable, [](RunOptions& o) { o.format = ReportFormat::Json; }},
        {unlocked({"--format", "junit"}), unstable, [](RunOptions& o) { o.format = ReportFormat::Junit; }},
        {unlocked({"--report-time"}), unstable, [](RunOptions& o) { o.time_options = TimeOptions{}; }},
        // --ensure-time alone also turns on reporting, with enforcement.
        {unlocked({"--ensure-time"}), unstable,
         [](RunOptions& o) {
             // The time options must exist before a member can be set through the optional. The
             // limits keep their defaults because no limit settings are supplied.
             o.time_options = TimeOptions{};
             o.time_options->enforce_limits = true;
         }},
        {unlocked({"--ensure-time", "--report-time"}), unstable,
         [](RunOptions& o) {
             // Adding --report-time must not weaken --ensure-time: the outcome equals that of
             // --ensure-time alone, with enforcement still on.
             o.time_options = TimeOptions{};
             o.time_options->enforce_limits = true;
         }},
    });
}

// For RYN_TEST_NOCAPTURE and RYN_TEST_SHUFFLE only the value "0" means off. Other text, such as
// "false" or "yes", switches the feature on, and a value that is not valid UTF-8 counts as absent.
// The shuffle settings additionally need the unlock, while RYN_TEST_NOCAPTURE does not.
TEST(CommandLine, EnvironmentSettingsApplyOnlyWhereTheirOptionIsAbsent) {
    // The byte 0xFF never occurs in valid UTF-8, so this one character is enough for a value that
    // is not text.
    const std::string not_utf8 = "\xFF";
    check_options({
        {{}, {{"RYN_TEST_NOCAPTURE", "0"}}, [](RunOptions&) {}},
        {{}, {{"RYN_TEST_NOCAPTURE", "false"}}, [](RunOptions& o) { o.no_capture = true; }},
        {{}, {{"RYN_TEST_NOCAPTURE", "1"}}, [](RunOptions& o) { o.no_capture = true; }},
        {{}, {{"RYN_TEST_NOCAPTURE", ""}}, [](RunOptions& o) { o.no_capture = true; }},
        {{}, {{"RYN_TEST_NOCAPTURE", not_utf8}}, [](RunOptions&) {}},
        {{"--no-capture"}, {{"RYN_TEST_NOCAPTURE", "0"}}, [](RunOptions& o) { o.no_capture = true; }},
        // Locked: the shuffle settings are never read, a malformed seed included.
        {{}, {{"RYN_TEST_SHUFFLE", "1"}, {"RYN_TEST_SHUFFLE_SEED", "abc"}}, [](RunOptions&) {}},
        {{}, {{"RYN_TEST_SHUFFLE_SEED", "7"}}, [](RunOptions&) {}},
        {unlock, {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE", "0"}}, [](RunOptions&) {}},
        {unlock, {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE", "1"}}, [](RunOptions& o) { o.shuffle = true; }},
        {unlock, {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE", "yes"}}, [](RunOptions& o) { o.shuffle = true; }},
        {unlock, {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE", not_utf8}}, [](RunOptions&) {}},
        {unlock,
         {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE_SEED", "+42"}},
         [](RunOptions& o) { o.shuffle_seed = 42; }},
        {unlock, {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE_SEED", not_utf8}}, [](RunOptions&) {}},
        // The option wins, so the malformed setting is never read.
        {unlocked({"--shuffle-seed", "5"}),
         {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE_SEED", "abc"}},
         [](RunOptions& o) { o.shuffle_seed = 5; }},
        {unlocked({"--shuffle"}),
         {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE", "0"}},
         [](RunOptions& o) { o.shuffle = true; }},
    });
}

// Three different pairs are used so that a swap between the kinds of test, or between warn and
// critical, would show up in the rendered line.
TEST(CommandLine, TimeLimitSettingsAreReadInOrder) {
    const Settings limits = {{"RYN_TEST_UNSTABLE", "1"},
                             {"RYN_TEST_TIME_UNIT", "10,20"},
                             {"RYN_TEST_TIME_INTEGRATION", "30,40"},
                             {"RYN_TEST_TIME_DOCTEST", "50,60"}};
    check_options({
        {unlocked({"--report-time"}), limits,
         [](RunOptions& o) {
             // The leading false is enforce_limits, because --report-time only reports. The pairs
             // follow as unit, integration and doctest, so "10,20" ends up as a unit warn time of
             // 10 and a critical time of 20 milliseconds.
             o.time_options = TimeOptions{
                 false, {Millis(10), Millis(20)}, {Millis(30), Millis(40)}, {Millis(50), Millis(60)}};
         }},
        // Without time reporting the settings are not even looked at.
        {unlock, limits, [](RunOptions&) {}},
    });
}

// The process value 100,50 puts the warn time above the critical one. If the parser went to the
// process environment instead of its lookup, this value would get in the way.
TEST(CommandLine, TimeLimitSettingsComeFromTheGivenLookupNotTheProcessEnvironment) {
    // Malformed in the process environment, absent from the lookup: the
    // defaults hold and nothing is raised.
    ScopedEnv unit("RYN_TEST_TIME_UNIT", "100,50");
    // TimeOptions{true} names only the enforcement flag, so the limits on the expected side are
    // the built-in defaults.
    check_options({
        {unlocked({"--ensure-time"}), unstable, [](RunOptions& o) { o.time_options = TimeOptions{true}; }},
    });
}

// A bad setting is thrown as a Failure, unlike a bad argument, which comes back as a string. The
// try blocks are there to compare the message as well as the type.
TEST(CommandLine, MalformedSettingsRaiseFailures) {
    {
        SCOPED_TRACE("shuffle seed");
        try {
            // The seed setting is read only when unlocked, so the unlock is needed to reach the
            // error. "4x" begins with a digit, which shows that the whole value has to be a
            // number.
            parse(with_program(unlock), {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE_SEED", "4x"}});
            // Reached only when parse returned normally. Without this line a setting that was
            // silently accepted would pass the test.
            ADD_FAILURE() << "no failure raised";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.payload.text(), "RYN_TEST_SHUFFLE_SEED is `4x`, should be a number.");
        }
    }
    {
        SCOPED_TRACE("time limits");
        try {
            // The limits are read only with time reporting on, hence --report-time. "50" has no
            // comma and so gives one number where two are expected.
            parse(with_program(unlocked({"--report-time"})),
                  {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_TIME_INTEGRATION", "50"}});
            ADD_FAILURE() << "no failure raised";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.payload.text(),
                      "Duration variable RYN_TEST_TIME_INTEGRATION expected to have 2 numbers separated by comma, "
                      "but got 50");
        }
    }
}

// --- the test-protocol settings of distributing build systems ---------------

TEST(CommandLine, TestProtocolSettingsApplyWhenSet) {
    // Stands for a value that is not valid UTF-8. In this table such a value behaves as if the
    // setting were absent, for the filter, the shards and the XML path alike.
    const std::string not_utf8 = "\xFF";
    // A full test name, as exact matching compares whole names.
    const std::string framing = "tests::framing_marks_final_packet";
    check_options({
        // The filter setting stands in for absent free arguments only.
        {{}, {{"TESTBRIDGE_TEST_ONLY", "framing"}}, [](RunOptions& o) { o.name_filters = {"framing"}; }},
        {{"decodes"}, {{"TESTBRIDGE_TEST_ONLY", "framing"}}, [](RunOptions& o) { o.name_filters = {"decodes"}; }},
        {{"--exact"},
         {{"TESTBRIDGE_TEST_ONLY", framing}},
         [&](RunOptions& o) {
             // The setting supplies the filter and the option decides how it is matched, so the
             // two combine. The lambda may capture by reference because check_options calls it
             // before this test returns.
             o.exact_match = true;
             o.name_filters = {framing};
         }},
        // One filter, taken whole: a colon or a space is part of it.
        {{}, {{"TESTBRIDGE_TEST_ONLY", "a:b c"}}, [](RunOptions& o) { o.name_filters = {"a:b c"}; }},
        {{}, {{"TESTBRIDGE_TEST_ONLY", ""}}, [](RunOptions& o) { o.name_filters = {""}; }},
        {{}, {{"TESTBRIDGE_TEST_ONLY", not_utf8}}, [](RunOptions&) {}},
        // Fail-fast from the setting needs no unlock, and only "1" turns it on.
        {{}, {{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "1"}}, [](RunOptions& o) { o.fail_fast = true; }},
        {{}, {{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "0"}}, [](RunOptions&) {}},
        {{}, {{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "true"}}, [](RunOptions&) {}},
        {{}, {{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", ""}}, [](RunOptions&) {}},
        {unlocked({"--fail-fast"}),
         {{"RYN_TEST_UNSTABLE", "1"}, {"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "0"}},
         [](RunOptions& o) { o.fail_fast = true; }},
        {{},
         {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "2"}},
         [](RunOptions& o) {
             // TestShard takes the index first and the total second, the reverse of the order in
             // which the settings are written above.
             o.shard = TestShard{2, 3};
         }},
        {{"--list"},
         {{"TEST_TOTAL_SHARDS", "+3"}, {"TEST_SHARD_INDEX", "00"}},
         [](RunOptions& o) {
             o.list_only = true;
             // Numbers follow the same rule as on the command line: one leading plus and leading
             // zeros are accepted, so "+3" is 3 and "00" is 0. The shard is recorded for a listing
             // too.
             o.shard = TestShard{0, 3};
         }},
        {{},
         {{"TEST_TOTAL_SHARDS", "1"}, {"TEST_SHARD_INDEX", "0"}},
         [](RunOptions& o) {
             // A single shard is a valid split, and it is recorded instead of being treated as no
             // split.
             o.shard = TestShard{0, 1};
         }},
        {{},
         {{"TEST_TOTAL_SHARDS", "18446744073709551615"}, {"TEST_SHARD_INDEX", "18446744073709551614"}},
         [](RunOptions& o) {
             // The upper end of the range: the largest 64-bit total together with the largest
             // index below it.
             o.shard = TestShard{18446744073709551614ull, 18446744073709551615ull};
         }},
        // Values that are not text count as absent, as for every setting.
        {{}, {{"TEST_TOTAL_SHARDS", not_utf8}, {"TEST_SHARD_INDEX", not_utf8}}, [](RunOptions&) {}},
        {{}, {{"XML_OUTPUT_FILE", "out/test.xml"}}, [](RunOptions& o) { o.xml_output_file = "out/test.xml"; }},
        {{}, {{"XML_OUTPUT_FILE", not_utf8}}, [](RunOptions&) {}},
        {{}, {{"TEST_SHARD_STATUS_FILE", "status"}}, [](RunOptions& o) { o.shard_status_file = "status"; }},
    });
}

// Pins both the messages and the order of the checks: the total must be a positive integer, then
// the index must be there, then it must be a number, and last it must be below the total. Indices
// start at zero, so index 3 of 3 shards is already out of range. The messages quote the raw text,
// so "+7" keeps its plus.
TEST(CommandLine, ShardSettingsMustDescribeAShard) {
    const std::string not_utf8 = "\xFF";
    struct Row {
        // nullopt leaves the setting out altogether, which differs from an empty string: that one
        // is present and malformed.
        std::optional<std::string> total, index;
        std::string message;
    } rows[] = {
        {"x", "0", "TEST_TOTAL_SHARDS is `x`, should be a positive integer."},
        {"0", "0", "TEST_TOTAL_SHARDS is `0`, should be a positive integer."},
        {"+0", "0", "TEST_TOTAL_SHARDS is `+0`, should be a positive integer."},
        {"", "0", "TEST_TOTAL_SHARDS is ``, should be a positive integer."},
        {"-3", "0", "TEST_TOTAL_SHARDS is `-3`, should be a positive integer."},
        {" 3", "0", "TEST_TOTAL_SHARDS is ` 3`, should be a positive integer."},
        {"18446744073709551616", "0", "TEST_TOTAL_SHARDS is `18446744073709551616`, should be a positive integer."},
        {"3", "a", "TEST_SHARD_INDEX is `a`, should be a number."},
        {"3", "", "TEST_SHARD_INDEX is ``, should be a number."},
        {"3", "-0", "TEST_SHARD_INDEX is `-0`, should be a number."},
        {"3", "1.0", "TEST_SHARD_INDEX is `1.0`, should be a number."},
        {"3", "3", "TEST_SHARD_INDEX is `3`, should be less than TEST_TOTAL_SHARDS (`3`)."},
        {"+3", "+7", "TEST_SHARD_INDEX is `+7`, should be less than TEST_TOTAL_SHARDS (`+3`)."},
        {"1", "1", "TEST_SHARD_INDEX is `1`, should be less than TEST_TOTAL_SHARDS (`1`)."},
        // Half a split is refused; the total is checked first.
        {"3", std::nullopt, "TEST_TOTAL_SHARDS is `3`, should come with TEST_SHARD_INDEX."},
        {"x", std::nullopt, "TEST_TOTAL_SHARDS is `x`, should be a positive integer."},
        {std::nullopt, "0", "TEST_SHARD_INDEX is `0`, should come with TEST_TOTAL_SHARDS."},
        {not_utf8, "0", "TEST_SHARD_INDEX is `0`, should come with TEST_TOTAL_SHARDS."},
        {"2", not_utf8, "TEST_TOTAL_SHARDS is `2`, should come with TEST_SHARD_INDEX."},
    };
    for (const Row& row : rows) {
        // Built afresh for each row, so a half left out by this row cannot linger from an earlier
        // one.
        Settings settings;
        if (row.total) settings["TEST_TOTAL_SHARDS"] = *row.total;
        if (row.index) settings["TEST_SHARD_INDEX"] = *row.index;
        SCOPED_TRACE(::testing::PrintToString(settings));
        try {
            // No options are needed, because the shard settings are read without any unlock.
            parse(with_program({}), settings);
            ADD_FAILURE() << "no failure raised";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.payload.text(), row.message);
        }
    }
}

// The settings here would raise a Failure on their own. That a command-line error and the help
// still come through shows that both are settled before the shard settings are read; otherwise the
// exception would leave parse and fail the test.
TEST(CommandLine, CommandLineComesBeforeAMalformedShardSetting) {
    const Settings bad = {{"TEST_TOTAL_SHARDS", "x"}, {"TEST_SHARD_INDEX", "0"}};
    Outcome error = parse(with_program({"--color", "bogus"}), bad);
    // The error must be the string alternative before its text can be read.
    ASSERT_TRUE(std::holds_alternative<std::string>(error.result));
    EXPECT_EQ(std::get<std::string>(error.result), "argument for --color must be auto, always, or never (was bogus)");
    // The help also ends parsing early, so a user with a broken environment can still read it.
    Outcome help = parse(with_program({"--help"}), bad);
    EXPECT_TRUE(std::holds_alternative<HelpShown>(help.result));
}

// --logfile still works but writes a warning to the error stream. The text has no trailing line
// feed, so whoever prints more after it has to supply the break.
TEST(CommandLine, LogfileSetsThePathAndWarnsWithoutLineBreak) {
    Outcome outcome = parse({"prog", "--logfile", "out.txt", "--list"});
    ASSERT_TRUE(std::holds_alternative<RunOptions>(outcome.result));
    EXPECT_EQ(std::get<RunOptions>(outcome.result).log_file, "out.txt");
    EXPECT_EQ(outcome.err, "warning: `--logfile` is deprecated");
    EXPECT_EQ(outcome.out, "");

    // A warning that cannot be written does not stop anything.
    std::string out;
    StringSink out_sink(out);
    // Only the error stream fails here; the other sink works, so the outcome depends on the
    // warning alone.
    FailingSink err_sink;
    auto result = parse_run_options({"prog", "--logfile=x"}, lookup_in({}), out_sink, err_sink);
    // The options still come back, with the path set: a lost warning is not an error.
    ASSERT_TRUE(std::holds_alternative<RunOptions>(result));
    EXPECT_EQ(std::get<RunOptions>(result).log_file, "x");

    // The counterpart: without --logfile nothing is written to the error stream.
    Outcome quiet = parse({"prog", "--list"});
    EXPECT_EQ(quiet.err, "");
}

// --- errors ---------------------------------------------------------------

struct ErrorCase {
    std::vector<std::string> args;  // without the program name
    Settings settings;
    // The complete error message, compared for equality.
    std::string text;
};

// Parses each row and demands the exact message with both streams empty. The first row that is not
// an error ends the whole table, since reading its text would throw.
void check_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.args) + " settings " + ::testing::PrintToString(row.settings));
        Outcome outcome = parse(with_program(row.args), row.settings);
        ASSERT_TRUE(std::holds_alternative<std::string>(outcome.result));
        EXPECT_EQ(std::get<std::string>(outcome.result), row.text);
        // Nothing is written before an error, not even the --logfile warning.
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
    }
}

// The message for -Z when RYN_TEST_UNSTABLE is absent or not text. It is the same whatever value
// -Z was given.
const std::string z_locked = "the option `Z` is only accepted on the preview channel";

// Builds the message for a gated flag used without the unlock. The flag is named without its
// dashes, so gate("shuffle") talks of the "shuffle" flag.
std::string gate(std::string_view flag) {
    return "The \"" + std::string(flag) + "\" flag is only accepted on the preview channel with -Z unstable-options";
}

// Many rows hold two mistakes, and the expected text tells which one is reported. The order that
// follows is: scanning, -Z, gated flags, the shuffle seed, the clash of --ignored with
// --include-ignored, the thread count, the color and last the format. Moving a check in the parser
// changes which message a user gets first.
TEST(CommandLine, ErrorsComeInOrderOfPrecedence) {
    // The pairs of gated flags overlap, so together they fix a chain: exclude-should-panic,
    // fail-fast, report-time, ensure-time, shuffle, shuffle-seed. For example, --shuffle before
    // --ensure-time still names ensure-time.
    check_errors({
        // Scanning comes first, even before the help.
        {{"--help", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
        {{"--colour"}, {}, "Unrecognized option: 'colour'"},
        {{"-h", "-h"}, {}, "Option 'help' given more than once"},
        {{"--list=1"}, {}, "Option 'list' does not take an argument"},
        {{"--test-threads"}, {}, "Argument to option 'test-threads' missing"},
        {{"-q", "-q"}, {}, "Option 'quiet' given more than once"},
        {{"--skip", "a", "--logfile", "x", "--logfile", "y"}, {}, "Option 'logfile' given more than once"},
        // -Z: the setting is checked before the value.
        {{"-Z", "unstable-options", "--shuffle"}, {}, z_locked},
        {{"-Z", "foo"}, {}, z_locked},
        {{"-Z", "unstable-options"}, {{"RYN_TEST_UNSTABLE", "\xFF"}}, z_locked},
        {{"-Z", "foo", "--shuffle"}, unstable, "Unrecognized option to `Z`"},
        // Gated flags, in their fixed order whatever the command-line order.
        {{"--ensure-time", "--force-run-in-process"}, {}, gate("force-run-in-process")},
        {{"--fail-fast", "--exclude-should-panic"}, {}, gate("exclude-should-panic")},
        {{"--report-time", "--fail-fast"}, {}, gate("fail-fast")},
        {{"--ensure-time", "--report-time"}, {}, gate("report-time")},
        {{"--shuffle", "--ensure-time"}, {}, gate("ensure-time")},
        // The unstable setting alone does not unlock.
        {{"--fail-fast"}, unstable, gate("fail-fast")},
        {{"--shuffle-seed", "1", "--shuffle"}, {}, gate("shuffle")},
        {{"--shuffle"}, unstable, gate("shuffle")},
        // Locked: the seed's value is not looked at.
        {{"--shuffle-seed", "x", "--ignored", "--include-ignored"},
         {},
         "The \"shuffle-seed\" option is only accepted on the preview channel with -Z unstable-options"},
        {unlocked({"--shuffle-seed", "", "--ignored", "--include-ignored"}), unstable,
         "argument for --shuffle-seed must be a number (error: cannot parse integer from empty string)"},
        {unlocked({"--shuffle-seed", "-1"}), unstable,
         "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
        {unlocked({"--shuffle-seed", "18446744073709551616"}), unstable,
         "argument for --shuffle-seed must be a number (error: number too large to fit in target type)"},
        {{"--ignored", "--include-ignored", "--test-threads", "0"},
         {},
         "the options --include-ignored and --ignored are mutually exclusive"},
        {{"--test-threads", "x", "--color", "bogus"},
         {},
         "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
        {{"--test-threads", "0", "--color", "bogus"}, {}, "argument for --test-threads must not be 0"},
        {{"--color", "Always", "--format", "bogus"},
         {},
         "argument for --color must be auto, always, or never (was Always)"},
        {{"--color", ""}, {}, "argument for --color must be auto, always, or never (was )"},
        {{"--format", "json"},
         {},
         "The \"json\" format is only accepted on the preview channel with -Z unstable-options"},
        {{"--format", "junit"},
         unstable,
         "The \"junit\" format is only accepted on the preview channel with -Z unstable-options"},
        {{"--format", "Pretty"}, {}, "argument for --format must be pretty, terse, json or junit (was Pretty)"},
        {unlocked({"--format", "xml"}), unstable,
         "argument for --format must be pretty, terse, json or junit (was xml)"},
        // An error after --logfile: no warning either.
        {{"--logfile", "x", "--color", "bad"}, {}, "argument for --color must be auto, always, or never (was bad)"},
    });
}

// Pins what counts as a number: digits with at most one leading plus, without blanks, minus sign
// or base prefix. "007" is 7, and 18446744073709551615 is the last value that fits, one more being
// too large. Spellings of zero parse correctly and are then refused with a message of their own.
TEST(CommandLine, ThreadCountFollowsTheNumberRule) {
    struct Row {
        std::string value;
        // A row has either a count or an error text, and the presence of the count selects the
        // branch in the loop.
        std::optional<std::size_t> count;  // else `error`
        std::string error;
    };
    // Ends inside an open parenthesis; each row adds the reason and the closing one.
    const std::string not_a_number = "argument for --test-threads must be a number > 0 (error: ";
    const Row rows[] = {
        {"4", 4, ""},
        {"+4", 4, ""},
        {"007", 7, ""},
        {"18446744073709551615", 18446744073709551615ull, ""},
        {"0", std::nullopt, "argument for --test-threads must not be 0"},
        {"+0", std::nullopt, "argument for --test-threads must not be 0"},
        {"00", std::nullopt, "argument for --test-threads must not be 0"},
        {"", std::nullopt, not_a_number + "cannot parse integer from empty string)"},
        {"+", std::nullopt, not_a_number + "invalid digit found in string)"},
        {"-1", std::nullopt, not_a_number + "invalid digit found in string)"},
        {"++1", std::nullopt, not_a_number + "invalid digit found in string)"},
        {" 4", std::nullopt, not_a_number + "invalid digit found in string)"},
        {"4 ", std::nullopt, not_a_number + "invalid digit found in string)"},
        {"1a", std::nullopt, not_a_number + "invalid digit found in string)"},
        {"0x10", std::nullopt, not_a_number + "invalid digit found in string)"},
        {"18446744073709551616", std::nullopt, not_a_number + "number too large to fit in target type)"},
        {"99999999999999999999999", std::nullopt, not_a_number + "number too large to fit in target type)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("--test-threads '" + row.value + "'");
        // The value travels as an argument of its own, so "-1" and the empty string also show that
        // the option takes whatever follows it.
        Outcome outcome = parse({"prog", "--test-threads", row.value});
        if (row.count) {
            ASSERT_TRUE(std::holds_alternative<RunOptions>(outcome.result));
            // The parsed count is itself optional, so this also fails if the option was accepted
            // but not stored.
            EXPECT_EQ(std::get<RunOptions>(outcome.result).thread_count, row.count);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(outcome.result));
            EXPECT_EQ(std::get<std::string>(outcome.result), row.error);
        }
    }
}

// --- help -----------------------------------------------------------------

// The whole options block of the real set, pinned so that any change to a
// declaration, its order or the layout shows up here.
const std::string options_block =
    "Options:\n"
    "        --include-ignored \n"
    "                        Run ignored and not ignored tests\n"
    "        --ignored       Run only ignored tests\n"
    "        --force-run-in-process \n"
    "                        Forces tests in-process when builds abort on failure\n"
    "        --exclude-should-panic \n"
    "                        Exclude tests that are expected to fail\n"
    "        --test          Run tests and not benchmarks\n"
    "        --bench         Run benchmarks instead of tests\n"
    "        --list          List all tests and benchmarks\n"
    "        --fail-fast     Don't start new tests after the first failure\n"
    "    -h, --help          Display this message\n"
    "        --logfile PATH  Write logs to the specified file (deprecated)\n"
    "        --no-capture    don't capture stdout/stderr of each task, allow\n"
    "                        printing directly\n"
    "        --test-threads n_threads\n"
    "                        Number of threads used for running tests in parallel\n"
    "        --skip FILTER   Skip tests whose names contain FILTER (this flag can\n"
    "                        be used multiple times)\n"
    "        --exact         Filters match whole names exactly, not as substrings\n"
    "    -q, --quiet         Display one character per test instead of one line.\n"
    "                        Alias to --format=terse\n"
    "        --color auto|always|never\n"
    "                        Configure coloring of output:\n"
    "                        auto = colorize if stdout is a tty and tests are run\n"
    "                        on serially (default);\n"
    "                        always = always colorize output;\n"
    "                        never = never colorize output;\n"
    "        --format pretty|terse|json|junit\n"
    "                        Configure formatting of output:\n"
    "                        pretty = Print verbose output;\n"
    "                        terse = Display one character per test;\n"
    "                        json = Output a json document;\n"
    "                        junit = Output a JUnit document\n"
    "        --show-output   Show captured stdout of successful tests\n"
    "    -Z unstable-options Enable flags only available on the preview channel:\n"
    "                        unstable-options = Allow use of experimental features\n"
    "        --report-time   Show execution time of each test.\n"
    "                        The thresholds for colored output are configured\n"
    "                        through the environment variables\n"
    "                        `RYN_TEST_TIME_UNIT`, `RYN_TEST_TIME_INTEGRATION` and\n"
    "                        `RYN_TEST_TIME_DOCTEST`.\n"
    "                        Expected format of environment variable is\n"
    "                        `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "                        Durations must be specified in milliseconds, e.g.\n"
    "                        `500,2000` means that the warn time\n"
    "                        is 0.5 seconds, and the critical time is 2 seconds.\n"
    "                        Not available for --format=terse\n"
    "        --ensure-time   Treat excess of the test execution time limit as\n"
    "                        error.\n"
    "                        Threshold values for this option can be configured via\n"
    "                        `RYN_TEST_TIME_UNIT`, `RYN_TEST_TIME_INTEGRATION` and\n"
    "                        `RYN_TEST_TIME_DOCTEST` environment variables.\n"
    "                        Expected format of environment variable is\n"
    "                        `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "                        `CRITICAL_TIME` here means the limit that should not\n"
    "                        be exceeded by test.\n"
    "        --shuffle       Run tests in random order\n"
    "        --shuffle-seed SEED\n"
    "                        Run tests in random order; seed the random number\n"
    "                        generator with SEED\n";

// Compares the help piece by piece: the usage head, the pinned block, then the start of the prose.
// Any change to an option's declaration has to be made in the pinned text as well.
TEST(CommandLineHelp, OptionsBlockIsPinned) {
    const std::string help = help_text("ryn-driver-selftest");
    const std::string head = "Usage: ryn-driver-selftest [OPTIONS] [FILTERS...]\n\n";
    // The offsets below are counted from the length of the head, so they make sense only if the
    // help really starts with it.
    ASSERT_TRUE(help.starts_with(head)) << help;
    // The options block, then "\n\n" before the prose.
    EXPECT_EQ(help.substr(head.size(), options_block.size()), options_block);
    // The pinned block already ends with a line feed, so two more leave two empty lines. The T is
    // the first letter of the prose and shows that nothing comes in between.
    EXPECT_EQ(help.substr(head.size() + options_block.size(), 3), "\n\nT");
}

// The prose is checked by key phrases, not pinned as a whole, so it can be reworded as long as
// these phrases stay.
TEST(CommandLineHelp, ProseCarriesItsPhrasesAndEndsWithOneLineFeed) {
    const std::string help = help_text("p");
    // The first run of three line feeds is the end of the options block plus the gap after it;
    // adding 3 skips that run. The head contains only two in a row, so it cannot match earlier.
    const std::string prose = help.substr(help.find("\n\n\n") + 3);
    const char* phrases[] = {
        "The FILTER string is tested against the name of all tests, and only those",
        "By default, all tests are run in parallel.",
        "By default, the tests are run in alphabetical order.",
        "shuffle seed",
        "All tests have their standard output and standard error captured by default.",
        "\n\nTest Attributes:\n",
        "RYN_TEST(name) { ... }",
        "RYN_BENCH(name) { bencher.iter(routine); }",
        "RYN_TEST(name, should_fail)",
        "should_fail(\"text\")",
        "RYN_TEST(name, ignore)",
        "ignore(\"reason\")",
    };
    for (const char* phrase : phrases) {
        EXPECT_NE(prose.find(phrase), std::string::npos) << phrase;
    }
    // Confirms that the cut above landed on the beginning of the prose.
    EXPECT_TRUE(prose.starts_with("The FILTER string"));
    EXPECT_TRUE(help.ends_with(".\n"));
    // Together with the check before it, this allows one line feed at the end and no empty line.
    EXPECT_FALSE(help.ends_with("\n\n"));
    // Paragraphs are separated by exactly one empty line.
    EXPECT_EQ(prose.find("\n\n\n"), std::string::npos);
    // The hidden option stays hidden.
    EXPECT_EQ(help.find("--nocapture"), std::string::npos);
}

// These rows carry their own program name, which the usage line must repeat unchanged, path and
// all, even when it is empty. The long row has a bad color, a bad -Z value, a locked flag and a
// zero thread count; none of them is a scanning error, so the help still wins.
TEST(CommandLineHelp, ShownForEveryHelpSpellingWithTheProgramNameAsInvoked) {
    const std::vector<std::vector<std::string>> cases = {
        {"/opt/bin/other-name", "-h"},
        {"./x", "--help"},
        {"./x", "--h"},
        // The help wins over everything after the scan.
        {"./x", "--help", "--color=bogus", "-Z", "foo", "--shuffle", "--test-threads", "0"},
        {"", "decodes", "-h", "--list"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Called without with_program, because the first item of each row is the program name
        // under test.
        Outcome outcome = parse(args);
        EXPECT_TRUE(std::holds_alternative<HelpShown>(outcome.result));
        // The help goes to standard output and equals what help_text returns for the same name, so
        // nothing is added around it.
        EXPECT_EQ(outcome.out, help_text(args.front()));
        EXPECT_TRUE(outcome.out.starts_with("Usage: " + args.front() + " [OPTIONS] [FILTERS...]\n\nOptions:\n"));
        EXPECT_EQ(outcome.err, "");
    }
}

// Help that nobody could read must not be reported as HelpShown. The result is an error string,
// made of a fixed prefix and the description of the sink's error.
TEST(CommandLineHelp, HelpThatCannotBeWrittenIsAnError) {
    std::string err;
    FailingSink out_sink;
    // The error stream works here, so the failure can come only from writing the help.
    StringSink err_sink(err);
    auto result = parse_run_options({"prog", "-h"}, lookup_in({}), out_sink, err_sink);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "io error when writing the help: " + describe(IoError{EPIPE}));
}

// Not even a program name is given, so the parser must cope with having no first argument to set
// aside. The result equals the defaults.
TEST(CommandLine, EmptyArgumentListRunsWithDefaults) {
    Outcome outcome = parse({});
    ASSERT_TRUE(std::holds_alternative<RunOptions>(outcome.result));
    EXPECT_EQ(render(std::get<RunOptions>(outcome.result)), render(RunOptions{}));
}

// --- listing ----------------------------------------------------------------

void plain_body() {}
// An empty routine is enough, since the listing tests compare names, kinds and counts and not what
// a body does.
void bench_body(Bencher& bencher) {
    bencher.iter([] {});
}

// Sorted by name, as every test list must be.
const TestCase mixed_tests[] = {
    {TestDescriptor{.name = "m::bench", .pad_name = true}, &bench_body},
    {TestDescriptor{.name = "m::ignored", .ignored = true, .ignore_message = "slow"}, &plain_body},
    {TestDescriptor{.name = "m::plain"}, &plain_body},
};

// Creates a fresh directory for the log file test, or returns an empty string on failure, which
// the caller has to check. Removing the directory is up to the caller too.
std::string temp_dir() {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/cli_list_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    // On success the pointer refers to the local array; returning a std::string copies the name
    // before the array goes away.
    return dir ? dir : "";
}

using test_files::read_file;

// One row of the listing table. The options are changed from their defaults by a function, as in
// the command-line tables.
struct ListCase {
    const char* what;
    std::function<void(RunOptions&)> options;
    bool mixed;  // the mixed list instead of the driver's
    // The complete output, including the empty line before the counts.
    std::string expected;
};

// Pins the text forms of a listing. Pretty prints one line per entry, an empty line and the
// counts; terse stops after the entries. With nothing selected the empty line goes too. The mixed
// list has one benchmark, one ignored and one plain test, which gives "2 tests, 1 benchmark" and
// shows the singular form.
TEST(CommandLineList, ListsInTheChosenForm) {
    const std::string three =
        "tests::decodes_every_ryn21_exception_type: test\n"
        "tests::detects_reused_host_transfer_storage: test\n"
        "tests::framing_marks_final_packet: test\n";
    const std::vector<ListCase> cases = {
        {"pretty", [](RunOptions&) {}, false, three + "\n3 tests, 0 benchmarks\n"},
        {"terse", [](RunOptions& o) { o.format = ReportFormat::Terse; }, false, three},
        {"junit lists like pretty", [](RunOptions& o) { o.format = ReportFormat::Junit; }, false,
         three + "\n3 tests, 0 benchmarks\n"},
        {"one selected", [](RunOptions& o) { o.name_filters = {"decodes"}; }, false,
         "tests::decodes_every_ryn21_exception_type: test\n\n1 test, 0 benchmarks\n"},
        {"nothing selected", [](RunOptions& o) { o.ignored_policy = IgnoredPolicy::Only; }, false,
         "0 tests, 0 benchmarks\n"},
        {"benchmarks and ignored tests", [](RunOptions&) {}, true,
         "m::bench: benchmark\nm::ignored: test\nm::plain: test\n\n2 tests, 1 benchmark\n"},
        // --bench and --test change nothing in a listing.
        {"bench without test",
         [](RunOptions& o) {
             // Set by hand to what --bench alone yields in the parser, so this is the combination
             // a real command line would produce.
             o.run_benchmarks = true;
             o.run_plain_tests = false;
         },
         true, "m::bench: benchmark\nm::ignored: test\nm::plain: test\n\n2 tests, 1 benchmark\n"},
        {"only ignored", [](RunOptions& o) { o.ignored_policy = IgnoredPolicy::Only; }, true,
         "m::ignored: test\n\n1 test, 0 benchmarks\n"},
        {"color never reaches a listing", [](RunOptions& o) { o.color = ColorChoice::Always; }, true,
         "m::bench: benchmark\nm::ignored: test\nm::plain: test\n\n2 tests, 1 benchmark\n"},
    };
    for (const ListCase& row : cases) {
        SCOPED_TRACE(row.what);
        RunOptions options;
        row.options(options);
        std::string out;
        // The array is turned into a span explicitly so that both arms of the conditional can have
        // one type.
        std::span<const TestCase> tests = row.mixed ? std::span<const TestCase>(mixed_tests) : driver::self_tests();
        // The output object owns its sink and is gone after this statement, while the text stays
        // in the local string for the comparison.
        auto listed = print_test_list(options, tests, ReportOutput(std::make_unique<StringSink>(out), std::nullopt));
        // Prints the error's description when the listing fails, as the empty or partial text
        // alone would not explain it.
        ASSERT_TRUE(listed.has_value()) << describe(listed.error());
        EXPECT_EQ(out, row.expected);
    }
}

// The ignored policy changes only the ignored count. By default m::ignored is still marked and
// counts as 1; with Include the mark is lifted and the count drops to 0. The total stays at 3 both
// times, from 2 tests and 1 benchmark.
TEST(CommandLineList, JsonCountsIgnoredAsSelectionLeavesThem) {
    struct Row {
        IgnoredPolicy policy;
        // The closing line of the document, with its line feed.
        std::string completed;
    };
    const Row rows[] = {
        {IgnoredPolicy::Default,
         "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 2, \"benchmarks\": 1, \"total\": 3, "
         "\"ignored\": 1 }\n"},
        {IgnoredPolicy::Include,
         "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 2, \"benchmarks\": 1, \"total\": 3, "
         "\"ignored\": 0 }\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.policy));
        RunOptions options;
        options.format = ReportFormat::Json;
        options.ignored_policy = row.policy;
        std::string out;
        auto listed = print_test_list(options, mixed_tests,
                                      ReportOutput(std::make_unique<StringSink>(out), std::nullopt));
        ASSERT_TRUE(listed.has_value());
        // Only the opening and closing lines are pinned here; what stands between them is not
        // compared.
        EXPECT_TRUE(out.starts_with("{ \"type\": \"suite\", \"event\": \"discovery\" }\n")) << out;
        EXPECT_TRUE(out.ends_with(row.completed)) << out;
    }
}

// The log file gets its own form, with the kind before the name, whatever format the output has.
// Both are checked from the same call.
TEST(CommandLineList, WritesTheLogFile) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/list.log";
    {
        // Old content shows that the file is replaced and not appended to. The inner block closes
        // the stream, so the text is on disk before the listing opens the file.
        std::ofstream stale(path);
        stale << "stale content that must go away\n";
    }
    RunOptions options;
    options.log_file = path;
    options.format = ReportFormat::Terse;
    std::string out;
    auto listed = print_test_list(options, mixed_tests, ReportOutput(std::make_unique<StringSink>(out), std::nullopt));
    ASSERT_TRUE(listed.has_value());
    // The ignored test is in the log as well, and there is no count line.
    EXPECT_EQ(read_file(path), "benchmark m::bench\ntest m::ignored\ntest m::plain\n");
    // The log comes in addition to the normal output, which keeps its terse form.
    EXPECT_EQ(out, "m::bench: benchmark\nm::ignored: test\nm::plain: test\n");
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

// The parent directory does not exist, so creating the file fails with ENOENT. The empty output
// shows that the log file is opened before the first line is written, so a caller never gets half
// a listing for this reason.
TEST(CommandLineList, LogFileThatCannotBeCreatedStopsBeforeAnythingIsWritten) {
    RunOptions options;
    options.log_file = "/nonexistent-dir-of-cli-test/list.log";
    std::string out;
    auto listed = print_test_list(options, driver::self_tests(),
                                  ReportOutput(std::make_unique<StringSink>(out), std::nullopt));
    ASSERT_FALSE(listed.has_value());
    // The system's error code must reach the caller unchanged.
    EXPECT_EQ(listed.error(), IoError{ENOENT});
    EXPECT_EQ(out, "");
}

// A failed write to the output is returned to the caller instead of being dropped, with the sink's
// own code.
TEST(CommandLineList, OutputErrorEndsTheListing) {
    RunOptions options;
    auto listed = print_test_list(options, driver::self_tests(),
                                  ReportOutput(std::make_unique<FailingSink>(), std::nullopt));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), IoError{EPIPE});
}

TEST(CommandLineList, NeverConsultsTheThreadCountSetting) {
    // A malformed thread-count setting stops a run, but must not touch a listing.
    ScopedEnv threads("RYN_TEST_THREADS", "abc");
    // The listing call takes no settings lookup, so the variable has to be put into the process
    // environment to be within reach at all.
    RunOptions options;
    std::string out;
    auto listed = print_test_list(options, driver::self_tests(),
                                  ReportOutput(std::make_unique<StringSink>(out), std::nullopt));
    ASSERT_TRUE(listed.has_value());
    // The usual counts at the end show that the listing ran to completion.
    EXPECT_TRUE(out.ends_with("\n3 tests, 0 benchmarks\n"));
}

// --- arguments ----------------------------------------------------------------

TEST(CommandLineArguments, SplitsTheKernelsArgumentBytes) {
    struct Row {
        // Holds NUL bytes, so the rows pass an explicit length. Building the string from the
        // literal alone would stop at the first NUL.
        std::string bytes;
        std::vector<std::string> args;
    };
    // A NUL ends an argument and does not separate two: "prog" with its NUL is one argument with
    // no empty one after it, and no bytes at all give no arguments. In the row with two NULs in a
    // row, the second one ends an empty argument between prog and x.
    const Row rows[] = {
        {std::string(), {}},
        {std::string("prog\0", 5), {"prog"}},
        {std::string("prog\0-h\0", 8), {"prog", "-h"}},
        // Empty arguments survive.
        {std::string("\0", 1), {""}},
        {std::string("prog\0\0x\0", 8), {"prog", "", "x"}},
        // A missing final NUL is tolerated.
        {std::string("prog\0-q", 7), {"prog", "-q"}},
    };
    for (const Row& row : rows) {
        // PrintToString escapes the NUL bytes, so a failing row can be read in the log.
        SCOPED_TRACE(::testing::PrintToString(row.bytes));
        EXPECT_EQ(split_command_line(row.bytes), row.args);
    }
}

}  // namespace
}  // namespace ryn::runner
