// The option scanner and parse_run_options on arbitrary command lines.
//
// Input layout: the first byte chooses the environment settings (bits below),
// the rest is the argument list, arguments separated by NUL bytes, program
// name first. With `seed_setting` the first of those fields is the value of
// the shuffle-seed setting instead.
//
// The scanner is compared with a model written from its rules. For
// parse_run_options the outcome must be exactly one of options, help shown,
// or one error text, with the streams written as each outcome promises; the
// only failure it may raise is the one for a malformed shuffle-seed setting.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/capture/capture.hpp"
#include "runner/cli/options.hpp"
#include "runner/failure/failure.hpp"
#include "runner/cli/option_parser.hpp"
#include "runner/execution/run_options.hpp"

namespace {

using namespace ryn::runner;

// The enumerators are unscoped, so each converts to an integer and can be tested against the input
// byte with `&`. `unstable_not_utf8` changes nothing unless `unstable_present` is set too.
enum SettingBits : std::uint8_t {
    unstable_present = 1 << 0,
    unstable_not_utf8 = 1 << 1,
    no_capture_present = 1 << 2,
    shuffle_present = 1 << 3,
    seed_setting = 1 << 4,
    help_sink_fails = 1 << 5,
    no_program_name = 1 << 6,
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "option_scanner_fuzz: %s\n", what);
    std::abort();
}

// Collects what the parser writes so that it can be compared afterwards. A failing sink refuses
// every write.
class StringSink final : public OutputSink {
public:
    explicit StringSink(bool fails = false) : fails_(fails) {}
    IoResult write(std::string_view bytes) override {
        // Returns before appending, so `text` stays empty in a failing sink. The check that
        // nothing was written before an error relies on this.
        if (fails_) return std::unexpected(IoError{28});
        text += bytes;
        return {};
    }
    std::string text;

private:
    bool fails_;
};

// --- the scanner model ------------------------------------------------------

struct Declared {
    std::string short_name;
    std::string long_name;
    OptionKind kind;
};

// `occurrences` runs parallel to the declared set: entry i has one element for each time option i
// was given, nullopt for a flag and a string for a value. The string may be empty, as in
// `--skip=`.
struct ModelScan {
    std::vector<std::vector<std::optional<std::string>>> occurrences;
    std::vector<std::string> free;
};

// Counts the bytes of the character starting at `at` from its lead byte alone: 0xC3 gives 2.
// `text` must be valid UTF-8 and `at` must be a character's first byte, because continuation bytes
// are not recognised.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The byte length of the name decides which column is searched: one byte looks at short names,
// anything else at long names. So `--h` finds the option declared with the short name `h`.
std::optional<std::size_t> model_find(const std::vector<Declared>& set, std::string_view name) {
    for (std::size_t i = 0; i < set.size(); ++i) {
        // Without the emptiness test, the empty name in `--=x` would match the first declaration
        // that has no long name.
        if (name.size() == 1 ? set[i].short_name == name : (!set[i].long_name.empty() && set[i].long_name == name))
            return i;
    }
    return std::nullopt;
}

// The scanning rules, step by step, for arguments that are valid UTF-8.
std::variant<ModelScan, ParseError> model_scan(const std::vector<Declared>& set, const std::vector<std::string>& args) {
    using K = ParseError::Kind;
    ModelScan scan;
    // Gives options that are not given an empty entry, so later code can index by declaration
    // without a bounds check.
    scan.occurrences.resize(set.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone `-` are free arguments, not options.
        if (arg.size() <= 1 || arg[0] != '-') {
            scan.free.push_back(arg);
            continue;
        }
        if (arg == "--") {
            // Everything after `--` is free, even if it starts with a dash, and the `--` itself is
            // dropped. When it is the last argument the inserted range is empty. The repetition
            // check below still runs.
            scan.free.insert(scan.free.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        std::string name;
        std::optional<std::string> attached;
        if (arg[1] == '-') {
            const std::string body = arg.substr(2);
            // Only the first `=` splits: `--skip=a=b` gives the name `skip` and the value `a=b`.
            // `--skip=` attaches an empty string, which still counts as a value, so the next
            // argument is not consumed.
            const std::size_t equals = body.find('=');
            name = body.substr(0, equals);
            if (equals != std::string::npos) attached = body.substr(equals + 1);
        } else {
            // Set once the cluster reaches an option that takes a value. In `-qZfoo`, `q` is
            // recorded as a flag, then `Z` takes the remaining `foo` and ends the cluster.
            bool pending = false;
            for (std::size_t at = 1; at < arg.size();) {
                const std::string character = arg.substr(at, utf8_length(arg, at));
                at += character.size();
                std::optional<std::size_t> index = model_find(set, character);
                // A character of several bytes is looked up among the long names, so a match there
                // must still be refused. The error names the single character, not the whole
                // cluster.
                if (!index || character.size() != 1) return ParseError{K::NoSuchOption, character};
                if (set[*index].kind == OptionKind::Flag) {
                    scan.occurrences[*index].emplace_back();
                    continue;
                }
                name = character;
                // When nothing follows the letter, `attached` stays unset and the value is taken
                // from the next argument below.
                if (at < arg.size()) attached = arg.substr(at);
                pending = true;
                break;
            }
            // A cluster made of flags alone is fully recorded by now.
            if (!pending) continue;
        }
        std::optional<std::size_t> index = model_find(set, name);
        if (!index) return ParseError{K::NoSuchOption, name};
        if (set[*index].kind == OptionKind::Flag) {
            // `--list=` is refused as well, because an empty attached value is still a value.
            if (attached) return ParseError{K::UnexpectedValue, name};
            scan.occurrences[*index].emplace_back();
            continue;
        }
        if (!attached) {
            if (i + 1 == args.size()) return ParseError{K::MissingValue, name};
            // The next argument becomes the value whatever it looks like, so `--skip --list` skips
            // `--list` and `--skip --` skips `--`. Advancing `i` keeps it from being scanned
            // again.
            attached = args[++i];
        }
        scan.occurrences[*index].push_back(attached);
    }
    // Repetition is judged after the whole scan, so an error met while scanning takes precedence.
    // Among several repeated options the earliest declared is reported: with `scanner_set`, `-q -q
    // --list --list` names `list`.
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (set[i].kind != OptionKind::Multi && scan.occurrences[i].size() > 1)
            return ParseError{K::RepeatedOption, set[i].long_name.empty() ? set[i].short_name : set[i].long_name};
    }
    return scan;
}

// A small set with every shape of declaration: short only, long only, both;
// flags, values and repeatable values; a long name that is not ASCII.
const std::vector<Declared> scanner_set = {
    {"h", "help", OptionKind::Flag},
    {"", "list", OptionKind::Flag},
    {"q", "", OptionKind::Flag},
    {"Z", "", OptionKind::Value},
    {"", "test-threads", OptionKind::Value},
    {"", "skip", OptionKind::Multi},
    {"o", "output", OptionKind::Value},
    {"I", "", OptionKind::Multi},
    {"", "\xC3\xA9t\xC3\xA9", OptionKind::Flag},
};

// The runner's own declarations, names and kinds only, in their order.
const std::vector<Declared> runner_set = {
    {"", "include-ignored", OptionKind::Flag},
    {"", "ignored", OptionKind::Flag},
    {"", "force-run-in-process", OptionKind::Flag},
    {"", "exclude-should-panic", OptionKind::Flag},
    {"", "test", OptionKind::Flag},
    {"", "bench", OptionKind::Flag},
    {"", "list", OptionKind::Flag},
    {"", "fail-fast", OptionKind::Flag},
    {"h", "help", OptionKind::Flag},
    {"", "logfile", OptionKind::Value},
    {"", "no-capture", OptionKind::Flag},
    {"", "test-threads", OptionKind::Value},
    {"", "skip", OptionKind::Multi},
    {"", "exact", OptionKind::Flag},
    {"q", "quiet", OptionKind::Flag},
    {"", "color", OptionKind::Value},
    {"", "format", OptionKind::Value},
    {"", "show-output", OptionKind::Flag},
    {"Z", "", OptionKind::Value},
    {"", "report-time", OptionKind::Flag},
    {"", "ensure-time", OptionKind::Flag},
    {"", "shuffle", OptionKind::Flag},
    {"", "shuffle-seed", OptionKind::Value},
    {"", "nocapture", OptionKind::Flag},
};

// Stops on an unknown name, so a misspelt option in the checks below cannot pass for one that was
// not given.
std::size_t runner_index(std::string_view name) {
    std::optional<std::size_t> index = model_find(runner_set, name);
    if (!index) fail("the fuzzer names an option the runner does not declare");
    return *index;
}

void check_scanner(const std::vector<std::string>& args, bool valid) {
    OptionSet set;
    // Declared in the order of `scanner_set`, because the model picks the reported repeated option
    // by that order.
    for (const Declared& d : scanner_set) set.add_option({d.short_name, d.long_name, "V", "description", d.kind});
    auto parsed = set.parse_arguments(args);
    if (!valid) return;  // the runner refuses such arguments before scanning; not crashing is enough
    auto model = model_scan(scanner_set, args);
    if (const ParseError* error = std::get_if<ParseError>(&model)) {
        // `parsed` is tested first because `error()` may be read only when there is no result.
        if (parsed || parsed.error() != *error) fail("scanner error differs from the model");
        if (parsed.error().text().empty()) fail("empty error text");
        return;
    }
    if (!parsed) fail("scanner failed where the model succeeds");
    const ModelScan& scan = std::get<ModelScan>(model);
    if (parsed->free_arguments() != scan.free) fail("free arguments differ from the model");
    for (std::size_t i = 0; i < scanner_set.size(); ++i) {
        const Declared& d = scanner_set[i];
        const std::string& name = d.long_name.empty() ? d.short_name : d.long_name;
        std::vector<std::string> values;
        for (const auto& occurrence : scan.occurrences[i]) {
            // Flag occurrences hold no string, so a flag that was given is expected to be present
            // with no values and no first value.
            if (occurrence) values.push_back(*occurrence);
        }
        if (parsed->is_present(name) != !scan.occurrences[i].empty()) fail("presence differs from the model");
        if (parsed->all_values(name) != values) fail("values differ from the model");
        std::optional<std::string> first = values.empty() ? std::nullopt : std::optional(values.front());
        if (parsed->first_value(name) != first) fail("first value differs from the model");
    }
}

// --- parse_run_options ------------------------------------------------------

std::optional<std::uint64_t> number_rule(std::string_view text) {
    // One leading plus sign is accepted: `+5` is 5, while `+` and `++5` are not numbers.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // The limit is tested after every digit, so the value is at most 2^64 - 1 before the next step
    // and multiplying by 10 cannot wrap in 128 bits. 18446744073709551616 is refused at its last
    // digit.
    unsigned __int128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT64_MAX) return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

// Runs the parser once, then judges its outcome against the model over `runner_set`. `args`
// includes the program name; `seed` is nullopt when the setting is absent.
void check_run_options(std::uint8_t bits, const std::vector<std::string>& args, std::optional<std::string> seed,
                       bool valid) {
    // Stands in for the environment, so the input byte and `seed` decide every setting looked up
    // through it. The seed is passed on as it is, even when it is not valid UTF-8.
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        if (name == unstable_setting && (bits & unstable_present)) {
            return (bits & unstable_not_utf8) ? std::string("\xFF") : std::string("1");
        }
        if (name == no_capture_setting && (bits & no_capture_present)) return std::string("1");
        if (name == shuffle_setting && (bits & shuffle_present)) return std::string("1");
        if (name == shuffle_seed_setting) return seed;
        return std::nullopt;
    };
    StringSink out(bits & help_sink_fails);
    StringSink err;
    // Keeps its default-constructed first alternative when the parse raises a failure, so
    // `failure` has to be examined before this is read.
    std::variant<RunOptions, HelpShown, std::string> result;
    // A failure's report goes to the capture buffer rather than to the
    // fuzzer's own standard error.
    auto reports = std::make_shared<CaptureBuffer>();
    std::optional<Payload> failure;
    {
        ScopedCaptureTarget capture(reports);
        failure = run_catching([&] { result = parse_run_options(args, lookup, out, err); });
    }

    const std::string program = args.empty() ? "..." : args.front();
    // The empty case is handled apart because stepping past the beginning of an empty vector is
    // undefined.
    const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
    // The model measures characters by their lead bytes and needs valid UTF-8. For other
    // arguments, running the parser to its end is the whole test.
    if (!valid) return;
    auto model = model_scan(runner_set, rest);
    const ModelScan* scan = std::get_if<ModelScan>(&model);
    // False for every option when the model refused the arguments, because `scan` is then null.
    auto given = [&](std::string_view name) { return scan && !scan->occurrences[runner_index(name)].empty(); };
    // The first occurrence is the sole one for options that are not repeatable, since the model
    // refuses repeats. For a flag this gives nullopt even when the flag was given.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
        if (!given(name)) return std::nullopt;
        return scan->occurrences[runner_index(name)].front();
    };

    if (failure) {
        // Only the shuffle-seed setting may end the parse with a failure, and
        // only once unstable options are unlocked and no seed was given.
        const bool may_fail = scan && value("Z") == "unstable-options" && (bits & unstable_present) &&
                              !(bits & unstable_not_utf8) && !given("shuffle-seed") && seed && is_valid_utf8(*seed) &&
                              !number_rule(*seed);
        if (!may_fail || !failure->is_text()) fail("an unexpected failure");
        const std::string message = "RYN_TEST_SHUFFLE_SEED is `" + *seed + "`, should be a number.";
        if (failure->text() != message) fail("wrong shuffle-seed failure message");
        // Searched for rather than compared, so the report may hold more than the message.
        if (reports->contents().find(message) == std::string::npos) fail("the failure left no report");
        return;
    }
    if (!reports->contents().empty()) fail("a report without a failure");

    if (const std::string* error = std::get_if<std::string>(&result)) {
        if (error->empty()) fail("an empty error text");
        // This covers warnings too: a deprecated `--logfile` followed by an error must leave both
        // streams untouched.
        if (!out.text.empty() || !err.text.empty()) fail("output written before an error");
        // A refused scan must give the model's error text. With help requested, only the failing
        // sink explains an error. Any other error on an accepted scan has its wording left
        // unchecked beyond not being empty.
        if (!scan) {
            if (*error != std::get<ParseError>(model).text()) fail("scan error text differs from the model");
        } else if (given("help")) {
            if (!(bits & help_sink_fails) || !error->starts_with("io error when writing the help: "))
                fail("help requested but an error returned");
        }
        return;
    }
    // From here on `scan` is not null, which the direct uses below depend on.
    if (!scan) fail("the scanner model refuses what parse_run_options accepted");
    if (std::holds_alternative<HelpShown>(result)) {
        if (!given("help")) fail("help shown without -h");
        if (out.text != help_text(program) || !err.text.empty()) fail("the help was not written exactly");
        return;
    }
    if (given("help")) fail("-h given but no help shown");
    const RunOptions& options = std::get<RunOptions>(result);
    if (!out.text.empty()) fail("standard output written while parsing");
    if (err.text != (options.log_file ? "warning: `--logfile` is deprecated" : "")) fail("wrong warnings");
    if (options.name_filters != scan->free) fail("name filters are not the free arguments");
    std::vector<std::string> skips;
    // Dereferencing needs no test because `skip` takes a value, so the model stores a string for
    // each occurrence.
    for (const auto& occurrence : scan->occurrences[runner_index("skip")]) skips.push_back(*occurrence);
    if (options.skip_filters != skips) fail("skip filters are not the --skip values");
    if (options.log_file != value("logfile")) fail("wrong log file");
    if (options.list_only != given("list") || options.exact_match != given("exact")) fail("wrong plain flags");
    // Together with the comparison below, this means `--test-threads=0` can only end in an error.
    if (options.thread_count == std::optional<std::size_t>(0)) fail("a thread count of 0");
    if (std::optional<std::string> threads = value("test-threads")) {
        if (options.thread_count != number_rule(*threads)) fail("wrong thread count");
    } else if (options.thread_count) {
        fail("a thread count without --test-threads");
    }
    const bool capture_off = given("no-capture") || given("nocapture") || (bits & no_capture_present);
    if (options.no_capture != capture_off) fail("wrong capture setting");
    // Any `-Z` value counts as unlocked here. The check works one way: without `-Z` no gated
    // option may take effect, but with it none is required to.
    const bool unlocked = value("Z").has_value();
    if (!unlocked && (options.shuffle || options.shuffle_seed || options.fail_fast || options.time_options))
        fail("a gated option took effect while locked");
    // `--shuffle` alone is no source for a seed; it must come from the option or from a setting
    // that reads as a number.
    if (options.shuffle_seed && !given("shuffle-seed") && !(seed && number_rule(*seed)))
        fail("a shuffle seed from nowhere");
}

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Settings of the fuzzer's own environment must not leak into the runs.
    for (const char* name : {"RYN_TEST_TIME_UNIT", "RYN_TEST_TIME_INTEGRATION", "RYN_TEST_TIME_DOCTEST",
                             "RYN_TEST_UNSTABLE", "RYN_TEST_NOCAPTURE", "RYN_TEST_SHUFFLE", "RYN_TEST_SHUFFLE_SEED"}) {
        unsetenv(name);
    }
    // Reports write through the routed streams; switch them while this is
    // the only thread.
    prepare_standard_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t bits = bytes[0];
    const std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    std::vector<std::string> fields;
    // An input of one byte gives no fields at all, whereas splitting an empty string would give
    // one empty field.
    if (!rest.empty()) {
        for (std::size_t start = 0;;) {
            const std::size_t end = rest.find('\0', start);
            // For the last field `end` is npos and `substr` clamps the length. A trailing NUL
            // yields a final empty field: `a` followed by NUL gives `a` and an empty string.
            fields.emplace_back(rest.substr(start, end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    std::optional<std::string> seed;
    if ((bits & seed_setting) && !fields.empty()) {
        seed = fields.front();
        // Removed so that the program name becomes the first field. This comes before the list may
        // be cleared, so a seed can be tested without any arguments.
        fields.erase(fields.begin());
    }
    // The argument list may lack even the program name.
    if (bits & no_program_name) fields.clear();
    if (fields.size() > 64) return 0;

    bool valid = true;
    // Covers the program name but not the seed, whose validity is examined where a failure is
    // judged.
    for (const std::string& field : fields) valid = valid && is_valid_utf8(field);
    const std::vector<std::string> args_without_program(fields.empty() ? fields.begin() : fields.begin() + 1,
                                                        fields.end());
    check_scanner(args_without_program, valid);
    check_run_options(bits, fields, seed, valid);
    return 0;
}
