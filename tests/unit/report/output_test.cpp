/*
 * Exercises the bytes that leave the reporter at three levels: FdSink on real descriptors,
 * ReportOutput's colored words on a recording sink, and the terminal sequences that TerminalColors
 * loads from terminfo. The loading tests choose a description through TERM and TERMINFO, both set
 * by ScopedEnv for a limited scope. System descriptions are compared with the output of tput,
 * while the fixture compiles descriptions of its own to reach the fallbacks. The capability table
 * covers the check that keeps string-taking capabilities from being expanded with a number.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "report_sinks.hpp"
#include "runner/report/output.hpp"
#include "runner/report/report.hpp"
#include "runner/report/terminal.hpp"
#include "tests/e2e/support/scoped_env.hpp"

// After our headers: term.h turns capability names into macros.
#include <term.h>
#undef set_foreground

namespace ryn::runner {
namespace {

using test_files::ScopedEnv;

using testing::SinkLog;

// Standard output of a shell command.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 256> buffer{};
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

// Reads until end of file, so each write end of the pipe must be closed before the call; with one
// still open, read would block instead of returning 0. An error ends the loop as well.
std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

TEST(FdSink, WritesEveryByteToItsDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // The test closes the write end itself, inside this block, so that read_all below meets
        // end of file.
        FdSink sink(fds[1]);
        ASSERT_TRUE(sink.write("running "));
        // The explicit length of 4 carries the NUL through; built from the bare literal, the view
        // would stop after the "a".
        ASSERT_TRUE(sink.write(std::string_view("a\0b\n", 4)));
        ::close(fds[1]);
    }
    // 8 bytes from the first write plus 4 from the second make the 12 compared here, so a sink
    // that stopped at the NUL would fail.
    EXPECT_EQ(read_all(fds[0]), std::string("running a\0b\n", 12));
    ::close(fds[0]);
}

TEST(FdSink, ReturnsTheSystemsError) {
    struct Row {
        const char* label;
        int fd;
        int expected;
    };
    // On Linux this device refuses every write with ENOSPC, which gives a full disk without
    // filling one.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    // A pipe without reader raises SIGPIPE unless it is ignored, as the
    // command line does at start-up.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    // Each descriptor fails for a different reason, so a sink that returned one fixed error could
    // not pass. -1 is never an open descriptor.
    const Row rows[] = {
        {"closed descriptor", -1, EBADF},
        {"device full", full, ENOSPC},
        {"pipe without reader", pipe_fds[1], EPIPE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        FdSink sink(row.fd);
        auto result = sink.write("ok");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), IoError{row.expected});
    }
    // Signal dispositions belong to the whole process, so the earlier one is put back for the
    // tests that run after this.
    std::signal(SIGPIPE, previous);
    ::close(full);
    ::close(pipe_fds[1]);
}

TEST(ReportOutput, ColoredWordNeedsATerminalAndTheWish) {
    // Only the reset is filled in and the color strings stay empty. The row using it expects
    // "ok</>": a missing color does not suppress the reset.
    TerminalColors no_setaf;
    no_setaf.reset = "</>";
    struct Row {
        const char* label;
        std::optional<TerminalColors> terminal;
        bool use_color;
        Color color;
        std::string expected;
    };
    // Sequences appear only when there is a terminal and color is wanted; if either is lacking,
    // the bare word is written. The last row has both, but its empty sequences add nothing.
    const Row rows[] = {
        {"terminal, colors wanted", testing::fake_colors(), true, Color::Green, "<green>ok</>"},
        {"terminal, red", testing::fake_colors(), true, Color::Red, "<red>ok</>"},
        {"terminal, no colors wanted", testing::fake_colors(), false, Color::Green, "ok"},
        {"plain output, colors wanted", std::nullopt, true, Color::Green, "ok"},
        {"terminal without setaf keeps the reset", no_setaf, true, Color::Green, "ok</>"},
        {"terminal with nothing", TerminalColors{}, true, Color::Yellow, "ok"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh log for each row, since bytes and pieces accumulate over a log's lifetime.
        auto log = std::make_shared<SinkLog>();
        ReportOutput output(std::make_unique<testing::RecordingSink>(log), row.terminal);
        EXPECT_EQ(output.is_terminal(), row.terminal.has_value());
        ASSERT_TRUE(output.write_colored("ok", row.color, row.use_color));
        EXPECT_EQ(log->bytes, row.expected);
        // One write, so nothing printed straight to the stream can split it.
        EXPECT_EQ(log->pieces.size(), 1u);
    }
}

TEST(ReportOutput, ColoredWordReturnsTheSinksError) {
    auto log = std::make_shared<SinkLog>();
    // The 1 makes the very first write fail. recording_output passes no error of its own, so the
    // sink reports its default, EPIPE.
    ReportOutput output = testing::recording_output(log, true, 1);
    auto result = output.write_colored("ok", Color::Green, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IoError{EPIPE});
}

TEST(TerminalColors, SystemDescriptionsGiveWhatTputPrints) {
    // With TERMINFO unset, a private database named by the caller's environment cannot replace the
    // system descriptions. The tput child processes inherit the same environment.
    ScopedEnv no_private_database("TERMINFO", std::nullopt);
    for (const char* term : {"xterm-256color", "xterm", "screen", "linux", "vt100", "dumb"}) {
        SCOPED_TRACE(term);
        ScopedEnv env("TERM", term);
        auto colors = TerminalColors::load_from_environment();
        ASSERT_TRUE(colors.has_value());
        for (int number = 0; number < 8; ++number) {
            SCOPED_TRACE(number);
            // A description without setaf, such as dumb, makes tput print nothing, so the expected
            // string is then empty rather than a special case.
            EXPECT_EQ(colors->set_foreground[number], command_output(std::string("tput -T ") + term + " setaf " +
                                                                     std::to_string(number) + " 2>/dev/null"));
        }
        EXPECT_EQ(colors->reset, command_output(std::string("tput -T ") + term + " sgr0 2>/dev/null"));
    }
}

// A missing description gives no value at all. That differs from a description without color
// capabilities, which loads with empty strings, as the ryn-bare row further down shows.
TEST(TerminalColors, NothingLoadsWithoutADescription) {
    struct Row {
        const char* label;
        std::optional<std::string> term;
    };
    const Row rows[] = {
        {"unknown name", "no-such-terminal-ryn"},
        {"empty", ""},
        {"unset", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ScopedEnv env("TERM", row.term);
        EXPECT_FALSE(TerminalColors::load_from_environment().has_value());
    }
}

TEST(TerminalColors, LoadingLeavesTheCurrentTerminalAlone) {
    ScopedEnv no_private_database("TERMINFO", std::nullopt);
    int status = 0;
    // Passing a status pointer makes setupterm report a failure through it; with a null pointer it
    // would print a message and exit the process.
    setupterm("xterm-256color", -1, &status);
    ASSERT_EQ(status, 1);  // found
    TERMINAL* mine = cur_term;
    // One name that loads and one that does not, so cur_term has to be restored on both the
    // success and the failure path.
    for (const char* term : {"dumb", "no-such-terminal-ryn"}) {
        SCOPED_TRACE(term);
        ScopedEnv env("TERM", term);
        (void)TerminalColors::load_from_environment();
        EXPECT_EQ(cur_term, mine);
        // dumb defines no color count, so 256 can only come from the description set up above.
        // This catches a current terminal whose contents changed behind the same pointer.
        EXPECT_EQ(tigetnum("colors"), 256);
    }
    del_curterm(mine);
}

// In a capability, %s and %l consume a string. The rows tell those apart from an "s" that is plain
// text, a character constant or the tail of another operator.
TEST(TerminalColors, OnlyCapabilitiesWithNumericParametersAreExpanded) {
    struct Row {
        const char* capability;
        bool numbers_only;
    } rows[] = {
        {"", true},
        {"\x1b[m", true},
        {"\x1b[3%p1%dm", true},
        {"\x1b[%?%p1%{8}%<%t3%p1%d%e38;5;%p1%d%;m", true},  // xterm-256color's setaf
        {"%p1%c%p2%x%p3%X%p4%o", true},
        {"%p1%:-3d%p2%#x%p3% d%p4%02d%p5%.2d", true},
        {"%i%p1%d;%p2%dH", true},
        {"%p1%Pa%ga%d%gA", true},
        {"%%s", true},       // a literal "%" and "s"
        {"%'s'%c", true},    // the character constant 's'
        {"%'%'%c", true},    // the character constant '%'
        {"%{115}%c", true},  // a number constant
        {"100%", true},      // a lone "%" at the end
        {"\x1b[3%p1%sm", false},
        {"%s", false},
        {"%p1%:-10s", false},
        {"%p1%10.3s", false},
        {"%p1% s", false},
        {"%p1%l%d", false},
        {"%?%p1%t%p2%s%;", false},
        {"%%%s", false},   // a literal "%", then a string
        {"%#%%s", false},  // "%#%" prints a "%"; then a string
        {"%+%s", false},   // addition, then a string
        {"%{s}%s", false},
        {"%-5s", true},  // subtraction, then a plain "5s"
        {"%{1}%p1%s", false},
        {"%p1%d%'", false},  // a character constant cut off by the end
        {"%p1%d%'x", false},
    };
    // The minus rows show how fine the parsing must be. In "%-5s" the "%-" is a complete
    // subtraction and "5s" is text, so the answer is true; in "%p1%:-10s" the colon turns the
    // minus into a flag and the "s" is a conversion, so it is false.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.capability);
        EXPECT_EQ(capability_takes_numbers_only(row.capability), row.numbers_only);
    }
}

// Descriptions of our own, compiled into a private database, for the
// fallbacks that no common system description exercises.
class PrivateTerminals : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = std::string(::testing::TempDir()) + "ryn_terminfo_" + std::to_string(::getpid());
        ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "'").c_str()), 0);
        const std::string source = dir_ + "/terminals.src";
        // The stream is a temporary, destroyed at the end of this statement, so the source is
        // flushed and closed before tic reads it.
        std::ofstream(source) << "ryn-sgr-only|reset through sgr,\n"
                                 "\tcolors#8, setaf=\\E[3%p1%dm, sgr=\\E[0%?%p1%t;7%;%?%p2%t;4%;m,\n"
                                 "ryn-op-only|reset through op,\n"
                                 "\tcolors#8, setaf=\\E[3%p1%dm, op=\\E[39;49m,\n"
                                 "ryn-two-colors|only two colors,\n"
                                 "\tcolors#2, setaf=\\E[3%p1%dm, sgr0=\\E[m,\n"
                                 "ryn-padded|sequences with delays,\n"
                                 "\tcolors#8, setaf=\\E[3%p1%dm$<3>, sgr0=\\E[m$<2*/>,\n"
                                 "ryn-no-count|setaf without a color count,\n"
                                 "\tsetaf=\\E[3%p1%dm, sgr0=\\E[m,\n"
                                 "ryn-bare|nothing at all,\n"
                                 "\tam,\n"
                                 "ryn-string-setaf|setaf printing its parameter as a string,\n"
                                 "\tcolors#8, setaf=\\E[3%p1%sm, sgr0=\\E[m,\n"
                                 "ryn-string-resets|sgr0 and sgr taking strings, op fine,\n"
                                 "\tcolors#8, setaf=\\E[3%p1%dm, sgr0=\\E[%p1%:-3sm, sgr=\\E[%p1%lm,\n"
                                 "\top=\\E[39;49m,\n"
                                 "ryn-extra-parameters|setaf naming more parameters than it gets,\n"
                                 "\tcolors#8, setaf=\\E[3%p1%d;%p9%dm, sgr0=\\E[m,\n";
        ASSERT_EQ(std::system(("tic -o '" + dir_ + "' '" + source + "' 2>/dev/null").c_str()), 0);
        // Set only once the compiled entries exist. From here on a test selects one of them by
        // setting TERM alone.
        database_.emplace("TERMINFO", dir_);
    }
    void TearDown() override {
        // The override ends before the directory it points to is deleted.
        database_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

private:
    std::string dir_;
    // Optional so that the override can start in SetUp, once dir_ is known, and end in TearDown
    // rather than with the fixture object.
    std::optional<ScopedEnv> database_;
};

// The reset comes from sgr0; when that is absent or takes strings, sgr or op stands in. In
// ryn-string-resets both sgr0 and sgr are refused, which leaves op. Delay markers such as $<3> are
// dropped from the sequences.
TEST_F(PrivateTerminals, ResetFallsBackAndColorsStopAtTheCount) {
    struct Row {
        const char* term;
        // Indexed by color number. Entries at or past the description's color count are empty:
        // with colors#2 only 0 and 1 are filled, and without a count none are, even though setaf
        // exists.
        std::array<const char*, 8> set_foreground;
        const char* reset;
    };
    const Row rows[] = {
        // sgr with all nine attributes off.
        {"ryn-sgr-only",
         {"\x1b[30m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[35m", "\x1b[36m", "\x1b[37m"},
         "\x1b[0m"},
        {"ryn-op-only",
         {"\x1b[30m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[35m", "\x1b[36m", "\x1b[37m"},
         "\x1b[39;49m"},
        {"ryn-two-colors", {"\x1b[30m", "\x1b[31m", "", "", "", "", "", ""}, "\x1b[m"},
        {"ryn-padded",
         {"\x1b[30m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[35m", "\x1b[36m", "\x1b[37m"},
         "\x1b[m"},
        {"ryn-no-count", {"", "", "", "", "", "", "", ""}, "\x1b[m"},
        {"ryn-bare", {"", "", "", "", "", "", "", ""}, ""},
        // Capabilities that take strings are refused, not expanded with a
        // number in the string's place (which crashes): only colors are lost.
        {"ryn-string-setaf", {"", "", "", "", "", "", "", ""}, "\x1b[m"},
        {"ryn-string-resets",
         {"\x1b[30m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[35m", "\x1b[36m", "\x1b[37m"},
         "\x1b[39;49m"},
        // Parameters beyond the color number read as 0.
        {"ryn-extra-parameters",
         {"\x1b[30;0m", "\x1b[31;0m", "\x1b[32;0m", "\x1b[33;0m", "\x1b[34;0m", "\x1b[35;0m", "\x1b[36;0m",
          "\x1b[37;0m"},
         "\x1b[m"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.term);
        ScopedEnv env("TERM", row.term);
        auto colors = TerminalColors::load_from_environment();
        ASSERT_TRUE(colors.has_value());
        for (int number = 0; number < 8; ++number) {
            SCOPED_TRACE(number);
            EXPECT_EQ(colors->set_foreground[number], row.set_foreground[number]);
        }
        EXPECT_EQ(colors->reset, row.reset);
    }
}

}  // namespace
}  // namespace ryn::runner
