#include "runner/failure/backtrace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/support/scoped_env.hpp"

namespace ryn::runner {
namespace {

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
        SCOPED_TRACE(row.value ? "\"" + std::string(*row.value) + "\"" : std::string("absent"));
        EXPECT_EQ(backtrace_style_from(row.value), row.style);
    }
}

TEST(BacktraceSetting, IsReadOnce) {
    BacktraceStyle first = backtrace_style();
    test_files::ScopedEnv changed("RYN_BACKTRACE", first == BacktraceStyle::Full ? "0" : "full");
    EXPECT_EQ(backtrace_style(), first);
}

[[gnu::noinline]] std::vector<StackFrame> probe_backtrace_from_here() {
    std::vector<StackFrame> frames = capture_stack();
    asm volatile("");
    return frames;
}

TEST(CaptureStack, SymbolizesTheCallersFrames) {
    std::vector<StackFrame> frames = probe_backtrace_from_here();
    ASSERT_FALSE(frames.empty());
    const StackFrame& top = frames.front();
    EXPECT_NE(top.function.find("probe_backtrace_from_here()"), std::string::npos) << top.function;
    EXPECT_TRUE(top.file.ends_with("tests/unit/failure/backtrace_test.cpp")) << top.file;
    EXPECT_GT(top.line, 0);
    // Demangled, with the scope that only the symbol table knows for a
    // function in an anonymous namespace.
    EXPECT_NE(top.function.find("ryn::runner::(anonymous namespace)::"), std::string::npos) << top.function;
    bool test_body_seen = std::ranges::any_of(frames, [](const StackFrame& f) {
        return f.function.find("CaptureStack_SymbolizesTheCallersFrames_Test::TestBody()") != std::string::npos;
    });
    EXPECT_TRUE(test_body_seen);
}

StackFrame frame(std::string function, std::string file = "", int line = 0, std::uintptr_t pc = 0x1000) {
    return StackFrame{pc, std::move(function), std::move(file), line};
}

std::vector<std::string> names(std::span<const StackFrame> frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.function);
    return out;
}

TEST(ShortTrace, KeepsTheFramesBetweenTheMachineryAndTheBodysStart) {
    const StackFrame write_report = frame("ryn::runner::(anonymous namespace)::write_report(...)",
                                          "/src/runner/failure/failure.cpp", 10);
    const StackFrame raise = frame("ryn::runner::raise_failure(ryn::runner::Payload, std::source_location)", "", 0);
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
    const StackFrame routine_call = frame("ryn::runner::ThreadRoutine::operator()() const",
                                          "/src/runner/capture/capture.hpp", 200);
    const StackFrame libc = frame("start_thread");
    const StackFrame runner_caller = frame("operator()", "/src/runner/execution/thread.cpp", 91);
    struct Row {
        const char* name;
        std::vector<StackFrame> frames;
        std::vector<std::string> kept;
    };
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
    const std::vector<StackFrame> frames{
        frame("ryn::runner::raise_failure(ryn::runner::Payload, std::source_location)",
              "/src/runner/failure/failure.cpp", 244, 0xabc),
        frame("tests::check()", "/src/lib.cpp", 1944, 0x1234),
        frame("", "", 0, 0x7f00),
        frame("void ryn::runner::detail::begin_short_backtrace<void (*)()>(void (*&)())",
              "/src/runner/failure/failure.hpp", 126, 0x55),
    };
    EXPECT_EQ(format_backtrace(frames, BacktraceStyle::Short),
              "stack backtrace:\n"
              "   1: tests::check()\n"
              "             at /src/lib.cpp:1944\n"
              "   2: <unknown>\n"
              "note: some details are omitted, run with `RYN_BACKTRACE=full` for a verbose backtrace.\n");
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

}  // namespace
}  // namespace ryn::runner
