// The runner's option declarations, the help text, and the translation of a
// scanned command line plus the environment into `RunOptions`.
#include "runner/cli/options.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "runner/cli/option_parser.hpp"
#include "runner/failure/failure.hpp"
#include "runner/text/decimal.hpp"

namespace ryn::runner {

namespace {

// How pre-release builds are named in gate messages and in the -Z help.
constexpr std::string_view preview_phrase = "preview channel";

// Thread counts are read as machine words; the number rule reads 64 bits.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));

// The option names, as declared and as looked up in a scanned command line.
namespace option {
// A lookup of an undeclared name aborts the program, so declarations and lookups share these
// constants: a misspelled constant fails to compile, where a misspelled string would only fail at
// run time. The names carry no dashes because the scanner strips them before it compares.
constexpr const char* include_ignored = "include-ignored";
constexpr const char* ignored = "ignored";
constexpr const char* force_run_in_process = "force-run-in-process";
constexpr const char* exclude_should_panic = "exclude-should-panic";
constexpr const char* test = "test";
constexpr const char* bench = "bench";
constexpr const char* list = "list";
constexpr const char* fail_fast = "fail-fast";
constexpr const char* help = "help";
// One byte makes this a short name to the parser. "-h", "--h" and "--help" all record on the same
// declaration, so a lookup of the long name alone sees each of them.
constexpr const char* help_short = "h";
constexpr const char* logfile = "logfile";
constexpr const char* no_capture = "no-capture";
constexpr const char* test_threads = "test-threads";
constexpr const char* skip = "skip";
constexpr const char* exact = "exact";
constexpr const char* quiet = "quiet";
constexpr const char* quiet_short = "q";
constexpr const char* color = "color";
constexpr const char* format = "format";
constexpr const char* show_output = "show-output";
// -Z has no long name; its one accepted value unlocks the gated options.
constexpr const char* unstable = "Z";
// Serves twice: as the hint shown after -Z in the help and as the exact text that read_unlocked
// compares with, so the help shows the value that is accepted.
constexpr const char* unstable_options_value = "unstable-options";
constexpr const char* report_time = "report-time";
constexpr const char* ensure_time = "ensure-time";
constexpr const char* shuffle = "shuffle";
constexpr const char* shuffle_seed = "shuffle-seed";
// Hidden: the old spelling of --no-capture.
constexpr const char* nocapture = "nocapture";
}  // namespace option

// The declarations, in help order. The hidden --nocapture is declared only
// for parsing so that old scripts keep working without advertising it.
OptionSet declare_options(bool with_hidden) {
    using K = OptionKind;
    // The order of the calls below matters beyond the help: repeated options are reported in
    // declaration order, so "--list --list --test --test" complains about "test", which is
    // declared first.
    OptionSet set;
    // The fields are short name, long name, hint, description and kind. The first four are all
    // strings, so swapped arguments still compile; an empty first field means the option has no
    // short name.
    set.add_option({"", option::include_ignored, "", "Run ignored and not ignored tests", K::Flag});
    set.add_option({"", option::ignored, "", "Run only ignored tests", K::Flag});
    // With its indent this name takes 31 bytes (4 + 4 + 22 + 1), past the 24 of the names column,
    // so its description starts on the next line.
    set.add_option({"", option::force_run_in_process, "", "Forces tests in-process when builds abort on failure",
                    K::Flag});
    set.add_option({"", option::exclude_should_panic, "", "Exclude tests that are expected to fail", K::Flag});
    set.add_option({"", option::test, "", "Run tests and not benchmarks", K::Flag});
    set.add_option({"", option::bench, "", "Run benchmarks instead of tests", K::Flag});
    set.add_option({"", option::list, "", "List all tests and benchmarks", K::Flag});
    set.add_option({"", option::fail_fast, "", "Don't start new tests after the first failure", K::Flag});
    // One declared short name is enough to shift every row without one by four spaces. This row's
    // names take 15 bytes, "    -h, --help ", and are padded to 24.
    set.add_option({option::help_short, option::help, "", "Display this message", K::Flag});
    set.add_option({"", option::logfile, "PATH", "Write logs to the specified file (deprecated)", K::Value});
    set.add_option({"", option::no_capture, "", "don't capture stdout/stderr of each task, allow printing directly",
                    K::Flag});
    set.add_option({"", option::test_threads, "n_threads", "Number of threads used for running tests in parallel",
                    K::Value});
    // Multi is what allows repetition: as a Value, a second --skip would fail the scan as a
    // repeated option.
    set.add_option({"", option::skip, "FILTER",
                    "Skip tests whose names contain FILTER (this flag can be used multiple times)", K::Multi});
    set.add_option({"", option::exact, "", "Filters match whole names exactly, not as substrings", K::Flag});
    set.add_option({option::quiet_short, option::quiet, "",
                    "Display one character per test instead of one line. Alias to --format=terse", K::Flag});
    // Each line break here starts a new row of the help, but the spaces that align the equals
    // signs collapse to one, so "auto   = colorize" prints as "auto = colorize".
    set.add_option({"", option::color, "auto|always|never",
                    "Configure coloring of output:\n"
                    "auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
                    "always = always colorize output;\n"
                    "never  = never colorize output;",
                    K::Value});
    set.add_option({"", option::format, "pretty|terse|json|junit",
                    "Configure formatting of output:\n"
                    "pretty = Print verbose output;\n"
                    "terse  = Display one character per test;\n"
                    "json   = Output a json document;\n"
                    "junit  = Output a JUnit document",
                    K::Value});
    set.add_option({"", option::show_output, "", "Show captured stdout of successful tests", K::Flag});
    // With no long name, a repeated -Z is reported under its short name, as "Option 'Z' given more
    // than once".
    set.add_option({option::unstable, "", option::unstable_options_value,
                    "Enable flags only available on the preview channel:\n"
                    "unstable-options = Allow use of experimental features",
                    K::Value});
    // The empty lines separate paragraphs only in this source: a line without words adds no row to
    // the help. Adjacent literals without a line break between them form one line, which is filled
    // as a whole.
    set.add_option({"", option::report_time, "",
                    "Show execution time of each test.\n"
                    "\n"
                    "The thresholds for colored output are configured through the environment variables "
                    "`RYN_TEST_TIME_UNIT`, `RYN_TEST_TIME_INTEGRATION` and `RYN_TEST_TIME_DOCTEST`.\n"
                    "\n"
                    "Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
                    "Durations must be specified in milliseconds, e.g. `500,2000` means that the warn time\n"
                    "is 0.5 seconds, and the critical time is 2 seconds.\n"
                    "\n"
                    "Not available for --format=terse",
                    K::Flag});
    set.add_option({"", option::ensure_time, "",
                    "Treat excess of the test execution time limit as error.\n"
                    "\n"
                    "Threshold values for this option can be configured via "
                    "`RYN_TEST_TIME_UNIT`, `RYN_TEST_TIME_INTEGRATION` and `RYN_TEST_TIME_DOCTEST` "
                    "environment variables.\n"
                    "\n"
                    "Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
                    "\n"
                    "`CRITICAL_TIME` here means the limit that should not be exceeded by test.",
                    K::Flag});
    set.add_option({"", option::shuffle, "", "Run tests in random order", K::Flag});
    set.add_option({"", option::shuffle_seed, "SEED",
                    "Run tests in random order; seed the random number generator with SEED", K::Value});
    // read_no_capture looks this name up unconditionally, so the set used for parsing must declare
    // it; without the declaration every run that gets that far would abort.
    if (with_hidden) set.add_option({"", option::nocapture, "", "Deprecated, use `--no-capture`", K::Flag});
    return set;
}

// Everything after the options block. Paragraphs are separated by one empty
// line; the attribute entries show how this project's sources mark a test.
constexpr std::string_view help_prose =
    "The FILTER string is tested against the name of all tests, and only those\n"
    "tests whose names contain the filter are run. Several FILTER strings may be\n"
    "given; a test runs when any of them matches its name. With --exact a filter\n"
    "must equal the whole name, module path included.\n"
    "\n"
    "By default, all tests are run in parallel. Pass --test-threads with a\n"
    "number to change how many run at once; --test-threads 1 runs them one after\n"
    "another.\n"
    "\n"
    "By default, the tests are run in alphabetical order. --shuffle runs them in\n"
    "a random order and announces the shuffle seed it drew; passing that shuffle\n"
    "seed to --shuffle-seed repeats the same order. Neither option changes\n"
    "whether the tests run in parallel. Both need -Z unstable-options.\n"
    "\n"
    "All tests have their standard output and standard error captured by default.\n"
    "Pass --no-capture (or set RYN_TEST_NOCAPTURE to anything but 0) to let them\n"
    "print directly. Logging that bypasses the standard streams is not captured.\n"
    "\n"
    "Test Attributes:\n"
    "\n"
    "    RYN_TEST(name) { ... }\n"
    "        A test: a body taking no arguments, named by the namespaces around\n"
    "        it and its own name (\"tests::name\").\n"
    "    RYN_BENCH(name) { bencher.iter(routine); }\n"
    "        A benchmark: a body taking the measuring handle. It is measured\n"
    "        with --bench and otherwise runs once as an ordinary test.\n"
    "    RYN_TEST(name, should_fail) or RYN_TEST(name, should_fail(\"text\"))\n"
    "        Expected to fail: still a test, but it passes only if its body raises\n"
    "        a failure; with a text, the failure message must contain it.\n"
    "    RYN_TEST(name, ignore) or RYN_TEST(name, ignore(\"reason\"))\n"
    "        Ignored: skipped in normal runs; --ignored or --include-ignored run it.\n"
    "    RYN_TEST(name, serial)\n"
    "        Serial: runs alone; no other test runs while it does.";

// Shared by locked_flag_error and read_shuffle so that gated flags are refused in the same words.
// --shuffle-seed and the gated formats build their own text, because they say "option" and
// "format" where this says "flag".
std::string gated_flag_error(std::string_view name) {
    return "The \"" + std::string(name) + "\" flag is only accepted on the " + std::string(preview_phrase) +
           " with -Z unstable-options";
}

// A number of the command line or of a setting, with the error text that
// command-line errors show.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text) {
    // The error comes back as text and is not raised, because the callers treat it differently:
    // option readers wrap it in a message naming the option, while setting readers drop it and
    // raise a setting error.
    auto number = parse_decimal(text);
    if (!number) return std::unexpected(std::string(decimal_error_text(number.error())));
    return *number;
}

// An absent setting is off, and so is exactly "0". Other values count as on, including "false" and
// "00".
bool setting_enabled(const SettingLookup& settings, std::string_view name) {
    std::optional<std::string> value = text_setting(settings, name);
    return value && *value != "0";
}

// What a step of reading the options gives: its value, or the error text of
// the command line.
template <class T>
using Step = std::expected<T, std::string>;

// The result converts to a Step of whatever value type the calling function returns, so one helper
// serves all the readers below.
std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

// Whether -Z unlocks the gated options: only with its one value, and only
// where the unstable setting is present.
Step<bool> read_unlocked(const ParsedArgs& parsed, const SettingLookup& settings) {
    // The first value is the only one, since the scanner rejects a repeated -Z. Leaving -Z out is
    // no error; it just keeps the gate locked.
    std::optional<std::string> z = parsed.first_value(option::unstable);
    if (!z) return false;
    // Only the presence of the setting counts, not its value. The test comes before the one on the
    // value, so "-Z bogus" without the setting reports the channel and not the unknown value.
    if (!text_setting(settings, unstable_setting)) {
        return error("the option `Z` is only accepted on the " + std::string(preview_phrase));
    }
    if (*z != option::unstable_options_value) return error("Unrecognized option to `Z`");
    return true;
}

// The first gated flag given while the gate is locked, in declaration order.
std::optional<std::string> locked_flag_error(const ParsedArgs& parsed) {
    // --shuffle, --shuffle-seed and the json and junit formats are gated too, but their own
    // readers check them. They are therefore reported after any flag in this list, and a flag
    // added here needs no check elsewhere.
    for (std::string_view gated : {option::force_run_in_process, option::exclude_should_panic, option::fail_fast,
                                   option::report_time, option::ensure_time}) {
        if (parsed.is_present(gated)) return gated_flag_error(gated);
    }
    return std::nullopt;
}

// --report-time and --ensure-time, with the limits of the time-limit
// settings; a malformed setting raises its failure here.
std::optional<TimeOptions> read_time_options(const ParsedArgs& parsed, const SettingLookup& settings) {
    // Without either option the limit settings are not read at all, so a malformed limit cannot
    // stop a run that asked for no timing.
    if (!parsed.is_present(option::report_time) && !parsed.is_present(option::ensure_time)) return std::nullopt;
    TimeOptions time;
    // Either option yields time options, but only --ensure-time makes the limits binding; with
    // --report-time alone this stays false, although the limits are still read.
    time.enforce_limits = parsed.is_present(option::ensure_time);
    time.unit_limits = read_time_limits(settings, unit_time_setting, default_unit_limits);
    time.integration_limits = read_time_limits(settings, integration_time_setting, default_integration_limits);
    time.doctest_limits = read_time_limits(settings, doctest_time_setting, default_doctest_limits);
    return time;
}

// --shuffle, or the shuffle setting when the option is not given; both only
// while unlocked.
Step<bool> read_shuffle(const ParsedArgs& parsed, const SettingLookup& settings, bool unlocked) {
    // While locked, the option is an error but the setting is passed over silently, so an
    // environment that asks for shuffling does not break a run without -Z.
    if (!unlocked) {
        if (parsed.is_present(option::shuffle)) return error(gated_flag_error(option::shuffle));
        return false;
    }
    // The two sources are joined by "or", so a setting of "0" does not cancel a --shuffle on the
    // command line.
    return parsed.is_present(option::shuffle) || setting_enabled(settings, shuffle_setting);
}

// --shuffle-seed, or the shuffle-seed setting when the option is not given;
// both only while unlocked. A malformed setting raises its failure.
Step<std::optional<std::uint64_t>> read_shuffle_seed(const ParsedArgs& parsed, const SettingLookup& settings,
                                                     bool unlocked) {
    // A seed on the command line ends the function before the setting is read, so a malformed
    // setting goes unnoticed when the option is given.
    if (std::optional<std::string> seed = parsed.first_value(option::shuffle_seed)) {
        if (!unlocked) {
            return error("The \"" + std::string(option::shuffle_seed) + "\" option is only accepted on the " +
                         std::string(preview_phrase) + " with -Z unstable-options");
        }
        auto number = parse_number(*seed);
        if (!number) return error("argument for --shuffle-seed must be a number (error: " + number.error() + ")");
        return *number;
    }
    // The lock is tested again for the setting, which is ignored while locked, whereas the option
    // above is refused.
    if (!unlocked) return std::nullopt;
    std::optional<std::string> value = text_setting(settings, shuffle_seed_setting);
    if (!value) return std::nullopt;
    auto number = parse_number(*value);
    // This call must not return, because the next line dereferences the number.
    if (!number) raise_setting_error(shuffle_seed_setting, *value, "be a number");
    return *number;
}

Step<IgnoredPolicy> read_ignored_policy(const ParsedArgs& parsed) {
    const bool include_ignored = parsed.is_present(option::include_ignored);
    const bool only_ignored = parsed.is_present(option::ignored);
    // Past this check at most one of the two is true, so the order of the tests in the return
    // below does not matter.
    if (include_ignored && only_ignored) {
        return error("the options --include-ignored and --ignored are mutually exclusive");
    }
    return include_ignored ? IgnoredPolicy::Include : only_ignored ? IgnoredPolicy::Only : IgnoredPolicy::Default;
}

bool read_no_capture(const ParsedArgs& parsed, const SettingLookup& settings) {
    // Both spellings have the same effect, and giving both is accepted because they are separate
    // declarations. Either one settles the answer before the setting is consulted, and no option
    // turns capturing back on once the setting has disabled it.
    if (parsed.is_present(option::nocapture) || parsed.is_present(option::no_capture)) return true;
    return setting_enabled(settings, no_capture_setting);
}

Step<std::optional<std::size_t>> read_thread_count(const ParsedArgs& parsed) {
    std::optional<std::string> threads = parsed.first_value(option::test_threads);
    // An absent option leaves the count unset instead of choosing a default here, so
    // print_test_list can put 1 in its own copy of the options.
    if (!threads) return std::nullopt;
    auto number = parse_number(*threads);
    if (!number) return error("argument for --test-threads must be a number > 0 (error: " + number.error() + ")");
    // Zero is a well-formed number, so it needs its own test and its own message.
    if (*number == 0) return error("argument for --test-threads must not be 0");
    // The cast loses nothing: the static_assert at the top guarantees that both types have the
    // same size.
    return static_cast<std::size_t>(*number);
}

Step<ColorChoice> read_color(const ParsedArgs& parsed) {
    std::optional<std::string> color = parsed.first_value(option::color);
    // Leaving the option out and writing "auto" mean the same. The comparisons are exact, so
    // "Always" is an error.
    if (!color || *color == "auto") return ColorChoice::Auto;
    if (*color == "always") return ColorChoice::Always;
    if (*color == "never") return ColorChoice::Never;
    return error("argument for --color must be auto, always, or never (was " + *color + ")");
}

Step<ReportFormat> read_format(const ParsedArgs& parsed, bool unlocked) {
    std::optional<std::string> format = parsed.first_value(option::format);
    // --quiet counts only when --format is absent: "--quiet --format=pretty" gives the pretty
    // form, without a complaint about the conflict.
    if (!format) return parsed.is_present(option::quiet) ? ReportFormat::Terse : ReportFormat::Pretty;
    if (*format == "pretty") return ReportFormat::Pretty;
    if (*format == "terse") return ReportFormat::Terse;
    if (*format == "json" || *format == "junit") {
        // Known but gated names get the gate message, while an unknown name falls through to the
        // list of accepted values whether or not the gate is locked.
        if (!unlocked) {
            return error("The \"" + *format + "\" format is only accepted on the " + std::string(preview_phrase) +
                         " with -Z unstable-options");
        }
        return *format == "json" ? ReportFormat::Json : ReportFormat::Junit;
    }
    return error("argument for --format must be pretty, terse, json or junit (was " + *format + ")");
}

// The settings that build systems which distribute tests hand to a test
// program. Read last, so that every command-line error is reported before a
// malformed shard setting stops the program.
void read_test_protocol(const SettingLookup& settings, RunOptions& options) {
    // Filters on the command line replace the filter of the setting instead of adding to it. This
    // relies on name_filters having been filled from the free arguments beforehand.
    if (options.name_filters.empty()) {
        if (std::optional<std::string> filter = text_setting(settings, test_filter_setting))
            options.name_filters.push_back(std::move(*filter));
    }
    // Stricter than setting_enabled: only the exact text "1" counts, and an absent setting
    // compares unequal. It bypasses the -Z gate that the --fail-fast option needs, and it can only
    // switch the behavior on.
    if (text_setting(settings, fail_fast_setting) == "1") options.fail_fast = true;
    options.shard = parse_shard(text_setting(settings, total_shards_setting),
                                text_setting(settings, shard_index_setting));
    options.xml_output_file = text_setting(settings, xml_output_file_setting);
    options.shard_status_file = text_setting(settings, shard_status_file_setting);
}

// Everything after the help: the options in the order their errors are
// looked for, the first error found being the one returned.
Step<RunOptions> read_run_options(const ParsedArgs& parsed, const SettingLookup& settings) {
    RunOptions options;

    // Comes first because the flag check just below and the readers of the shuffle options and the
    // format all depend on the answer.
    Step<bool> unlocked = read_unlocked(parsed, settings);
    if (!unlocked) return std::unexpected(unlocked.error());
    if (!*unlocked) {
        // Must precede the assignments below, which copy the gated flags without looking at the
        // lock.
        if (std::optional<std::string> locked = locked_flag_error(parsed)) return error(std::move(*locked));
    }
    options.force_in_process = parsed.is_present(option::force_run_in_process);
    options.exclude_expected_failures = parsed.is_present(option::exclude_should_panic);
    options.fail_fast = parsed.is_present(option::fail_fast);
    options.time_options = read_time_options(parsed, settings);

    Step<bool> shuffle = read_shuffle(parsed, settings, *unlocked);
    if (!shuffle) return std::unexpected(shuffle.error());
    options.shuffle = *shuffle;
    // The seed is kept apart from the switch: --shuffle-seed alone fills shuffle_seed and leaves
    // shuffle false.
    Step<std::optional<std::uint64_t>> seed = read_shuffle_seed(parsed, settings, *unlocked);
    if (!seed) return std::unexpected(seed.error());
    options.shuffle_seed = *seed;

    options.exact_match = parsed.is_present(option::exact);
    options.list_only = parsed.is_present(option::list);
    options.skip_filters = parsed.all_values(option::skip);
    options.run_benchmarks = parsed.is_present(option::bench);
    // --bench alone turns the plain tests off, and adding --test brings them back: neither flag or
    // only --test gives plain tests, only --bench gives benchmarks, and both give both.
    options.run_plain_tests = !(parsed.is_present(option::bench) && !parsed.is_present(option::test));
    options.log_file = parsed.first_value(option::logfile);

    Step<IgnoredPolicy> ignored = read_ignored_policy(parsed);
    if (!ignored) return std::unexpected(ignored.error());
    options.ignored_policy = *ignored;
    // Every free argument is a name filter, including those after "--", so "-- --list" filters on
    // the text "--list" and lists nothing.
    options.name_filters = parsed.free_arguments();
    options.no_capture = read_no_capture(parsed, settings);

    Step<std::optional<std::size_t>> threads = read_thread_count(parsed);
    if (!threads) return std::unexpected(threads.error());
    options.thread_count = *threads;
    Step<ColorChoice> color = read_color(parsed);
    if (!color) return std::unexpected(color.error());
    options.color = *color;
    Step<ReportFormat> format = read_format(parsed, *unlocked);
    if (!format) return std::unexpected(format.error());
    options.format = *format;
    options.show_output = parsed.is_present(option::show_output);

    read_test_protocol(settings, options);
    return options;
}

}  // namespace

std::optional<TestShard> parse_shard(const std::optional<std::string>& total, const std::optional<std::string>& index) {
    // With neither setting present there is no split, which is a normal outcome and not an error.
    if (!total && !index) return std::nullopt;
    // Half a split is a mistake in the job's set-up; running every test (or
    // guessing shard 0) would hide it until the totals looked odd.
    if (!total) raise_setting_error(shard_index_setting, *index, "come with " + std::string(total_shards_setting));
    auto count = parse_number(*total);
    // A zero total is refused here, before the index is looked at; with it, no index could pass
    // the range check below. The total is also judged before the missing index, so a total of "0"
    // on its own is reported as not positive.
    if (!count || *count == 0) raise_setting_error(total_shards_setting, *total, "be a positive integer");
    if (!index) raise_setting_error(total_shards_setting, *total, "come with " + std::string(shard_index_setting));
    auto position = parse_number(*index);
    if (!position) raise_setting_error(shard_index_setting, *index, "be a number");
    // Indexes count from zero: with a total of 3, the indexes 0, 1 and 2 are accepted and 3 is
    // refused.
    if (*position >= *count) {
        raise_setting_error(shard_index_setting, *index,
                            "be less than " + std::string(total_shards_setting) + " (`" + *total + "`)");
    }
    return TestShard{*position, *count};
}

std::string help_text(std::string_view program_name) {
    std::string brief = "Usage: " + std::string(program_name) + " [OPTIONS] [FILTERS...]";
    // Built without the hidden option, unlike the set used for scanning, so --nocapture is
    // accepted but not listed.
    std::string text = declare_options(false).render_usage(brief);
    // The options block already ends in a line break, so these two leave two empty lines before
    // the prose.
    text += "\n\n";
    text += help_prose;
    text += '\n';
    return text;
}

std::variant<RunOptions, HelpShown, std::string> parse_run_options(const std::vector<std::string>& args,
                                                                   const SettingLookup& settings, OutputSink& out,
                                                                   OutputSink& err) {
    // The first argument is the program name and is used only in the usage line. An empty vector
    // gets "..." in its place.
    const std::string program_name = args.empty() ? std::string("...") : args.front();
    // The empty case is kept apart because taking a subspan from offset 1 of an empty span is
    // undefined. The span only views args, and the scanner copies what it keeps.
    const std::span<const std::string> rest = args.empty() ? std::span<const std::string>()
                                                           : std::span<const std::string>(args).subspan(1);

    // The option set is a temporary that is gone after this statement; the result stays valid
    // because it holds its own copy of the declared names.
    auto scanned = declare_options(true).parse_arguments(rest);
    // Scan errors are the one kind that beats the help: "--help --bogus" reports the unknown
    // option, since no parsed result exists to ask about --help.
    if (!scanned) return scanned.error().text();
    const ParsedArgs& parsed = *scanned;

    // The help wins over every later check, so "--help --color=bogus" helps.
    if (parsed.is_present(option::help)) {
        if (auto written = out.write(help_text(program_name)); !written) {
            // A help that never reached its reader is not a success.
            return "io error when writing the help: " + describe(written.error());
        }
        return HelpShown{};
    }

    Step<RunOptions> options = read_run_options(parsed, settings);
    if (!options) return std::move(options.error());
    // Reached only once every option and setting has been accepted, so a rejected command line
    // shows its error without this warning.
    if (options->log_file) {
        // Deliberately without a line break; a warning that cannot be written
        // must not stop the run.
        (void)err.write("warning: `--logfile` is deprecated");
    }
    return std::move(*options);
}

// Binds the general overload to the process: help goes to descriptor 1, warnings to descriptor 2,
// and settings come from process_setting. Errors are returned as text, not printed, so the caller
// has to show them.
std::variant<RunOptions, HelpShown, std::string> parse_run_options(const std::vector<std::string>& args) {
    FdSink out(1);
    FdSink err(2);
    return parse_run_options(args, process_setting, out, err);
}

}  // namespace ryn::runner
