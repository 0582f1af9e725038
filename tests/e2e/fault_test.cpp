// Faults from the outside, end to end: a standard output whose reader leaves
// in mid-run, log files that cannot be written, thread creation refused,
// arguments and settings that are not valid UTF-8, a quarter gibibyte of
// captured output, and many tests printing from many threads at once. Each
// run is a real process; standard output, standard error and exit status are
// compared byte for byte with durations, thread ids and source positions
// masked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "expected_output.hpp"
#include "process.hpp"

// Runs fixture programs and the self-test program as child processes and compares what they print,
// how they end and, in one test, how much memory they took. Tests go through `run`, or through the
// local `spawn` when they need to close the reader early, give up root or read the peak memory.
// Most cases are table rows: each row supplies arguments and settings, the loop starts one process
// for it, and the masked or raw output is compared with text put together from the shared message
// pieces. The cases with large output build or parse the expected lines themselves, so that a
// failure names one position instead of printing everything.
extern char** environ;

namespace ryn::e2e {
namespace {


// Rows that pass `-Z unstable-options` need this setting as well; without it the option is
// refused, as the "unstable features" row shows.
const Env unstable = {{"RYN_TEST_UNSTABLE", "1"}};
const std::string io_error = "error: io error when listing tests: ";
const std::string broken_pipe = io_error + "os error 32 (BrokenPipe): Broken pipe\n";
// Has no line feed at its end: the expected texts append the error directly, so both stand on one
// line of standard error.
const std::string warning = "warning: `--logfile` is deprecated";
const std::string note = "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n";

// Applies the three masks from the inside out: durations first, then thread ids, then source
// positions. Expected texts therefore hold `<T>`, `TID` and `<L>:<C>` in their places.
std::string masked(std::string_view text) { return mask_positions(mask_thread_ids(mask_durations(text))); }

// --- running a program with more control than `run` offers ------------------

struct Spawn {
    // Given to execve as it stands, so PATH is not searched, and a relative path would be resolved
    // after the change to `cwd`.
    std::string program;
    // Without the program name, which `spawn` puts in front as argv[0].
    std::vector<std::string> args{};
    // Overrides on top of the filtered environment: a name with a value is set, a name without one
    // is removed.
    Env env{};
    // Called with what standard output has delivered so far; once it answers
    // true, the reading end is closed and nothing more is read from it.
    std::function<bool(const std::string&)> leave_stdout_when{};
    // Run as an unprivileged user when started as root, whose permission
    // checks would otherwise pass on every file.
    bool unprivileged = false;
    // Empty means the child stays in the directory of the test process.
    std::string cwd{};
    // Counted in whole seconds from the start of the reading loop; past it the child is killed and
    // the test is marked as failed.
    int timeout_seconds = 300;
};

// Exactly one of `exit_code` and `signal` is filled in from the wait status: a normal exit leaves
// `signal` at 0, and death by a signal leaves `exit_code` at -1.
struct Spawned {
    std::string out;
    std::string err;
    int exit_code = -1;
    int signal = 0;
    long peak_rss_kib = 0;  // the child's peak resident set, from wait4
};

// Builds the child's environment from this process's own, less what could change the runner's
// behaviour or output, and then applies the overrides. A `RYN_TEST_THREADS` exported in the
// developer's shell thus never reaches a child unless a row sets it.
std::vector<std::string> environment_for(const Env& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("RYN_") || text.starts_with("TERM=")) continue;
        env.emplace_back(text);
    }
    for (const auto& [name, value] : overrides) {
        // Removing the old entry first keeps a name from appearing twice, where the child might
        // find the inherited value. The `=` in the prefix stops an override of `HOME` from also
        // removing `HOMEPAGE`.
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

// Serves as both user id and group id. No account of that name has to exist, since setuid and
// setgid take plain numbers.
constexpr uid_t nobody = 65534;

// False when started as root in a place that forbids giving up root (no
// CAP_SETUID), where file permissions cannot be made to apply.
bool can_run_unprivileged() {
    if (geteuid() != 0) return true;
    // Tried out in a child because giving up root cannot be undone: done here, it would take root
    // from every later test in this process.
    const pid_t pid = fork();
    // Groups have to go before the user id, as setuid takes away the right to change them. `_exit`
    // ends the child without running the exit handlers and stream flushes it inherited from the
    // test process.
    if (pid == 0) _exit(setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the program with both outputs on pipes, gathers them until both are closed, then waits
// for the child and turns its status into a `Spawned`. Throws if the pipes or the child cannot be
// created; a timeout is reported as a test failure and still returns what was read.
Spawned spawn(const Spawn& invocation) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec matters for the closed-pipe tests: if the program inherited a copy of the
    // reading end, the pipe would still have a reader after the parent left, and its writes would
    // never fail. The dup2 copies on 1 and 2 do not carry the flag, so they survive the exec.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env_strings = environment_for(invocation.env);
    // Holds pointers into `env_strings`, which must stay alive and unchanged until the exec. The
    // arrays are built before the fork so that the child has nothing to allocate.
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{invocation.program};
    arg_strings.insert(arg_strings.end(), invocation.args.begin(), invocation.args.end());
    std::vector<char*> argv;
    for (std::string& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Standard input is empty, so a program that reads it meets end of file at once instead of
        // waiting on the terminal.
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Failures between fork and exec leave through exit codes of their own: 126 for the
        // directory, 125 for giving up root, 127 for the exec. A test that sees one of them knows
        // the program never ran.
        if (!invocation.cwd.empty() && chdir(invocation.cwd.c_str()) != 0) _exit(126);
        if (invocation.unprivileged && geteuid() == 0) {
            // Comes after the pipes are in place and the directory is changed, so neither step
            // depends on the unprivileged user's rights.
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(125);
        }
        // An ignored signal stays ignored across exec. Resetting it makes the program start with
        // the default action, under which a write to a closed pipe kills, so surviving such a
        // write is the program's own doing.
        signal(SIGPIPE, SIG_DFL);
        execve(invocation.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its copies of the writing ends; otherwise the pipes would never report
    // end of file and the loop below would run until the timeout.
    close(out_pipe[1]);
    close(err_pipe[1]);

    Spawned result;
    // Both pipes are watched together. Reading one to its end first could leave the child blocked
    // on the other once that pipe is full.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::vector<char> buffer(1 << 20);
    // Number of pipes still being read; the loop ends when both have reached end of file, failed
    // or been left.
    int open_count = 2;
    bool killed = false;
    while (open_count > 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Compares whole seconds only, so with a limit of 60 the kill comes once the difference
        // reads 61.
        if (now.tv_sec - start.tv_sec > invocation.timeout_seconds) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // Wakes at least once a second even when the child is silent, so that the time limit above
        // is checked.
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // Hang-up counts as readable too: data may still be left in the pipe, and the read
            // returning 0 is what ends the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            // Asked only after new data on standard output; standard error is always read on,
            // because the tests want the error printed after the reader has left.
            const bool leave = i == 0 && n > 0 && invocation.leave_stdout_when &&
                               invocation.leave_stdout_when(result.out);
            if (n == 0 || (n < 0 && errno != EINTR) || leave) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can be watched on with the
                // same array.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Only the kill or a failed poll leaves descriptors open at this point.
    for (pollfd& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    rusage usage{};
    // Retried when a signal interrupts it. wait4 rather than waitpid, because it also delivers the
    // resource usage of this one child.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (killed) ADD_FAILURE() << invocation.program << " did not end within " << invocation.timeout_seconds << " s";
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // Linux gives this value in KiB.
    result.peak_rss_kib = usage.ru_maxrss;
    return result;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the scope.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ryn-fault-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
        // afterwards.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        // Reachable by the unprivileged user too.
        chmod(path_.c_str(), 0755);
    }
    // A copy would remove the directory a second time, or while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        // Gives the owner full rights back in case a test took them away, since entries cannot be
        // removed from a directory without write permission. Both calls take an error code, so the
        // destructor does not throw for a file system error.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// --- standard output whose reader goes away -------------------------------------

TEST(FaultEndToEnd, AReaderLeavingStandardOutputInMidRunEndsTheRunWithBrokenPipe) {
    const std::string a = "fault::a_passes";
    const std::string b = "fault::b_waits_for_the_reader_to_leave";
    const std::string json_a_ok = "{ \"type\": \"test\", \"name\": \"" + a + "\", \"event\": \"ok\" }\n";
    struct Row {
        const char* what;
        std::vector<std::string> args;
        Env env;
        // The reader leaves once it has read exactly this; `b` then returns
        // and the runner's next write meets the closed pipe.
        std::string read_before_leaving;
        std::string err;
    };
    // The expected output of each row ends before any result of `b`. In the rows that select all
    // three tests and write as they go, the bare `broken_pipe` also shows that the third test did
    // not run, since the junit row shows the line it leaves on standard error.
    const Row rows[] = {
        {"pretty, one thread: the label of b is open",
         {"--test-threads", "1"},
         {},
         "\nrunning 3 tests\ntest " + a + " ... ok\ntest " + b + " ... ",
         broken_pipe},
        {"pretty, two threads",
         {"--test-threads", "2", "fault::a", "fault::b"},
         {},
         "\nrunning 2 tests\ntest " + a + " ... ok\n",
         broken_pipe},
        {"terse", {"-q", "--test-threads", "1"}, {}, "\nrunning 3 tests\n.", broken_pipe},
        {"json",
         {"-Z", "unstable-options", "--format", "json", "--test-threads", "2", "fault::a", "fault::b"},
         unstable,
         "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 2 }\n"
         "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"" +
             a +
             "\" }\n"
             "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"" +
             b + "\" }\n" + json_a_ok,
         broken_pipe},
        // JUnit writes nothing between the declaration and the end of the
        // run, so every test runs and the document's end meets the error.
        {"junit",
         {"-Z", "unstable-options", "--format", "junit", "--test-threads", "1"},
         unstable,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
         "c_must_not_start_after_the_error ran\n" + broken_pipe},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The reader leaves by size alone; the comparison below then checks the content, and fails
        // if a read brought more than the expected bytes.
        Spawned result = spawn(
            {.program = fixture("fault_pipe"),
             .args = row.args,
             .env = row.env,
             .leave_stdout_when = [&](const std::string& out) { return out.size() >= row.read_before_leaving.size(); },
             .timeout_seconds = 60});
        EXPECT_EQ(result.out, row.read_before_leaving);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_EQ(result.signal, 0) << "a closed pipe must be a write error, not a broken-pipe signal";
    }
}

// --- log files that cannot be written --------------------------------------------

TEST(FaultEndToEnd, ALogFileThatCannotBeWrittenEndsTheRunWithItsError) {
    if (!can_run_unprivileged()) GTEST_SKIP() << "root here cannot give up its rights, so no file is read-only to it";
    TempDir temp;
    const std::string read_only_dir = temp.path() + "/read-only";
    // Mode 0555 has no write bit for anyone, so a log file cannot be created inside.
    ASSERT_EQ(mkdir(read_only_dir.c_str(), 0555), 0);
    const std::string read_only_file = temp.path() + "/read-only.log";
    // The open that creates a file may write to it whatever mode it asks for, so this succeeds
    // although later opens for writing are refused. close answers 0 only if the open gave a valid
    // descriptor.
    ASSERT_EQ(close(open(read_only_file.c_str(), O_CREAT | O_WRONLY, 0444)), 0);
    // A copy the unprivileged user can reach wherever the build lives (a
    // checkout in a private directory would refuse it the program itself).
    const std::string program = temp.path() + "/ryn-driver-selftest";
    std::filesystem::copy_file(selftest(), program);
    const std::string denied = io_error + "os error 13 (PermissionDenied): Permission denied\n";
    const std::string framing = "tests::framing_marks_final_packet";
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    // The numbers in the messages are Linux error codes: 13 is EACCES, 21 EISDIR and 28 ENOSPC.
    // `/dev/full` opens normally and fails each write with ENOSPC, which separates the rows
    // failing at the open from those failing at the first log line.
    const Row rows[] = {
        {"run, log in a read-only directory", {"--logfile", read_only_dir + "/log.txt"}, "", warning + denied},
        {"listing, log in a read-only directory",
         {"--list", "--logfile", read_only_dir + "/log.txt"},
         "",
         warning + denied},
        {"run, read-only log file", {"--logfile", read_only_file}, "", warning + denied},
        {"run, log path is a directory",
         {"--logfile", temp.path()},
         "",
         warning + io_error + "os error 21 (IsADirectory): Is a directory\n"},
        // Created fine, but the first log line cannot be written: the run
        // ends there, before the report's own text for that result.
        {"run, log on a full device",
         {"--logfile", "/dev/full", "--test-threads", "1", "framing"},
         "\nrunning 1 test\ntest " + framing + " ... ",
         warning + io_error + "os error 28 (StorageFull): No space left on device\n"},
        {"listing, log on a full device",
         {"--list", "--logfile", "/dev/full"},
         "tests::decodes_every_ryn21_exception_type: test\n",
         warning + io_error + "os error 28 (StorageFull): No space left on device\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Spawned result = spawn({.program = program, .args = row.args, .unprivileged = true});
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.exit_code, 101);
    }
    // A refused log must not leave an empty file behind either.
    EXPECT_FALSE(std::filesystem::exists(read_only_dir + "/log.txt"));
}

// --- thread creation refused -------------------------------------------------------

TEST(FaultEndToEnd, RefusedTestThreadsRunTheirTestsOnTheRunnersThread) {
    const std::string failing = "fault::fails_on_the_runners_thread";
    const std::string printing = "fault::prints_from_a_thread_it_starts";
    const std::string where = "fault::reports_where_it_runs";
    // Each test runs to its end when it is started, so results come in list
    // order whatever the thread count.
    const std::string report =
        "\nrunning 3 tests\n"
        "test " +
        failing +
        " ... FAILED\n"
        "test " +
        printing +
        " ... ok\n"
        "test " +
        where +
        " ... ok\n"
        "\nsuccesses:\n\n"
        "---- " +
        printing +
        " stdout ----\nfrom the body\nfrom the body's own thread\n\n"
        "---- " +
        where +
        " stdout ----\non the initial thread\n\n"
        "\nsuccesses:\n    " +
        printing + "\n    " + where +
        "\n"
        "\nfailures:\n\n"
        "---- " +
        failing +
        " stdout ----\nprinted before failing\n"
        "\nthread 'main' (TID) panicked at tests/fixtures/fault_threads.cpp:<L>:<C>:\nassertion failed: 1 + 1 == 3\n" +
        note +
        "\n"
        "\nfailures:\n    " +
        failing +
        "\n"
        "\ntest result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in <T>s\n\n";
    // One expected report serves both thread counts: with 4 threads asked for, the order and the
    // text must be the same as with 1.
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        Result result = run({.program = fixture("fault_threads"),
                             .args = {"--test-threads", threads, "--show-output"}});
        EXPECT_EQ(masked(result.out), report);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 101);
    }
}

// --- text that is not valid UTF-8 -------------------------------------------------

TEST(FaultEndToEnd, SettingsThatAreNotUtf8CountAsAbsent) {
    // The fixture holds 66 tests, so selecting one leaves 65 filtered out.
    const std::string passed =
        "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 65 filtered out; finished in <T>s\n\n";
    const std::string captured = "\nrunning 1 test\ntest fault::prints_a_line ... ok\n" + passed;
    // Reaches settings that count only with unstable options on. One test thread is asked for
    // throughout, so the expected text is the one-thread form.
    const std::vector<std::string> unlock = {"-Z", "unstable-options", "--test-threads", "1", "prints_a_line"};
    struct Row {
        const char* what;
        std::vector<std::string> args;
        Env env;
        std::string out;
        std::string err;
        int exit_code;
    };
    // The values break UTF-8 in different ways: `\xFF` never occurs in it, `\xC3` and `\xE9` start
    // a sequence that is not continued, and `\xED\xA0\x80` encodes a surrogate. In `4\xFF` the
    // leading digit must not be used as a seed. The rows with valid values show that the setting
    // would otherwise change the output.
    const Row rows[] = {
        {"thread count", {"prints_a_line"}, {{"RYN_TEST_THREADS", "\xFF"}}, captured, "", 0},
        {"no capture", {"--test-threads", "1", "prints_a_line"}, {{"RYN_TEST_NOCAPTURE", "\xC3"}}, captured, "", 0},
        // The same settings as valid text do take effect.
        {"no capture, valid",
         {"--test-threads", "1", "prints_a_line"},
         {{"RYN_TEST_NOCAPTURE", "1"}},
         "\nrunning 1 test\ntest fault::prints_a_line ... printed by the test\nok\n" + passed,
         "",
         0},
        {"unstable features",
         unlock,
         {{"RYN_TEST_UNSTABLE", "caf\xE9"}},
         "",
         "error: the option `Z` is only accepted on the preview channel\n",
         101},
        {"shuffle", unlock, {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE", "\xFF"}}, captured, "", 0},
        {"shuffle seed", unlock, {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE_SEED", "4\xFF"}}, captured, "", 0},
        {"shuffle seed, valid",
         unlock,
         {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE_SEED", "7"}},
         "\nrunning 1 test (shuffle seed: 7)\ntest fault::prints_a_line ... ok\n" + passed,
         "",
         0},
        {"time limits",
         {"-Z", "unstable-options", "--report-time", "--test-threads", "1", "prints_a_line"},
         {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_TIME_UNIT", "1,\xED\xA0\x80"}},
         "\nrunning 1 test\ntest fault::prints_a_line ... ok <<T>s>\n" + passed,
         "",
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Result result = run({.program = fixture("fault_capture"), .args = row.args, .env = row.env});
        EXPECT_EQ(masked(result.out), row.out);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.exit_code, row.exit_code);
    }
}

TEST(FaultEndToEnd, ArgumentsThatAreNotUtf8EndTheProgramBeforeAnythingIsDone) {
    // Starts empty and is each run's working directory, so any file created by a relative name
    // shows up in the last check.
    TempDir cwd;
    // Wraps the message in the text of a failed main; `quoted` is the argument as printed, with
    // its invalid bytes written as `\xNN`.
    auto refused = [](const std::string& quoted) { return main_failure("argument is not valid Unicode: " + quoted); };
    struct Row {
        const char* what;
        // Without a value the run keeps its usual program name; only the first row replaces it.
        std::optional<std::string> argv0;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int exit_code;
    };
    // `\xC0\xAF` is an overlong form of the slash. `\xF4\x90\x80\x80` would decode to 0x100000 +
    // 0x10000 = 0x110000, one past the last code point. `ok\xE2\x82` lacks the third byte of its
    // sequence. The four-byte character is valid and acts as a filter that matches none of the 3
    // tests.
    const Row rows[] = {
        {"program name", "\xFF", {}, "", refused("\"\\xFF\""), 101},
        {"after --", std::nullopt, {"--", "\xC0\xAF"}, "", refused("\"\\xC0\\xAF\""), 101},
        {"a surrogate", std::nullopt, {"\xED\xA0\x80"}, "", refused("\"\\xED\\xA0\\x80\""), 101},
        {"beyond U+10FFFF", std::nullopt, {"\xF4\x90\x80\x80"}, "", refused("\"\\xF4\\x90\\x80\\x80\""), 101},
        {"cut short", std::nullopt, {"ok\xE2\x82"}, "", refused("\"ok\\xE2\\x82\""), 101},
        // Checked before the log file would be created under that name.
        {"log file name", std::nullopt, {"--logfile", "log\xFF"}, "", refused("\"log\\xFF\""), 101},
        {"valid four-byte character",
         std::nullopt,
         {"\xF0\x9F\x98\x80"},
         "\nrunning 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out; "
         "finished in <T>s\n\n",
         "",
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Result result = run({.program = selftest(), .args = row.args, .argv0 = row.argv0, .cwd = cwd.path()});
        EXPECT_EQ(masked(result.out), row.out);
        // Standard error is masked here too, as the failure text of main can carry details that
        // vary between runs or builds.
        EXPECT_EQ(masked(result.err), row.err);
        EXPECT_EQ(result.exit_code, row.exit_code);
    }
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// --- capture under load --------------------------------------------------------------

constexpr std::size_t quarter_gibibyte = std::size_t{256} << 20;

// What fault::quarter_gibibyte prints (see tests/fixtures/fault_capture.cpp).
std::string quarter_gibibyte_lines() {
    std::string text;
    text.reserve(quarter_gibibyte);
    char number[24];
    for (std::size_t i = 0; text.size() < quarter_gibibyte; ++i) {
        std::snprintf(number, sizeof number, "%016zu ", i);
        text += number;
        text.append(46, static_cast<char>('a' + i % 26));
        text += '\n';
    }
    return text;
}

// Uses `spawn` for its peak memory figure; the content test and the memory test share the same
// command.
Spawned run_quarter_gibibyte() {
    return spawn({.program = fixture("fault_capture"), .args = {"quarter_gibibyte", "--show-output"}});
}

TEST(FaultEndToEnd, AQuarterGibibyteOfCapturedOutputIsReportedWhole) {
    const std::string name = "fault::quarter_gibibyte";
    const std::string head = "\nrunning 1 test\ntest " + name + " ... ok\n\nsuccesses:\n\n---- " + name +
                             " stdout ----\n";
    const std::string lines = quarter_gibibyte_lines();
    const std::string tail = "\n\nsuccesses:\n    " + name +
                             "\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 65 filtered out; "
                             "finished in <T>s\n\n";
    Spawned result = run_quarter_gibibyte();
    const std::string& out = result.out;
    // Stops the test on short output, because the substr calls below throw when they start past
    // the end.
    ASSERT_GE(out.size(), head.size() + lines.size());
    EXPECT_EQ(out.substr(0, head.size()), head);
    // Compared as a whole but reported briefly: a failure must not print
    // 256 MiB.
    const bool whole = out.compare(head.size(), lines.size(), lines) == 0;
    EXPECT_TRUE(whole) << first_difference(out.substr(head.size(), lines.size()), lines);
    // Only the tail holds a duration, so the mask does not have to go over the captured lines.
    EXPECT_EQ(mask_durations(out.substr(head.size() + lines.size())), tail);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(FaultEndToEnd, CapturingAQuarterGibibyteNeedsAFewTimesItsSizeInMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Skipping returns from the test, so nothing below runs in a sanitizer build.
    GTEST_SKIP() << "the sanitizers' shadow memory and quarantine of freed blocks multiply the resident size, "
                    "so the bound only holds for an ordinary build";
#endif
    Spawned result = run_quarter_gibibyte();
    // Must hold before measuring: a run that ended early would have a small peak and pass the
    // bound for the wrong reason.
    ASSERT_EQ(result.exit_code, 0);
    // KiB are turned into bytes first: a peak of 1,048,576 KiB is 1 GiB, which gives a multiple of
    // 4.0, the most that is accepted.
    const double multiple = static_cast<double>(result.peak_rss_kib) * 1024 / static_cast<double>(quarter_gibibyte);
    RecordProperty("peak_rss_kib", std::to_string(result.peak_rss_kib));
    // The buffer, the copy handed to the report, and what the report builds
    // to print it; anything beyond that is a copy too many.
    EXPECT_LE(multiple, 4.0) << "peak resident size " << result.peak_rss_kib << " KiB";
    std::printf("peak resident size %ld KiB, %.2f times the captured bytes\n", result.peak_rss_kib, multiple);
}

// Every line that fault::many_NN's body and the thread it starts print lands
// in that test's output, in order, none lost, none elsewhere.
TEST(FaultEndToEnd, SixtyFourTestsOnSixteenThreadsKeepEveryLineInTheirOwnOutput) {
    constexpr int tests = 64;
    constexpr int lines = 10'000;
    Result result = run({.program = fixture("fault_capture"),
                         .args = {"fault::many_", "--test-threads", "16", "--show-output"},
                         .timeout_seconds = 300});
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::string& out = result.out;

    // The section lies between the first "successes:" heading and the second.
    const std::string heading = "\nsuccesses:\n";
    const std::size_t first = out.find(heading);
    ASSERT_NE(first, std::string::npos);
    // The search starts behind the first heading. The first one opens the captured blocks, the
    // second the plain list of names.
    const std::size_t second = out.find(heading, first + heading.size());
    ASSERT_NE(second, std::string::npos);
    const std::string section = out.substr(first + heading.size(), second - first - heading.size());

    // Parsed by hand: 1.28 million lines through std::regex would take
    // minutes in a sanitizer build.
    auto two_digits = [](std::string_view text) -> int {
        // isdigit is undefined for negative values, which a plain char may hold for bytes above
        // 127, hence the casts. The answer -1 stands for anything but two digits.
        if (text.size() != 2 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
            !std::isdigit(static_cast<unsigned char>(text[1])))
            return -1;
        return (text[0] - '0') * 10 + (text[1] - '0');
    };
    auto five_digits = [](std::string_view text) -> int {
        // The fixed width fits line numbers 00000 to 09999: "00042" gives 42. A malformed number
        // gives -1, which never equals a counter that starts at 0.
        if (text.size() != 5) return -1;
        int value = 0;
        for (char c : text) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    const std::string_view header_start = "---- fault::many_";
    const std::string_view header_end = " stdout ----";
    // Keyed by the test's number. An entry appears when its header is met, so a number already
    // present means a second block for that test.
    std::map<int, std::pair<int, int>> next;  // per test: next body line, next thread line
    // Number of the test whose block is being read, or -1 between blocks.
    int current = -1;
    std::size_t checked = 0;
    ASSERT_EQ(section.substr(0, 1), "\n");  // the line feed before the first block
    const std::string_view text(section);
    for (std::size_t start = 1; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string_view::npos);
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // The printed lines are never empty, so an empty line can only end a block.
        if (line.empty()) {
            current = -1;  // the line feed that closes a block
            continue;
        }
        if (line.starts_with(header_start) && line.ends_with(header_end)) {
            ASSERT_EQ(current, -1) << "a block starts inside another: " << line;
            // Cuts the number out from between the fixed parts: "---- fault::many_07 stdout ----"
            // leaves "07", hence 7.
            current = two_digits(line.substr(header_start.size(),
                                             line.size() - header_start.size() - header_end.size()));
            ASSERT_NE(current, -1) << line;
            ASSERT_FALSE(next.contains(current)) << "two blocks for one test: " << line;
            next[current] = {0, 0};
            continue;
        }
        // "many_NN body IIIII" or "many_NN thread IIIII"
        const std::size_t space = line.find(' ');
        // In "many_07 body 00042" the spaces are at 7 and 12, so the printer is the 12 - 7 - 1 = 4
        // characters between them.
        const std::size_t last_space = line.rfind(' ');
        ASSERT_TRUE(line.starts_with("many_") && space == 7 && last_space > space) << "not a printed line: " << line;
        const std::string_view printer = line.substr(space + 1, last_space - space - 1);
        ASSERT_TRUE(printer == "body" || printer == "thread") << "not a printed line: " << line;
        ASSERT_EQ(two_digits(line.substr(5, 2)), current) << "a line in another test's output: " << line;
        // Body and thread are counted apart because they may interleave in any way; only the order
        // within each is fixed. Being a reference, the increment below moves the stored counter
        // on.
        int& expected = printer == "body" ? next[current].first : next[current].second;
        ASSERT_EQ(five_digits(line.substr(last_space + 1)), expected) << "lost or out of order: " << line;
        ++expected;
        ++checked;
    }
    ASSERT_EQ(next.size(), static_cast<std::size_t>(tests));
    for (const auto& [test, counts] : next) {
        SCOPED_TRACE("many_" + std::to_string(test));
        EXPECT_EQ(counts.first, lines);
        EXPECT_EQ(counts.second, lines);
    }
    // 64 tests times 2 printers times 10,000 lines makes 1,280,000.
    EXPECT_EQ(checked, static_cast<std::size_t>(tests) * 2 * lines);
    RecordProperty("lines_checked", std::to_string(checked));

    std::set<std::string> ok_lines;
    // Goes through the lines before the first "successes:" heading only. The results come in any
    // order with 16 threads, so they are gathered in a set, where a repeated line counts once and
    // cannot hide a missing one.
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos && at < first; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        if (line.starts_with("test fault::many_") && line.ends_with(" ... ok")) ok_lines.insert(line);
    }
    EXPECT_EQ(ok_lines.size(), static_cast<std::size_t>(tests));
    EXPECT_TRUE(out.starts_with("\nrunning 64 tests\n"));
    const std::string summary =
        "\ntest result: ok. 64 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; finished in <T>s\n\n";
    // Masks only the last 200 bytes, which are enough for the summary line; the minimum keeps the
    // start from wrapping below zero on shorter output.
    EXPECT_TRUE(mask_durations(out.substr(out.size() - std::min<std::size_t>(out.size(), 200))).ends_with(summary));
}

}  // namespace
}  // namespace ryn::e2e
