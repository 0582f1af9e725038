// Output capture seen from outside, on ordinary test bodies that use the
// standard streams as any program may (the capture_user_code fixture): each
// test runs alone, with capture on and off, and standard output, standard
// error and exit status are compared byte for byte (durations masked); then
// all of them run at once, where each test's captured output must be its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../fixtures/capture_volume.hpp"
#include "expected_output.hpp"
#include "machine_check.hpp"
#include "process.hpp"

namespace ryn::e2e {
namespace {

constexpr int fixture_tests = 15;

struct Row {
    const char* test;
    // Capture on: what the test's captured output shows (--show-output), and
    // what reaches the process's streams past capture while it runs.
    std::string captured;
    std::string out_past_capture;
    std::string err_past_capture;
    // Capture off: what reaches standard output and standard error.
    std::string plain_out;
    std::string plain_err;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // freopen onto a file: the file gets the text; restoring descriptor 1
        // brings capture back. For good: the report still reaches the
        // process's standard output.
        {"reopens_stdout_onto_a_file", "before reopening\nafter restoring\n", "", "",
         "before reopening\nafter restoring\n", ""},
        {"reopens_stdout_onto_a_file_for_good", "", "", "", "", ""},
        {"reopens_stdout_in_place", "after reopening in place\ncout after reopening\n", "", "",
         "after reopening in place\ncout after reopening\n", ""},
        // Descriptor writes are not captured, and fileno gives 1 and 2.
        {"uses_the_standard_descriptors", "printed\n", "written to descriptor 1\n",
         "written to a copy of descriptor 2\n", "printed\nwritten to descriptor 1\n",
         "written to a copy of descriptor 2\n"},
        {"asks_whether_stdout_is_a_terminal", "stdout was a terminal for a moment\n", "", "",
         "stdout was a terminal for a moment\n", ""},
        {"gives_stdout_a_buffer_of_its_own", "fully buffered\ncout, fully buffered\nputs, fully buffered\n", "", "",
         "fully buffered\ncout, fully buffered\nputs, fully buffered\n", ""},
        {"stops_syncing_iostreams_with_stdio",
         "cout after sync_with_stdio(false)\nprintf between\ncout again\ncerr after it\n", "", "",
         "cout after sync_with_stdio(false)\nprintf between\ncout again\n", "cerr after it\n"},
        // Without capture stdout turns wide at the first wide print, and the C
        // library then refuses narrow prints to it, as in any program.
        {"prints_wide_text", "wprintf 7\nwcout 8\nnarrow between\nfputws\nw\nwcerr\nfwprintf to stderr\n", "", "",
         "wprintf 7\nwcout 8\nfputws\nw\n", "wcerr\nfwprintf to stderr\n"},
        {"prints_wide_text_fortified", "wprintf 2\nfwprintf to stderr\n", "", "", "wprintf 2\n",
         "fwprintf to stderr\n"},
        {"starts_a_c11_thread", "from a C11 thread\n", "", "", "from a C11 thread\n", ""},
        {"starts_threads_of_every_kind", "from std::thread\nfrom std::async\nfrom pthread_create\nfrom a grandchild\n",
         "", "", "from std::thread\nfrom std::async\nfrom a grandchild\n", "from pthread_create\n"},
        // Programs a test starts print past capture.
        {"starts_other_programs", "before the programs\nafter the programs\n", "from system\nfrom posix_spawn\n", "",
         "before the programs\nfrom system\nfrom posix_spawn\nafter the programs\n", ""},
        {"prints_through_every_facility",
         "printf 1\nfprintf to stdout\nvprintf v\nputs\nfputs\nfwrite\np\nperror: No such file or directory\n"
         "fprintf to stderr\n!\ncout 42\nclog\n",
         "", "", "printf 1\nfprintf to stdout\nvprintf v\nputs\nfputs\nfwrite\np\ncout 42\n",
         "perror: No such file or directory\nfprintf to stderr\n!\nclog\n"},
        {"prints_through_the_inline_unlocked_forms", "unlocked\ne\n", "", "", "unlocked\n", "e\n"},
    };
    return table;
}

std::string successes(const std::string& name, const std::string& captured) {
    std::string text = "\nsuccesses:\n";
    if (!captured.empty()) text += "\n---- " + name + " stdout ----\n" + captured + "\n";
    return text + "\nsuccesses:\n    " + name + "\n";
}

TEST(CaptureEndToEnd, EachTestAloneWithCaptureOnAndOff) {
    for (const Row& row : rows()) {
        const std::string name = std::string("user::") + row.test;
        SCOPED_TRACE(name);
        const std::string label = "\nrunning 1 test\ntest " + name + " ... ";

        Result on = run({.program = fixture("capture_user_code"),
                         .args = {"--test-threads", "1", "--show-output", "--exact", name},
                         .timeout_seconds = 60});
        EXPECT_EQ(mask_durations(on.out), label + row.out_past_capture + "ok\n" + successes(name, row.captured) +
                                              summary("ok", 1, 0, 0, fixture_tests - 1));
        EXPECT_EQ(on.err, row.err_past_capture);
        EXPECT_EQ(on.exit_code, 0);

        Result off = run({.program = fixture("capture_user_code"),
                          .args = {"--test-threads", "1", "--no-capture", "--exact", name},
                          .timeout_seconds = 60});
        EXPECT_EQ(mask_durations(off.out), label + row.plain_out + "ok\n" + summary("ok", 1, 0, 0, fixture_tests - 1));
        EXPECT_EQ(off.err, row.plain_err);
        EXPECT_EQ(off.exit_code, 0);
    }
}

TEST(CaptureEndToEnd, AForkingTestGivesItsChildrenWorkingPrintsWhileAThreadPrints) {
    // The fixture kills a child that hangs and fails; the timeout catches a
    // parent that hangs. A mismatch is told briefly: a test gone wrong may
    // print without end.
    const std::string name = "user::forks_while_a_thread_prints";
    const std::string label = "\nrunning 1 test\ntest " + name + " ... ";
    std::string children;
    for (int i = 0; i < 5; ++i) {
        children += "child " + std::to_string(i) + ": printf\n";
        children += "child " + std::to_string(i) + ": cout\n";
    }
    Result on = run({.program = fixture("capture_user_code"),
                     .args = {"--test-threads", "1", "--exact", name},
                     .timeout_seconds = 60});
    EXPECT_PRED_FORMAT2(same_text, mask_durations(on.out),
                        label + children + "ok\n" + summary("ok", 1, 0, 0, fixture_tests - 1));
    EXPECT_PRED_FORMAT2(same_text, on.err, "");
    EXPECT_EQ(on.exit_code, 0);

    Result off = run({.program = fixture("capture_user_code"),
                      .args = {"--test-threads", "1", "--no-capture", "--exact", name},
                      .timeout_seconds = 60});
    EXPECT_PRED_FORMAT2(same_text, mask_durations(off.out),
                        label + children + "ok\n" + summary("ok", 1, 0, 0, fixture_tests - 1));
    // The printing thread's lines, as many as it managed (a loop, not a
    // regular expression: std::regex recurses once per repetition).
    const std::string line = "chatter\n";
    bool only_chatter = !off.err.empty() && off.err.size() % line.size() == 0;
    for (std::size_t at = 0; only_chatter && at < off.err.size(); at += line.size())
        only_chatter = off.err.compare(at, line.size(), line) == 0;
    EXPECT_TRUE(only_chatter) << off.err.substr(0, 200);
    EXPECT_EQ(off.exit_code, 0);
}

// The blocks of the "successes" section, by test name: each is a header line
// "---- NAME stdout ----", the captured output, and a line feed.
std::map<std::string, std::string> shown_outputs(const std::string& out) {
    std::map<std::string, std::string> blocks;
    const std::string opening = "\nsuccesses:\n\n";
    const std::size_t begin = out.find(opening);
    if (begin == std::string::npos) return blocks;
    const std::size_t end = out.find("\nsuccesses:\n", begin + opening.size());
    if (end == std::string::npos) return blocks;
    const std::string section = out.substr(begin + opening.size(), end - begin - opening.size());
    static const std::regex header("---- (user::[a-z_0-9]+) stdout ----\n");
    struct Header {
        std::string name;
        std::size_t at;
        std::size_t content;
    };
    std::vector<Header> headers;
    for (std::sregex_iterator it(section.begin(), section.end(), header), last; it != last; ++it) {
        const auto at = static_cast<std::size_t>(it->position());
        headers.push_back({(*it)[1].str(), at, at + static_cast<std::size_t>(it->length())});
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const std::size_t stop = i + 1 < headers.size() ? headers[i + 1].at : section.size();
        blocks[headers[i].name] = section.substr(headers[i].content, stop - headers[i].content - 1);
    }
    return blocks;
}

TEST(CaptureEndToEnd, TestsRunningAtOnceEachKeepTheirOwnOutput) {
    // Every test that prints only through capture, all at once: setvbuf,
    // sync_with_stdio and wide text in one test leave the others' output
    // where it belongs.
    std::vector<std::string> args = {"--test-threads", "16", "--show-output", "--exact"};
    std::map<std::string, std::string> expected;
    // Descriptor 1 is one for the whole process: tests that point it
    // elsewhere for a while would race with one another (and with the
    // report) as in any program, so they run alone only.
    const std::vector<std::string> move_descriptor_1 = {"reopens_stdout_onto_a_file", "reopens_stdout_in_place",
                                                        "reopens_stdout_onto_a_file_for_good",
                                                        "asks_whether_stdout_is_a_terminal"};
    for (const Row& row : rows()) {
        const std::string name = std::string("user::") + row.test;
        if (!row.out_past_capture.empty() || !row.err_past_capture.empty() ||
            std::find(move_descriptor_1.begin(), move_descriptor_1.end(), row.test) != move_descriptor_1.end()) {
            args.insert(args.end(), {"--skip", name});
            continue;
        }
        if (!row.captured.empty()) expected[name] = row.captured;
    }
    args.insert(args.end(), {"--skip", "user::forks_while_a_thread_prints"});
    Result result = run({.program = fixture("capture_user_code"), .args = args, .timeout_seconds = 60});
    EXPECT_EQ(shown_outputs(result.out), expected) << result.out;
    EXPECT_NE(result.out.find("\ntest result: ok. "), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(CaptureEndToEnd, AThreadStartedBeforeMainPrintsPastCaptureWhileTheRunnerStarts) {
    // Started by a static constructor, it belongs to no test: its text goes
    // to standard error, whole and in order.
    std::string expected_err;
    for (int i = 0; i < 2000; ++i) expected_err += "line " + std::to_string(i) + "\n";
    for (const char* mode : {"--show-output", "--no-capture"}) {
        SCOPED_TRACE(mode);
        Result result = run({.program = fixture("capture_startup_printer"), .args = {mode}, .timeout_seconds = 60});
        const std::string shown = std::string(mode) == "--show-output"
                                      ? "\nsuccesses:\n\n---- startup::waits_for_the_printer stdout ----\n"
                                        "the printer is done\n\n\nsuccesses:\n    startup::waits_for_the_printer\n"
                                      : "";
        const std::string printed = shown.empty() ? "the printer is done\n" : "";
        EXPECT_EQ(mask_durations(result.out), "\nrunning 1 test\n" + printed +
                                                  "test startup::waits_for_the_printer ... ok\n" + shown +
                                                  summary("ok", 1, 0, 0, 0));
        EXPECT_EQ(result.err, expected_err);
        EXPECT_EQ(result.exit_code, 0);
    }
}

// Hundreds of kilobytes per test, printed line by line: output that repeats
// (kept compressed), output that does not (kept as printed) and both in
// turn, in a passing, a failing and an aborting test. Every report shows
// every byte, in order, as printed.
namespace volume {

const std::string a_name = "volume::a_repetitive_passes";
const std::string b_name = "volume::b_random_fails";
const std::string c_name = "volume::c_mixed_aborts";

const std::string& a_output() {
    static const std::string text = capture_volume::all_lines("repetitive", capture_volume::repetitive_lines);
    return text;
}
const std::string& b_output() {
    static const std::string half = capture_volume::all_lines("random", capture_volume::random_lines / 2);
    static const std::string text = half + half;
    return text;
}
const std::string& c_output() {
    static const std::string text = capture_volume::all_lines("mixed", capture_volume::mixed_lines);
    return text;
}

std::string mask(std::string_view text) { return mask_positions(mask_thread_ids(mask_durations(text))); }

const std::string b_failure =
    "\nthread 'volume::b_random_fails' (TID) panicked at tests/fixtures/capture_volume.cpp:<L>:<C>:\n"
    "assertion failed: zero() == 1\n" +
    note;

// The text of a JSON string holding `text` (lines of letters, digits,
// spaces and dots).
std::string json_text(std::string_view text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// What the system-out elements of a JUnit document hold, in order, read
// back: the character data sections joined, line feeds written as
// references restored.
std::vector<std::string> system_outs(const std::string& document) {
    std::vector<std::string> outs;
    for (std::size_t at = 0; (at = document.find("<system-out>", at)) != std::string::npos;) {
        at += std::string_view("<system-out>").size();
        const std::size_t end = document.find("</system-out>", at);
        if (end == std::string::npos) break;
        std::string text;
        for (std::size_t i = at; i < end;) {
            if (document.compare(i, 9, "<![CDATA[") == 0) {
                const std::size_t close = document.find("]]>", i + 9);
                text += document.substr(i + 9, close - i - 9);
                i = close + 3;
            } else if (document.compare(i, 5, "&#xA;") == 0) {
                text += '\n';
                i += 5;
            } else {
                text += "<unexpected>";
                break;
            }
        }
        outs.push_back(text);
        at = end;
    }
    return outs;
}

TEST(CaptureEndToEnd, LargeOutputsOfEveryKindReachEveryReportWhole) {
    const std::vector<std::string> two = {"--test-threads", "1", "--show-output", "--exact", a_name, b_name};
    const std::string pretty = "\nrunning 2 tests\ntest " + a_name + " ... ok\ntest " + b_name +
                               " ... FAILED\n\nsuccesses:\n\n---- " + a_name + " stdout ----\n" + a_output() +
                               "\n\nsuccesses:\n    " + a_name + "\n\nfailures:\n\n---- " + b_name + " stdout ----\n" +
                               b_output() + b_failure + "\n\nfailures:\n    " + b_name + "\n" +
                               summary("FAILED", 1, 1, 0, 1);
    for (const Env& env : {Env{}, Env{{"RYN_TEST_ISOLATE", "1"}}}) {
        SCOPED_TRACE(env.empty() ? "in process" : "isolated");
        Result shown = run({.program = fixture("capture_volume"), .args = two, .env = env, .timeout_seconds = 60});
        EXPECT_PRED_FORMAT2(same_text, mask(shown.out), pretty);
        EXPECT_EQ(shown.err, "");
        EXPECT_EQ(shown.exit_code, 101);

        std::vector<std::string> json_args = {"-Z", "unstable-options", "--format", "json"};
        json_args.insert(json_args.end(), two.begin(), two.end());
        Env json_env = env;
        json_env.emplace_back("RYN_TEST_UNSTABLE", "1");
        Result json =
            run({.program = fixture("capture_volume"), .args = json_args, .env = json_env, .timeout_seconds = 60});
        ASSERT_TRUE(machine::parse_json_lines(json.out).has_value());
        EXPECT_NE(json.out.find("\"name\": \"" + a_name + "\", \"event\": \"ok\", \"stdout\": \"" +
                                json_text(a_output()) + "\" }\n"),
                  std::string::npos);
        EXPECT_NE(mask(json.out).find("\"name\": \"" + b_name + "\", \"event\": \"failed\", \"stdout\": \"" +
                                      json_text(b_output() + b_failure) + "\""),
                  std::string::npos);

        std::vector<std::string> junit_args = {"-Z", "unstable-options", "--format", "junit"};
        junit_args.insert(junit_args.end(), two.begin(), two.end());
        Result junit =
            run({.program = fixture("capture_volume"), .args = junit_args, .env = json_env, .timeout_seconds = 60});
        EXPECT_EQ(machine::junit_schema_errors(junit.out), std::nullopt);
        const std::vector<std::string> outs = system_outs(junit.out);
        ASSERT_EQ(outs.size(), 2u);
        EXPECT_TRUE(outs[0] == a_output()) << first_difference(outs[0], a_output());
        EXPECT_TRUE(mask(outs[1]) == b_output() + b_failure) << first_difference(mask(outs[1]), b_output() + b_failure);
    }
}

TEST(CaptureEndToEnd, ALargeOutputPrintedBeforeACrashIsShownWhole) {
    const std::string crash_header = "\nthread 'volume::c_mixed_aborts' (TID) received signal SIGABRT (Aborted)\n";
    const std::string note_line = "note: the test ended the process with signal 6 (SIGABRT)\n";
    Result in_process = run({.program = fixture("capture_volume"),
                             .args = {"--test-threads", "1", "--exact", c_name},
                             .timeout_seconds = 60});
    EXPECT_PRED_FORMAT2(same_text, mask(in_process.out),
                        "\nrunning 1 test\ntest " + c_name + " ... FAILED\n\nfailures:\n\n---- " + c_name +
                            " stdout ----\n" + c_output() + crash_header + note_line + "\nfailures:\n    " + c_name +
                            "\n" + summary("FAILED", 0, 1, 0, 2));
    EXPECT_EQ(in_process.signal, SIGABRT);
    // Isolated, the worker's crash fails its test with the same bytes and
    // the run goes on.
    Result isolated = run({.program = fixture("capture_volume"),
                           .args = {"--test-threads", "1", "--exact", a_name, c_name},
                           .env = {{"RYN_TEST_ISOLATE", "1"}},
                           .timeout_seconds = 60});
    const std::size_t shown = isolated.out.find("---- " + c_name + " stdout ----\n" + c_output() + "\nthread '");
    EXPECT_NE(shown, std::string::npos) << first_difference(isolated.out, c_output());
    EXPECT_EQ(isolated.exit_code, 101);
}

}  // namespace volume

}  // namespace
}  // namespace ryn::e2e
