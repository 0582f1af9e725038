// Failure reports and output capture, end to end: the fixture programs
// failure_report, failure_abort and failure_overflow run one scenario each;
// their standard output, standard error and exit status are compared byte
// for byte, with thread ids masked. Report locations are looked up in the
// fixture sources by their "// @NAME" markers, so editing a fixture does not
// silently shift what the tests expect.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "expected_output.hpp"
#include "process.hpp"

namespace {

using ryn::e2e::fixture;
using ryn::e2e::marked;
using ryn::e2e::marked_test;
using ryn::e2e::mask_thread_ids;
using ryn::e2e::note;
using ryn::e2e::Result;
using ryn::e2e::run;
using ryn::e2e::Run;
using ryn::e2e::Where;

// Aborting fixtures would otherwise leave core files behind; children
// inherit the limit.
const bool no_core_files = [] {
    rlimit none{0, 0};
    return setrlimit(RLIMIT_CORE, &none) == 0;
}();

// Under a sanitizer an ordinary segmentation fault is the sanitizer's to
// report; that is its ordinary behaviour there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

const std::string short_note =
    "note: some details are omitted, run with `RYN_BACKTRACE=full` for a verbose backtrace.\n";
const std::string non_unwinding = "thread caused non-unwinding panic. aborting.\n";
const std::string report_fixture = "tests/fixtures/failure_report.cpp";
const std::string abort_fixture = "tests/fixtures/failure_abort.cpp";

std::string head(const std::string& thread, const Where& where, const std::string& message) {
    return "\nthread '" + thread + "' (TID) panicked at " + where.file + ":" + std::to_string(where.line) + ":" +
           std::to_string(where.column) + ":\n" + message + "\n";
}

std::string failed(const std::string& message) { return "outcome: failed: " + message + "\n"; }
const std::string passed = "outcome: passed\n";
std::string captured(const std::string& bytes) { return "captured:[" + bytes + "]\n"; }

Result run_fixture(const std::string& program, const std::string& scenario,
                   std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    Run invocation;
    invocation.program = fixture(program);
    invocation.args = {scenario};
    invocation.env = std::move(env);
    invocation.timeout_seconds = 60;
    Result result = run(invocation);
    result.out = mask_thread_ids(result.out);
    result.err = mask_thread_ids(result.err);
    return result;
}

// Where g++ puts the call that the throw expression on the line marked
// "// @MARKER" makes: at the thrown operand, which for a constructor call is
// its closing parenthesis or brace and otherwise its first character.
Where marked_throw(const std::string& file, const std::string& marker) {
    std::ifstream in(std::string(RYN_SOURCE_DIR) + "/" + file);
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (!text.ends_with("// @" + marker)) continue;
        std::size_t at = text.find("throw ");
        std::size_t end = at == std::string::npos ? at : text.find(';', at);
        if (end == std::string::npos) continue;
        const bool constructed = text[end - 1] == ')' || text[end - 1] == '}';
        return {file, number, constructed ? int(end) : int(at + 7)};
    }
    ADD_FAILURE() << "no throw marked @" << marker << " in " << file;
    return {};
}


TEST(FailureReports, CapturedAndUncapturedScenarios) {
    ASSERT_TRUE(no_core_files);
    const std::string plain = "assertion failed: zero() == 8";
    const std::string equality = "assertion `left == right` failed\n  left: 0\n right: 3";
    const std::string long_text(600, 'm');
    const std::string placeholder = "non-text failure payload";
    struct Row {
        std::string scenario;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        {"prints-then-fails",
         failed("assertion failed: zero() == 1") +
             captured("x" +
                      head("tests::prints_then_fails", marked(report_fixture, "prints-then-fails"),
                           "assertion failed: zero() == 1") +
                      note),
         ""},
        {"every-stream",
         passed + captured("printf 1\ncout 2\nputs 3\ncerr 4\nfputs 5\nfwrite 6\n7\nclog 8\nfprintf 9\n"), ""},
        {"worker-fails",
         passed + captured("worker says hi\n" + head("<unnamed>", marked(report_fixture, "worker-fails"), equality) +
                           note + "body goes on\n"),
         ""},
        {"inherit", passed + captured("from std::async\nfrom std::jthread\nfrom pthread_create\nfrom a grandchild\n"),
         ""},
        {"async-fails",
         failed("assertion failed: zero() == 4") +
             captured(head("<unnamed>", marked(report_fixture, "async-fails"), "assertion failed: zero() == 4") + note),
         ""},
        {"long-message",
         failed(long_text) +
             captured(head("tests::long_message", marked(report_fixture, "long-message"), long_text) + note),
         ""},
        {"number",
         failed(placeholder) + captured(head("tests::number", marked(report_fixture, "number"), placeholder) + note) +
             "payload type: int\n",
         ""},
        {"runtime-error",
         failed("disk on fire") + captured(head("tests::runtime_error",
                                                marked_throw(report_fixture, "throws-runtime-error"), "disk on fire") +
                                           note),
         ""},
        {"widget",
         failed(placeholder) +
             captured(head("tests::widget", marked_throw(report_fixture, "throws-widget"), placeholder) + note) +
             "payload type: fixture::(anonymous namespace)::Widget\n",
         ""},
        {"not-swallowed",
         failed("assertion failed: zero() == 5") +
             captured(head("tests::not_swallowed", marked(report_fixture, "not-swallowed"),
                           "assertion failed: zero() == 5") +
                      note),
         ""},
        {"cleanup",
         failed("assertion failed: zero() == 6") +
             captured(head("tests::cleanup", marked(report_fixture, "cleanup"), "assertion failed: zero() == 6") +
                      note + "clean-up runs after the report\n"),
         ""},
        {"two-failures",
         failed(plain) + captured(head("tests::first", marked(report_fixture, "plain"), plain) + note) + failed(plain) +
             captured(head("tests::second", marked(report_fixture, "plain"), plain)) + passed + captured(""),
         ""},
        {"capture-off", "x" + failed("assertion failed: zero() == 1") + captured(""),
         "before\n" +
             head("tests::prints_then_fails", marked(report_fixture, "prints-then-fails"),
                  "assertion failed: zero() == 1") +
             note + "after\n"},
        {"worker-fails-capture-off", "worker says hi\nbody goes on\n" + passed + captured(""),
         head("<unnamed>", marked(report_fixture, "worker-fails"), equality) + note},
        {"thread-exit-value", "thread ended by its failure\n",
         head("<unnamed>", marked(report_fixture, "plain"), plain) + note},
        {"main-thread", "caught on main: " + plain + "\n", head("main", marked(report_fixture, "plain"), plain) + note},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scenario);
        Result result = run_fixture("failure_report", row.scenario);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.signal, 0);
    }
}

TEST(FailureReports, ConcurrentFailuresCarryExactlyOneNote) {
    const std::string message = "assertion failed: zero() == 9";
    const Where where = marked(report_fixture, "together");
    // Several runs: which thread gets the note differs between them.
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        Result result = run_fixture("failure_report", "together");
        ASSERT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        std::string expected_without_notes;
        std::string with_notes_removed = result.out;
        int notes = 0;
        for (std::size_t at; (at = with_notes_removed.find(note)) != std::string::npos; ++notes)
            with_notes_removed.erase(at, note.size());
        for (int i = 0; i < 16; ++i) {
            std::string name = std::string("tests::t") + (i < 10 ? "0" : "") + std::to_string(i);
            expected_without_notes += failed(message) + captured(head(name, where, message));
        }
        EXPECT_EQ(with_notes_removed, expected_without_notes);
        EXPECT_EQ(notes, 1);
        // And the note ends a report, right after its message.
        EXPECT_NE(result.out.find(message + "\n" + note + "]\n"), std::string::npos);
    }
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

TEST(FailureReports, BacktraceSettingChoosesTheForm) {
    const std::string message = "assertion `left == right` failed\n  left: 0\n right: 7";
    const Where deep = marked(report_fixture, "deep");
    const std::string before_trace = failed(message) + "captured:[" + head("tests::deep", deep, message);
    const std::string deep_function = "fixture::(anonymous namespace)::fixture_deep_function(int)\n";
    // As the build named the file: relative to the source root.
    const std::string deep_line = "at " + report_fixture + ":" + std::to_string(deep.line) + "\n";
    enum class Form { Off, Short, Full };
    struct Row {
        const char* name;
        std::optional<std::string> value;
        Form form;
    };
    const Row rows[] = {
        {"absent", std::nullopt, Form::Off}, {"0", "0", Form::Off},       {"1", "1", Form::Short},
        {"empty", "", Form::Short},          {"yes", "yes", Form::Short}, {"full", "full", Form::Full},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run_fixture("failure_report", "deep", {{"RYN_BACKTRACE", row.value}});
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 0);
        if (row.form == Form::Off) {
            EXPECT_EQ(result.out, before_trace + note + "]\n");
            continue;
        }
        ASSERT_TRUE(result.out.starts_with(before_trace + "stack backtrace:\n")) << result.out;
        ASSERT_TRUE(result.out.ends_with("]\n"));
        const std::string trace = result.out.substr(before_trace.size(), result.out.size() - before_trace.size() - 2);
        EXPECT_EQ(trace.find("note: run with"), std::string::npos);
        // Symbolized: three frames of the recursion, demangled, with file and line.
        EXPECT_EQ(count_of(trace, deep_function), 3u) << trace;
        EXPECT_NE(trace.find(deep_line), std::string::npos) << trace;
        if (row.form == Form::Short) {
            EXPECT_TRUE(std::regex_search(trace, std::regex("^stack backtrace:\n +[0-9]+: fixture::")))
                << "the failing function comes first\n"
                << trace;
            for (std::string runner_frame : {"raise_failure", "fail_equality", "begin_short_backtrace", "run_catching",
                                             "run_thread_start_routine", "start_thread"})
                EXPECT_EQ(trace.find(runner_frame), std::string::npos) << runner_frame << "\n" << trace;
            EXPECT_TRUE(trace.ends_with(short_note)) << trace;
        } else {
            for (std::string runner_frame :
                 {"ryn::runner::raise_failure(", "ryn::runner::detail::begin_short_backtrace<",
                  "ryn::runner::detail::run_thread_start_routine(void*)"})
                EXPECT_NE(trace.find(runner_frame), std::string::npos) << runner_frame << "\n" << trace;
            EXPECT_TRUE(std::regex_search(trace, std::regex(" +[0-9]+:     0x[0-9a-f]+ - fixture::")));
            EXPECT_EQ(trace.find(short_note), std::string::npos);
        }
    }
}

TEST(FailureReports, FailuresThatCannotBeHandedBackAbort) {
    ASSERT_TRUE(no_core_files);
    const std::string first_message = "assertion failed: zero() == 1";
    const std::string first = head("tests::cannot_hand_back", marked(abort_fixture, "first"), first_message);
    const std::string second = head("tests::cannot_hand_back", marked(abort_fixture, "second"),
                                    "second failure while unwinding");
    const Where noexcept_where = marked(abort_fixture, "noexcept");
    const std::string in_noexcept = head("tests::cannot_hand_back", noexcept_where, "assertion failed: zero() == 2");
    const std::string cannot_unwind = head("tests::cannot_hand_back", noexcept_where,
                                           "failure cannot unwind out of a noexcept function");
    struct Row {
        std::string scenario;
        std::string out;
        std::string err_before_trace;
        std::string frame_in_trace;
    };
    std::string much_output;
    for (int line = 0; line < 4800; ++line) {
        char text[80];
        std::snprintf(text, sizeof text, "line %06d of the output before the failures........................\n", line);
        much_output += text;
    }
    const std::string first_after_output = head("tests::cannot_hand_back", marked(abort_fixture, "first-after-output"),
                                                first_message);
    const Row rows[] = {
        // The dump holds what was captured, the first report included; the
        // report of the failure that ends the process goes to stderr.
        {"second-failure", "before the failures\n" + first + note, second, "FailsOnTheWayOut::~FailsOnTheWayOut()"},
        // All of it, read chunk by chunk on the way out.
        {"second-failure-after-much-output", much_output + first_after_output + note, second,
         "FailsOnTheWayOut::~FailsOnTheWayOut()"},
        {"second-failure-capture-off", "before the failures\n", first + note + second,
         "FailsOnTheWayOut::~FailsOnTheWayOut()"},
        {"second-failure-hook-removed", "", second, "FailsOnTheWayOut::~FailsOnTheWayOut()"},
        {"noexcept", "before the failure\n" + in_noexcept + note, cannot_unwind, "cannot_pass_it_on"},
        {"noexcept-capture-off", "before the failure\n", in_noexcept + note + cannot_unwind, "cannot_pass_it_on"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scenario);
        Result result = run_fixture("failure_abort", row.scenario);
        EXPECT_EQ(result.signal, SIGABRT);
        EXPECT_EQ(result.out, row.out);
        ASSERT_TRUE(result.err.starts_with(row.err_before_trace + "stack backtrace:\n")) << result.err;
        ASSERT_TRUE(result.err.ends_with(non_unwinding)) << result.err;
        const std::string trace = result.err.substr(row.err_before_trace.size());
        // Always the full form, whatever the setting says.
        EXPECT_NE(trace.find(row.frame_in_trace), std::string::npos) << trace;
        EXPECT_NE(trace.find("ryn::runner::raise_failure("), std::string::npos) << trace;
        EXPECT_EQ(trace.find(short_note), std::string::npos);
        EXPECT_EQ(count_of(result.err, "\nthread '"), count_of(row.err_before_trace, "\nthread '"));
    }
}

TEST(StackOverflow, EndsTheProcessWithItsMessage) {
    ASSERT_TRUE(no_core_files);
    auto overflow = [](const std::string& name) {
        return "\nthread '" + name +
               "' (TID) has overflowed its stack\nfatal runtime error: stack overflow, aborting\n";
    };
    // Other faults say which thread they hit, then a full trace follows.
    auto fault = [](const std::string& name) {
        return "\nthread '" + name + "' (TID) received signal SIGSEGV (Segmentation fault)\nstack backtrace:\n";
    };
    struct Row {
        std::string scenario;
        std::string out;
        std::string err;
        int signal;
        // A frame the trace of a fault other than an overflow must show.
        std::string frame{};
    };
    const Row rows[] = {
        // The initial thread never captures, so its text is on stdout.
        {"main", "captured text is not shown\n", overflow("main"), SIGABRT},
        {"named", "", overflow("tests::runs_out_of_stack_on_purpose"), SIGABRT},
        {"unnamed", "", overflow("<unknown>"), SIGABRT},
        {"null-write", "", fault("main"), SIGSEGV, "writes_through_null"},
        {"null-write-on-thread", "", fault("tests::runs_out_of_stack_on_purpose"), SIGSEGV, "writes_through_null"},
        // Raised by the thread itself, so it is the thread's to report.
        {"sent-segv", "", fault("main"), SIGSEGV, " raise\n"},
        // A test's thread runs on a stack the runner mapped: its guard page
        // is known without asking the C library, and faults elsewhere are
        // still plain faults. A thread the test starts gets a library stack.
        {"runner-test", "", overflow("tests::overflows_a_runner_stack"), SIGABRT},
        {"runner-test-thread", "", overflow("<unknown>"), SIGABRT},
        {"runner-test-null-write", "", fault("tests::overflows_a_runner_stack"), SIGSEGV, "writes_through_null"},
        // Frames far larger than the small guard below a runner's stack are
        // overflows too, also when what lies past the guard is writable.
        {"runner-test-huge-frame", "", overflow("tests::overflows_a_runner_stack"), SIGABRT},
        {"runner-test-frame-past-the-guard", "", overflow("tests::overflows_a_runner_stack"), SIGABRT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scenario);
        Result result = run_fixture("failure_overflow", row.scenario);
        EXPECT_EQ(result.out, row.out);
        if (sanitized && row.signal == SIGSEGV) {
            // ASan reports the fault; UBSan, when it halts on its first
            // finding, stops the null write before it faults.
            const bool reported = result.err.find("Sanitizer") != std::string::npos ||
                                  result.err.find("runtime error: store to null pointer") != std::string::npos;
            EXPECT_TRUE(reported) << result.err;
            EXPECT_EQ(result.err.find("overflowed"), std::string::npos) << result.err;
            EXPECT_NE(result.exit_code, 0);
            continue;
        }
        EXPECT_EQ(result.signal, row.signal);
        if (row.frame.empty()) {
            EXPECT_EQ(result.err, row.err);
            continue;
        }
        ASSERT_EQ(result.err.substr(0, row.err.size()), row.err);
        EXPECT_NE(result.err.find(row.frame, row.err.size()), std::string::npos) << result.err;
    }
}

// Bodies that throw or return an error text, run by the real runner: each
// report names the throw expression in the test's code when the exception
// was thrown there (the body, a function it calls, a rethrow of it), and the
// test's own position when it was not (inside the C++ library, on another
// thread) or when nothing was thrown; never the runner's own code.
TEST(FailureReports, ThrownExceptionsAndReturnedErrorsNameAPlaceInTheTestsCode) {
    const std::string file = "tests/fixtures/failure_thrown.cpp";
    struct Row {
        std::string name;
        Where where;
        std::string message;
    };
    const Row rows[] = {
        {"thrown::a_number", marked_throw(file, "number"), "non-text failure payload"},
        {"thrown::a_runtime_error", marked_throw(file, "runtime-error"), "the board did not answer"},
        {"thrown::by_the_library", marked_test(file, "by-the-library"),
         "vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)"},
        {"thrown::from_a_helper", marked_throw(file, "helper"), "the board stopped answering"},
        {"thrown::on_another_thread", marked_test(file, "on-another-thread"), "thrown on a worker"},
        {"thrown::rethrown", marked_throw(file, "rethrown"), "tile 17 of 16"},
        {"thrown::returns_an_error", marked_test(file, "returns-an-error"), "no packet came back"},
    };
    std::string lines, blocks, names;
    for (const Row& row : rows) {
        lines += "test " + row.name + " ... FAILED\n";
        blocks += "---- " + row.name + " stdout ----\n" + head(row.name, row.where, row.message) +
                  (blocks.empty() ? note : "") + "\n";
        names += "    " + row.name + "\n";
    }
    ryn::e2e::Run invocation;
    invocation.program = fixture("failure_thrown");
    invocation.args = {"--test-threads", "1"};
    invocation.timeout_seconds = 60;
    Result result = run(invocation);
    EXPECT_EQ(ryn::e2e::mask_durations(mask_thread_ids(result.out)),
              "\nrunning 7 tests\n" + lines + "\nfailures:\n\n" + blocks + "\nfailures:\n" + names +
                  "\ntest result: FAILED. 0 passed; 7 failed; 0 ignored; 0 measured; 0 filtered out; finished in "
                  "<T>s\n\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 101);
}

}  // namespace
