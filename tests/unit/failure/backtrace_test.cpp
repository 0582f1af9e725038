/*
 * Exercises the path from a captured stack to printed text: how a setting picks a style, what a
 * capture contains, which frames the short form keeps, and how each layout is spelled. The
 * trimming and layout tests feed in frames built by hand, so their expected results are exact. The
 * last test works on a real stack instead: `both_traces` produces a signal trace and a formatted
 * trace, `read_full_trace` parses each back into entries, and `outer_frames` cuts both to the part
 * that must agree.
 */
#include "runner/failure/backtrace.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/support/scoped_env.hpp"
#include "tests/e2e/support/scratch_files.hpp"

namespace ryn::runner {
namespace {

// Matching is exact: an absent value and "0" give Off, "full" gives Full, and each other value in
// the table falls to Short. So "00" does not switch traces off, and neither "FULL" nor "full "
// with a trailing space counts as "full".
TEST(BacktraceSetting, SelectsTheStyle) {
    struct Row {
        std::optional<std::string_view> value;
        BacktraceStyle style;
    };
    const Row rows[] = {
        {std::nullopt, BacktraceStyle::Off}, {"0", BacktraceStyle::Off},    {"full", BacktraceStyle::Full},
        {"1", BacktraceStyle::Short},        {"", BacktraceStyle::Short},   {"yes", BacktraceStyle::Short},
        {"FULL", BacktraceStyle::Short},     {"00", BacktraceStyle::Short}, {"full ", BacktraceStyle::Short},
    };
    for (const Row& row : rows) {
        // The quotes make the trailing space of "full " visible in a failure message and set a
        // present value apart from the bare word for a missing one.
        SCOPED_TRACE(row.value ? "\"" + std::string(*row.value) + "\"" : std::string("absent"));
        EXPECT_EQ(backtrace_style_from(row.value), row.style);
    }
}

TEST(BacktraceSetting, IsReadOnce) {
    BacktraceStyle first = backtrace_style();
    // The new value has to ask for a style other than the first one, or a second read would go
    // unnoticed. If the first was Full, "0" asks for Off; otherwise "full" asks for Full.
    test_files::ScopedEnv changed("RYN_BACKTRACE", first == BacktraceStyle::Full ? "0" : "full");
    EXPECT_EQ(backtrace_style(), first);
}

// Must stay a real call with a frame of its own, because the test expects this function as the
// innermost frame.
[[gnu::noinline]] std::vector<StackFrame> probe_backtrace_from_here() {
    std::vector<StackFrame> frames = capture_stack();
    // Keeps something to do after the call, so that `capture_stack` cannot become a tail call that
    // would replace this function's frame.
    asm volatile("");
    return frames;
}

TEST(CaptureStack, SymbolizesTheCallersFrames) {
    std::vector<StackFrame> frames = probe_backtrace_from_here();
    // Stops the test here, since `front()` on an empty vector is undefined.
    ASSERT_FALSE(frames.empty());
    const StackFrame& top = frames.front();
    EXPECT_NE(top.function.find("probe_backtrace_from_here()"), std::string::npos) << top.function;
    // Only the end of the path is compared, as the directory before it depends on where the tree
    // was built.
    EXPECT_TRUE(top.file.ends_with("tests/unit/failure/backtrace_test.cpp")) << top.file;
    EXPECT_GT(top.line, 0);
    // Demangled, with the scope that only the symbol table knows for a
    // function in an anonymous namespace.
    EXPECT_NE(top.function.find("ryn::runner::(anonymous namespace)::"), std::string::npos) << top.function;
    // Searched for at any depth: finding the test's own body shows that the walk goes on beyond
    // the innermost frame.
    bool test_body_seen = std::ranges::any_of(frames, [](const StackFrame& f) {
        return f.function.find("CaptureStack_SymbolizesTheCallersFrames_Test::TestBody()") != std::string::npos;
    });
    EXPECT_TRUE(test_body_seen);
}

// The defaults describe a frame without a source position, at an address that the trimming tests
// do not look at.
StackFrame frame(std::string function, std::string file = "", int line = 0, std::uintptr_t pc = 0x1000) {
    return StackFrame{pc, std::move(function), std::move(file), line};
}

// Reduces frames to their function names, so that a failed comparison prints readable text.
std::vector<std::string> names(std::span<const StackFrame> frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.function);
    return out;
}

// Frames run from the innermost outwards. In the "test body" row the leading `write_report`,
// `raise` and `equality` are dropped, `helper` and `body` are kept, and `begin` ends the trace, so
// `thread_start` and `libc` behind it do not appear.
TEST(ShortTrace, KeepsTheFramesBetweenTheMachineryAndTheBodysStart) {
    const StackFrame write_report = frame("ryn::runner::(anonymous namespace)::write_report(...)",
                                          "/src/runner/failure/failure.cpp", 10);
    // Has neither file nor line, so it can be recognised as machinery by its function name alone.
    const StackFrame raise = frame("ryn::runner::raise_failure(ryn::runner::Payload, std::source_location)", "", 0);
    // Dropped while it belongs to the leading run of machinery, yet kept in the row where `body`
    // comes before it: the cut at the top stops at the first frame that is not machinery.
    const StackFrame equality = frame("ryn::runner::fail_equality(...)", "/src/runner/failure/assertions.hpp", 31);
    const StackFrame body = frame("tests::check()", "/src/lib.cpp", 5);
    const StackFrame helper = frame("helper()", "/src/lib.cpp", 9);
    const StackFrame begin = frame("void ryn::runner::detail::begin_short_backtrace<void (*)()>(void (*&)())",
                                   "/src/runner/failure/failure.hpp", 126);
    const StackFrame thread_start = frame("ryn::runner::detail::run_thread_start_routine(void*)",
                                          "/src/runner/capture/capture_threads.cpp", 63);
    const StackFrame lambda = frame("operator()", "/src/body.cpp", 3);
    const StackFrame catching_runner =
        frame("ryn::runner::detail::run_thread_routine_catching_failures(ryn::runner::ThreadRoutine const&)",
              "/src/runner/failure/failure.cpp", 250);
    // This call and `catching_runner` sit between a thread's body and `thread_start`, and have to
    // go together with the start frame.
    const StackFrame routine_call = frame("ryn::runner::ThreadRoutine::operator()() const",
                                          "/src/runner/capture/capture.hpp", 200);
    const StackFrame libc = frame("start_thread");
    // Shares the function name "operator()" with `lambda`, which is kept. Only the file and line
    // differ, so the name is not enough to decide whether this frame is cut.
    const StackFrame runner_caller = frame("operator()", "/src/runner/execution/thread.cpp", 91);
    struct Row {
        const char* name;
        std::vector<StackFrame> frames;
        std::vector<std::string> kept;
    };
    // With no start frame there is nothing to cut at, so that row keeps all that follows the
    // machinery, down to "start_thread". A stack of machinery alone gives an empty trace.
    const Row rows[] = {
        {"test body",
         {write_report, raise, equality, helper, body, begin, thread_start, libc},
         {"helper()", "tests::check()"}},
        {"thread a body started", {write_report, raise, lambda, thread_start, libc}, {"operator()"}},
        {"thread started through the failure layer's runner",
         {write_report, raise, lambda, routine_call, catching_runner, thread_start, libc},
         {"operator()"}},
        {"no start frame (initial thread)", {write_report, raise, body, libc}, {"tests::check()", "start_thread"}},
        {"no machinery", {body, begin}, {"tests::check()"}},
        {"nothing but machinery", {write_report, raise}, {}},
        {"machinery further down stays",
         {raise, body, equality, helper, begin},
         {"tests::check()", equality.function, "helper()"}},
        {"the runner's caller of the body is cut with the start",
         {write_report, raise, body, runner_caller, begin, thread_start},
         {"tests::check()"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(names(short_trace_frames(row.frames)), row.kept);
    }
}

TEST(FormatBacktrace, ShortAndFullLayouts) {
    // The third frame has no name and no file: it must print as "<unknown>" without an "at" line,
    // and it must not end the short trace.
    const std::vector<StackFrame> frames{
        frame("ryn::runner::raise_failure(ryn::runner::Payload, std::source_location)",
              "/src/runner/failure/failure.cpp", 244, 0xabc),
        frame("tests::check()", "/src/lib.cpp", 1944, 0x1234),
        frame("", "", 0, 0x7f00),
        frame("void ryn::runner::detail::begin_short_backtrace<void (*)()>(void (*&)())",
              "/src/runner/failure/failure.hpp", 126, 0x55),
    };
    // The raising frame at index 0 and the start frame at index 3 are cut. The two left are
    // printed as 1 and 2, the same numbers they have in the full layout, and without their
    // addresses.
    EXPECT_EQ(format_backtrace(frames, BacktraceStyle::Short),
              "stack backtrace:\n"
              "   1: tests::check()\n"
              "             at /src/lib.cpp:1944\n"
              "   2: <unknown>\n"
              "note: some details are omitted, run with `RYN_BACKTRACE=full` for a verbose backtrace.\n");
    // The full layout cuts nothing, adds each frame's address in hexadecimal and leaves out the
    // closing note.
    EXPECT_EQ(format_backtrace(frames, BacktraceStyle::Full),
              "stack backtrace:\n"
              "   0:     0xabc - ryn::runner::raise_failure(ryn::runner::Payload, std::source_location)\n"
              "                               at /src/runner/failure/failure.cpp:244\n"
              "   1:     0x1234 - tests::check()\n"
              "                               at /src/lib.cpp:1944\n"
              "   2:     0x7f00 - <unknown>\n"
              "   3:     0x55 - void ryn::runner::detail::begin_short_backtrace<void (*)()>(void (*&)())\n"
              "                               at /src/runner/failure/failure.hpp:126\n");
}

// One frame of a trace in the full layout, as read back from its text.
struct TraceEntry {
    // `outer_frames` sets this to 0, which takes the position out of the comparison.
    std::size_t index = 0;
    // The hexadecimal digits as text, without the "0x".
    std::string pc;
    std::string function;
    std::string at;  // "FILE:LINE", or empty
    // Compares all four members, so equal entries agree in address, function and source position.
    friend bool operator==(const TraceEntry&, const TraceEntry&) = default;
};

// The entries of a full trace; fails the test on any line of another form.
std::vector<TraceEntry> read_full_trace(const std::string& text) {
    // Group 1 is the number with its padding, 2 its digits, 3 the address, 4 the function. The
    // pattern alone would allow other widths, so the width of group 1 is checked after the match:
    // "   7" and "  12" are both four wide.
    const std::regex frame_line(R"(( {0,3}(\d+)):     0x([0-9a-f]+) - (.+))");
    // The greedy `.+` leaves the last colon to the line number, so a path may contain colons
    // itself.
    const std::regex at_line(R"( {31}at (.+:\d+))");
    std::vector<TraceEntry> entries;
    EXPECT_TRUE(text.starts_with("stack backtrace:\n")) << text;
    // If there is no line feed at all, `npos + 1` wraps to 0 and reading starts at the first byte,
    // where the loop then finds no line end and stops.
    std::size_t start = text.find('\n') + 1;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the trace ends in a line feed";
        // Without this, `end + 1` would wrap to 0 and the loop would start over for ever.
        if (end == std::string::npos) break;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Holds iterators into `line`, so `line` has to stay alive and unchanged while the groups
        // are read.
        std::smatch match;
        if (std::regex_match(line, match, frame_line)) {
            EXPECT_EQ(match[1].length(), 4) << line;
            entries.push_back({std::stoul(match[2]), match[3], match[4], {}});
        } else if (std::regex_match(line, match, at_line) && !entries.empty() && entries.back().at.empty()) {
            // Reached only for the first "at" line after a frame; one before any frame, or a
            // second for the same frame, is reported as a wrong line.
            entries.back().at = match[1];
        } else {
            ADD_FAILURE() << "not a line of the full layout: \"" << line << "\"";
        }
    }
    // Numbers must run 0, 1, 2 and so on without a gap.
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].index, i);
    return entries;
}

struct TwoTraces {
    std::string for_signal;
    std::string formatted;
};

// Both traces of the calling thread, taken one after the other in one frame:
// from that frame outwards they see the same stack.
[[gnu::noinline]] TwoTraces both_traces(const std::string& path) {
    TwoTraces traces;
    // The signal trace is written to a descriptor, so it goes through a file that is read back
    // once the descriptor is closed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    write_full_backtrace_for_signal(fd, 0);
    ::close(fd);
    // Called from another place in this function than the signal trace, so the frame of
    // `both_traces` itself has a different address in each. Only its callers can be compared.
    traces.formatted = format_backtrace(capture_stack(), BacktraceStyle::Full);
    traces.for_signal = test_files::read_file(path);
    return traces;
}

// The frames from the first one outside `both_traces` outwards, without their
// position in the trace.
std::vector<TraceEntry> outer_frames(std::vector<TraceEntry> entries) {
    // Finds the innermost match; the frames before it belong to whichever way of capturing was
    // used and differ between the traces.
    auto inside = std::find_if(entries.begin(), entries.end(),
                               [](const TraceEntry& e) { return e.function.find("both_traces") != std::string::npos; });
    EXPECT_NE(inside, entries.end()) << "no frame of both_traces";
    // The expectation above does not leave the function, and `inside + 1` would step past the end.
    if (inside == entries.end()) return {};
    std::vector<TraceEntry> outer(inside + 1, entries.end());
    // The traces may have different numbers of inner frames: if `both_traces` is frame 1 in one
    // and 3 in the other, its caller is 2 and 4.
    for (TraceEntry& entry : outer) entry.index = 0;
    return outer;
}

TEST(FormatBacktrace, TheSignalTraceHasTheLayoutAndFramesOfTheFullOne) {
    test_files::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const TwoTraces traces = both_traces(dir / "signal-trace");
    const std::vector<TraceEntry> for_signal = read_full_trace(traces.for_signal);
    const std::vector<TraceEntry> formatted = read_full_trace(traces.formatted);
    const std::vector<TraceEntry> outer = outer_frames(formatted);
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(outer.empty());
    EXPECT_EQ(outer_frames(for_signal), outer);
    // Makes sure that the compared part reaches this test's body and is not just a few frames that
    // happen to agree.
    EXPECT_NE(std::find_if(outer.begin(), outer.end(),
                           [](const TraceEntry& e) {
                               return e.function.find("TheSignalTraceHasTheLayoutAndFramesOfTheFullOne") !=
                                      std::string::npos;
                           }),
              outer.end())
        << traces.formatted;
}

}  // namespace
}  // namespace ryn::runner
