// The runner's option declarations, the help text, and the translation of a
// scanned command line plus the environment into `RunOptions`.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "runner/cli/command_line.hpp"
#include "runner/capture/failure.hpp"
#include "runner/cli/option_parser.hpp"
#include "runner/text/decimal.hpp"

namespace ryn::runner {

namespace {

// How pre-release builds are named in gate messages and in the -Z help.
constexpr std::string_view preview_phrase = "preview channel";

// Thread counts are read as machine words; the number rule reads 64 bits.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));

// The declarations, in help order. The hidden --nocapture is declared only
// for parsing so that old scripts keep working without advertising it.
OptionSet declare_options(bool with_hidden) {
    using K = OptionKind;
    OptionSet set;
    set.add_option({"", "include-ignored", "", "Run ignored and not ignored tests", K::Flag});
    set.add_option({"", "ignored", "", "Run only ignored tests", K::Flag});
    set.add_option({"", "force-run-in-process", "", "Forces tests in-process when builds abort on failure", K::Flag});
    set.add_option({"", "exclude-should-panic", "", "Exclude tests that are expected to fail", K::Flag});
    set.add_option({"", "test", "", "Run tests and not benchmarks", K::Flag});
    set.add_option({"", "bench", "", "Run benchmarks instead of tests", K::Flag});
    set.add_option({"", "list", "", "List all tests and benchmarks", K::Flag});
    set.add_option({"", "fail-fast", "", "Don't start new tests after the first failure", K::Flag});
    set.add_option({"h", "help", "", "Display this message", K::Flag});
    set.add_option({"", "logfile", "PATH", "Write logs to the specified file (deprecated)", K::Value});
    set.add_option(
        {"", "no-capture", "", "don't capture stdout/stderr of each task, allow printing directly", K::Flag});
    set.add_option(
        {"", "test-threads", "n_threads", "Number of threads used for running tests in parallel", K::Value});
    set.add_option({"", "skip", "FILTER",
                    "Skip tests whose names contain FILTER (this flag can be used multiple times)", K::Multi});
    set.add_option({"", "exact", "", "Filters match whole names exactly, not as substrings", K::Flag});
    set.add_option({"q", "quiet", "",
                    "Display one character per test instead of one line. Alias to --format=terse", K::Flag});
    set.add_option({"", "color", "auto|always|never",
                    "Configure coloring of output:\n"
                    "auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
                    "always = always colorize output;\n"
                    "never  = never colorize output;",
                    K::Value});
    set.add_option({"", "format", "pretty|terse|json|junit",
                    "Configure formatting of output:\n"
                    "pretty = Print verbose output;\n"
                    "terse  = Display one character per test;\n"
                    "json   = Output a json document;\n"
                    "junit  = Output a JUnit document",
                    K::Value});
    set.add_option({"", "show-output", "", "Show captured stdout of successful tests", K::Flag});
    set.add_option({"Z", "", "unstable-options",
                    "Enable flags only available on the preview channel:\n"
                    "unstable-options = Allow use of experimental features",
                    K::Value});
    set.add_option({"", "report-time", "",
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
    set.add_option({"", "ensure-time", "",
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
    set.add_option({"", "shuffle", "", "Run tests in random order", K::Flag});
    set.add_option({"", "shuffle-seed", "SEED",
                    "Run tests in random order; seed the random number generator with SEED", K::Value});
    if (with_hidden) set.add_option({"", "nocapture", "", "Deprecated, use `--no-capture`", K::Flag});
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
    "        Ignored: skipped in normal runs; --ignored or --include-ignored run it.";

std::string gated_flag_error(std::string_view name) {
    return "The \"" + std::string(name) + "\" flag is only accepted on the " + std::string(preview_phrase) +
           " with -Z unstable-options";
}

// A number of the command line or of a setting, with the error text that
// command-line errors show.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text) {
    auto number = parse_decimal(text);
    if (!number) return std::unexpected(std::string(decimal_error_text(number.error())));
    return *number;
}

// A setting counts only when it holds valid UTF-8 text; anything else is
// treated as if it were not set at all.
std::optional<std::string> read_setting(const SettingLookup& settings, std::string_view name) {
    std::optional<std::string> value = settings(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool setting_enabled(const SettingLookup& settings, std::string_view name) {
    std::optional<std::string> value = read_setting(settings, name);
    return value && *value != "0";
}

}  // namespace

std::optional<TestShard> parse_shard(const std::optional<std::string>& total,
                                     const std::optional<std::string>& index) {
    if (!total && !index) return std::nullopt;
    // Half a split is a mistake in the job's set-up; running every test (or
    // guessing shard 0) would hide it until the totals looked odd.
    if (!total) raise_setting_error(shard_index_setting, *index, "come with " + std::string(total_shards_setting));
    auto count = parse_number(*total);
    if (!count || *count == 0) raise_setting_error(total_shards_setting, *total, "be a positive integer");
    if (!index) raise_setting_error(total_shards_setting, *total, "come with " + std::string(shard_index_setting));
    auto position = parse_number(*index);
    if (!position) raise_setting_error(shard_index_setting, *index, "be a number");
    if (*position >= *count) {
        raise_setting_error(shard_index_setting, *index, "be less than " + std::string(total_shards_setting) + " (`" + *total + "`)");
    }
    return TestShard{*position, *count};
}

std::optional<std::string> process_setting(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string help_text(std::string_view program_name) {
    std::string brief = "Usage: " + std::string(program_name) + " [OPTIONS] [FILTERS...]";
    std::string text = declare_options(false).render_usage(brief);
    text += "\n\n";
    text += help_prose;
    text += '\n';
    return text;
}

std::variant<RunOptions, HelpShown, std::string> parse_run_options(const std::vector<std::string>& args,
                                                                   const SettingLookup& settings,
                                                                   OutputSink& out, OutputSink& err) {
    const std::string program_name = args.empty() ? std::string("...") : args.front();
    const std::span<const std::string> rest =
        args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);

    auto scanned = declare_options(true).parse_arguments(rest);
    if (!scanned) return scanned.error().text();
    const ParsedArgs& parsed = *scanned;

    // The help wins over every later check, so "--help --color=bogus" helps.
    if (parsed.is_present("help")) {
        if (auto written = out.write(help_text(program_name)); !written) {
            // A help that never reached its reader is not a success.
            return "io error when writing the help: " + describe(written.error());
        }
        return HelpShown{};
    }

    RunOptions options;

    bool unlocked = false;
    if (std::optional<std::string> z = parsed.first_value("Z")) {
        if (!read_setting(settings, unstable_setting)) {
            return "the option `Z` is only accepted on the " + std::string(preview_phrase);
        }
        if (*z != "unstable-options") return std::string("Unrecognized option to `Z`");
        unlocked = true;
    }

    if (!unlocked) {
        for (std::string_view gated : {"force-run-in-process", "exclude-should-panic", "fail-fast", "report-time",
                                       "ensure-time"}) {
            if (parsed.is_present(gated)) return gated_flag_error(gated);
        }
    }
    options.force_in_process = parsed.is_present("force-run-in-process");
    options.exclude_expected_failures = parsed.is_present("exclude-should-panic");
    options.fail_fast = parsed.is_present("fail-fast");

    if (parsed.is_present("report-time") || parsed.is_present("ensure-time")) {
        TimeOptions time;
        time.enforce_limits = parsed.is_present("ensure-time");
        time.unit_limits = read_time_limits(unit_time_setting, default_unit_limits);
        time.integration_limits = read_time_limits(integration_time_setting, default_integration_limits);
        time.doctest_limits = read_time_limits(doctest_time_setting, default_doctest_limits);
        options.time_options = time;
    }

    if (!unlocked) {
        if (parsed.is_present("shuffle")) return gated_flag_error("shuffle");
    } else {
        options.shuffle = parsed.is_present("shuffle") || setting_enabled(settings, shuffle_setting);
    }

    if (std::optional<std::string> seed = parsed.first_value("shuffle-seed")) {
        if (!unlocked) {
            return "The \"shuffle-seed\" option is only accepted on the " + std::string(preview_phrase) +
                   " with -Z unstable-options";
        }
        auto number = parse_number(*seed);
        if (!number) return "argument for --shuffle-seed must be a number (error: " + number.error() + ")";
        options.shuffle_seed = *number;
    } else if (unlocked) {
        if (std::optional<std::string> value = read_setting(settings, shuffle_seed_setting)) {
            auto number = parse_number(*value);
            if (!number) {
                raise_setting_error(shuffle_seed_setting, *value, "be a number");
            }
            options.shuffle_seed = *number;
        }
    }

    options.exact_match = parsed.is_present("exact");
    options.list_only = parsed.is_present("list");
    options.skip_filters = parsed.all_values("skip");
    options.run_benchmarks = parsed.is_present("bench");
    options.run_plain_tests = !(parsed.is_present("bench") && !parsed.is_present("test"));

    options.log_file = parsed.first_value("logfile");

    bool include_ignored = parsed.is_present("include-ignored");
    bool only_ignored = parsed.is_present("ignored");
    if (include_ignored && only_ignored) {
        return std::string("the options --include-ignored and --ignored are mutually exclusive");
    }
    options.ignored_policy = include_ignored ? IgnoredPolicy::Include
                             : only_ignored  ? IgnoredPolicy::Only
                                             : IgnoredPolicy::Default;

    options.name_filters = parsed.free_arguments();

    if (parsed.is_present("nocapture") || parsed.is_present("no-capture")) {
        options.no_capture = true;
    } else {
        options.no_capture = setting_enabled(settings, no_capture_setting);
    }

    if (std::optional<std::string> threads = parsed.first_value("test-threads")) {
        auto number = parse_number(*threads);
        if (!number) return "argument for --test-threads must be a number > 0 (error: " + number.error() + ")";
        if (*number == 0) return std::string("argument for --test-threads must not be 0");
        options.thread_count = static_cast<std::size_t>(*number);
    }

    if (std::optional<std::string> color = parsed.first_value("color")) {
        if (*color == "auto") {
            options.color = ColorChoice::Auto;
        } else if (*color == "always") {
            options.color = ColorChoice::Always;
        } else if (*color == "never") {
            options.color = ColorChoice::Never;
        } else {
            return "argument for --color must be auto, always, or never (was " + *color + ")";
        }
    }

    if (std::optional<std::string> format = parsed.first_value("format")) {
        if (*format == "pretty") {
            options.format = ReportFormat::Pretty;
        } else if (*format == "terse") {
            options.format = ReportFormat::Terse;
        } else if (*format == "json" || *format == "junit") {
            if (!unlocked) {
                return "The \"" + *format + "\" format is only accepted on the " + std::string(preview_phrase) +
                       " with -Z unstable-options";
            }
            options.format = *format == "json" ? ReportFormat::Json : ReportFormat::Junit;
        } else {
            return "argument for --format must be pretty, terse, json or junit (was " + *format + ")";
        }
    } else {
        options.format = parsed.is_present("quiet") ? ReportFormat::Terse : ReportFormat::Pretty;
    }

    options.show_output = parsed.is_present("show-output");

    // The test-protocol settings come last, so that every command-line error
    // is reported before a malformed one stops the program.
    if (options.name_filters.empty()) {
        if (std::optional<std::string> filter = read_setting(settings, test_filter_setting))
            options.name_filters.push_back(std::move(*filter));
    }
    if (read_setting(settings, fail_fast_setting) == "1") options.fail_fast = true;
    options.shard = parse_shard(read_setting(settings, total_shards_setting),
                                read_setting(settings, shard_index_setting));
    options.xml_output_file = read_setting(settings, xml_output_file_setting);
    options.shard_status_file = read_setting(settings, shard_status_file_setting);

    if (options.log_file) {
        // Deliberately without a line break; a warning that cannot be written
        // must not stop the run.
        (void)err.write("warning: `--logfile` is deprecated");
    }
    return options;
}

std::variant<RunOptions, HelpShown, std::string> parse_run_options(const std::vector<std::string>& args) {
    FdSink out(1);
    FdSink err(2);
    return parse_run_options(args, process_setting, out, err);
}

}  // namespace ryn::runner
