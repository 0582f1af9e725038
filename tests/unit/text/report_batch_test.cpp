#include "runner/text/report_batch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "runner/capture/capture_threads.hpp"
#include "runner/failure/failure.hpp"
#include "runner/failure/fatal_signals.hpp"
#include "tests/e2e/support/scratch_files.hpp"

namespace ryn::runner {
namespace {

using test_files::read_file;
using test_files::TempDir;

// Where the batch under test writes: a descriptor of the test's own.
int batch_fd = -1;
int batch_descriptor() noexcept { return batch_fd; }

// A batch on the calling thread writing into a scratch file, stopped at the
// end of the scope whatever the test did.
class BatchIntoFile {
public:
    BatchIntoFile() {
        if (!dir_.ok()) return;
        batch_fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        started_ = batch_fd >= 0 && start_report_batch(batch_descriptor);
    }
    ~BatchIntoFile() {
        (void)stop_report_batch();  // the test has checked what it wanted
        if (batch_fd >= 0) ::close(batch_fd);
        batch_fd = -1;
    }
    bool started() const { return started_; }
    std::string path() const { return dir_ / "out"; }
    std::string written() const { return read_file(path()); }

private:
    TempDir dir_{"ryn_report_batch"};
    bool started_ = false;
};

TEST(ReportBatch, GathersPiecesUntilFlushedThenWritesEveryByteInOrder) {
    BatchIntoFile batch;
    ASSERT_TRUE(batch.started());
    EXPECT_TRUE(report_batch_owned_here());
    EXPECT_EQ(report_batch_due(), std::nullopt) << "nothing gathered, nothing due";

    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(write_to_report_batch("test a ... "));
    ASSERT_TRUE(write_to_report_batch(std::string_view("ok\0\n", 4)));
    ASSERT_TRUE(write_to_report_batch(""));
    EXPECT_EQ(batch.written(), "") << "gathered, not written";
    const auto due = report_batch_due();
    ASSERT_TRUE(due.has_value());
    EXPECT_GE(*due, before + report_batch_delay);
    EXPECT_LE(*due, std::chrono::steady_clock::now() + report_batch_delay);

    ASSERT_TRUE(flush_report_batch());
    EXPECT_EQ(batch.written(), std::string("test a ... ok\0\n", 15));
    EXPECT_EQ(report_batch_due(), std::nullopt);
    ASSERT_TRUE(flush_report_batch()) << "flushing nothing is no error";

    ASSERT_TRUE(write_to_report_batch("test b ... ok\n"));
    ASSERT_TRUE(stop_report_batch()) << "stopping writes out what is left";
    EXPECT_EQ(batch.written(), std::string("test a ... ok\0\ntest b ... ok\n", 29));
    EXPECT_FALSE(report_batch_owned_here());
}

TEST(ReportBatch, WritesOutWhenFullAndALargerPieceAfterWhatCameBefore) {
    BatchIntoFile batch;
    ASSERT_TRUE(batch.started());
    const std::string almost_full(report_batch_capacity - 1, 'x');
    ASSERT_TRUE(write_to_report_batch(almost_full));
    ASSERT_TRUE(write_to_report_batch("y"));
    EXPECT_EQ(batch.written(), "") << "exactly full still fits";
    ASSERT_TRUE(write_to_report_batch("z"));
    EXPECT_EQ(batch.written(), almost_full + "y") << "one byte more writes the full batch out first";

    const std::string larger(report_batch_capacity + 1, 'L');
    ASSERT_TRUE(write_to_report_batch(larger));
    EXPECT_EQ(batch.written(), almost_full + "yz" + larger) << "a piece larger than the batch goes out after it";
    EXPECT_EQ(report_batch_due(), std::nullopt);
}

TEST(ReportBatch, APieceArrivingAfterTheDelayWritesOutWhatWaited) {
    BatchIntoFile batch;
    ASSERT_TRUE(batch.started());
    ASSERT_TRUE(write_to_report_batch("old "));
    std::this_thread::sleep_for(report_batch_delay + std::chrono::milliseconds(10));
    ASSERT_TRUE(write_to_report_batch("new"));
    EXPECT_EQ(batch.written(), "old ") << "the piece that waited went out; the new one waits in its turn";
    ASSERT_TRUE(flush_report_batch());
    EXPECT_EQ(batch.written(), "old new");
}

TEST(ReportBatch, BelongsToTheThreadThatStartedIt) {
    BatchIntoFile batch;
    ASSERT_TRUE(batch.started());
    ASSERT_TRUE(write_to_report_batch("gathered"));
    std::thread([] {
        EXPECT_FALSE(report_batch_owned_here());
        EXPECT_EQ(report_batch_due(), std::nullopt);
        EXPECT_TRUE(flush_report_batch()) << "nothing to do off the owner's thread";
        EXPECT_FALSE(start_report_batch(batch_descriptor)) << "one batch at a time";
        EXPECT_TRUE(stop_report_batch()) << "only the owner stops it";
    }).join();
    EXPECT_EQ(batch.written(), "");
    EXPECT_TRUE(report_batch_owned_here());
    ASSERT_TRUE(stop_report_batch());
    EXPECT_EQ(batch.written(), "gathered");
    // Stopped, it can be started again, by any thread.
    std::thread([] {
        EXPECT_TRUE(start_report_batch(batch_descriptor));
        EXPECT_TRUE(stop_report_batch());
    }).join();
}

TEST(ReportBatch, KeepsItsFirstWriteErrorUntilStartedAgain) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    batch_fd = fds[1];
    ASSERT_TRUE(start_report_batch(batch_descriptor));
    EXPECT_TRUE(write_to_report_batch("gathered")) << "nothing is written yet";
    const IoResult flushed = flush_report_batch();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), IoError{EPIPE});
    const IoResult later = write_to_report_batch("later");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), IoError{EPIPE});
    const IoResult stopped = stop_report_batch();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), IoError{EPIPE});
    std::signal(SIGPIPE, previous);
    ::close(fds[1]);

    BatchIntoFile fresh;
    ASSERT_TRUE(fresh.started());
    EXPECT_TRUE(write_to_report_batch("fresh"));
    EXPECT_TRUE(flush_report_batch());
    EXPECT_EQ(fresh.written(), "fresh");
}

// How a child process ended, and what its batch wrote.
struct ChildEnd {
    std::string written;
    int exit_status = -1;  // when it exited
    int signal = 0;        // when a signal ended it
};

// Runs `ending` in a child whose batch has gathered "earlier lines\n" into a
// pipe, with the fatal-signal handlers of a run installed and its threads
// prepared as a run's are; the child's crash reports go nowhere. The child gives up after 20 seconds, so nothing hangs.
template <class Ending>
ChildEnd run_child_that_ends(Ending ending) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(20);
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
        install_fatal_signal_handlers();
        install_capture_inheritance();
        batch_fd = fds[1];
        if (!start_report_batch(batch_descriptor) || !write_to_report_batch("earlier lines\n")) ::_exit(90);
        ending();
        ::_exit(91);  // the ending did not end the process
    }
    ::close(fds[1]);
    ChildEnd end;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        end.written.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) end.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

[[gnu::noinline]] unsigned recurse(unsigned depth) {
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth == 0) return 0;
    return recurse(depth + 1) + static_cast<unsigned char>(frame[(depth * 7) % sizeof frame]);
}

void fails_where_it_cannot_unwind() noexcept { raise_failure(Payload::of_static("cannot unwind")); }

// Every way a process ends without handing the ending to the runner writes
// the gathered lines out first, from whichever thread ends it.
TEST(ReportBatchEnding, EveryEndingOfTheProcessWritesTheGatheredLinesFirst) {
    struct Row {
        const char* what;
        void (*ending)();
        int exit_status;
        int signal;
    };
    const Row rows[] = {
        {"exit on another thread", [] { std::thread([] { std::exit(3); }).join(); }, 3, 0},
        {"_exit on another thread", [] { std::thread([] { ::_exit(4); }).join(); }, 4, 0},
        {"exit on the batch's own thread", [] { std::exit(5); }, 5, 0},
        {"abort on another thread", [] { std::thread([] { std::abort(); }).join(); }, -1, SIGABRT},
        // An illegal instruction, which the sanitizers leave to the program.
        {"a fault on the batch's own thread", [] { ::raise(SIGILL); }, -1, SIGILL},
        {"an abort sent from outside", [] { ::kill(::getpid(), SIGABRT); }, -1, SIGABRT},
        {"a failure that cannot unwind, on another thread",
         [] { std::thread([] { fails_where_it_cannot_unwind(); }).join(); }, -1, SIGABRT},
        {"a stack overflow on another thread", [] { std::thread([] { static_cast<void>(recurse(1)); }).join(); }, -1,
         SIGABRT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ChildEnd end = run_child_that_ends(row.ending);
        EXPECT_EQ(end.written, "earlier lines\n");
        EXPECT_EQ(end.exit_status, row.exit_status);
        EXPECT_EQ(end.signal, row.signal);
    }
}

// A child of a fork has a copy of its parent's gathered bytes: they are the
// parent's to write, so the child's ending leaves them alone.
TEST(ReportBatchEnding, AForkedChildLeavesItsParentsLinesAlone) {
    const ChildEnd end = run_child_that_ends([] {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) std::exit(7);
        int status = 0;
        while (::waitpid(grandchild, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) ::_exit(92);
        std::exit(8);
    });
    EXPECT_EQ(end.written, "earlier lines\n") << "once, by the process that gathered them";
    EXPECT_EQ(end.exit_status, 8);
}

}  // namespace
}  // namespace ryn::runner
