#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <threads.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "failure_fd_capture.hpp"
#include "runner/capture/capture.hpp"
#include "runner/capture/capture_threads.hpp"
#include "runner/failure/failure.hpp"

namespace ryn::runner {
namespace {

using capture_test::ChildEnd;
using capture_test::run_in_child;
using failure_test::bytes_on_fd_at_once;
using failure_test::bytes_written_to;

// The runner prepares the standard streams at start-up, before any test can
// move descriptor 1 (as bytes_written_to does); so does this program, so that
// the order the tests run in does not decide which file counts as stdout's
// own (--gtest_shuffle).
class PreparedStreams : public ::testing::Environment {
    void SetUp() override { prepare_standard_streams(); }
};
// The initialiser runs before main, which registers the environment in time for the first test.
// GoogleTest owns the object from then on and deletes it, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const prepared_streams =
    ::testing::AddGlobalTestEnvironment(new PreparedStreams);

// Runs `print` with a fresh buffer as the calling thread's target.
template <class F>
std::string captured_from(F&& print) {
    auto buffer = std::make_shared<CaptureBuffer>();
    {
        // The inner block ends the scope before the contents are read, so the previous target is
        // back by the time the caller compares and reports. The scope also restores it if `print`
        // throws.
        ScopedCaptureTarget scope(buffer);
        print();
    }
    return buffer->contents();
}

// A variadic function is needed to reach vfprintf, which takes a va_list. The attribute has the
// compiler check the arguments from the third on against the format in the second.
[[gnu::format(printf, 2, 3)]] void print_with(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stream, format, arguments);
    va_end(arguments);
}

TEST(CaptureBuffer, AppendsInOrderAndCopies) {
    CaptureBuffer buffer;
    EXPECT_EQ(buffer.contents(), "");
    buffer.append("one ");
    // The explicit length carries the zero byte along: 3 + 1 + 5 = 9 bytes. With the 4 of "one "
    // the buffer then holds 13, which a copy stopping at the zero would miss.
    buffer.append(std::string_view("two\0three", 9));
    EXPECT_EQ(buffer.contents(), std::string("one two\0three", 13));
    EXPECT_FALSE(buffer.abandoned());
}

// Unlike contents, which copies, take empties the buffer. The second round shows that it can still
// be appended to and returns only the newer bytes.
TEST(CaptureBuffer, TakeMovesTheBytesOutAndLeavesItEmpty) {
    CaptureBuffer buffer;
    buffer.append("taken");
    EXPECT_EQ(buffer.take(), "taken");
    EXPECT_EQ(buffer.contents(), "");
    buffer.append("later");
    EXPECT_EQ(buffer.take(), "later");
}

// An Appender destroyed by an exception marks the buffer as abandoned, but what it had appended
// stays and later appends still work. Neither a lock left held nor a discarded "half" would pass.
TEST(CaptureBuffer, StaysUsableAfterAThreadUnwoundHoldingItsLock) {
    CaptureBuffer buffer;
    buffer.append("before ");
    // The exception is caught inside the thread, since one leaving a thread's function ends the
    // program. The join orders the thread's append before the checks below.
    std::thread([&] {
        try {
            CaptureBuffer::Appender appender(buffer);
            appender.append("half");
            throw std::runtime_error("gone while appending");
        } catch (const std::runtime_error&) {
        }
    }).join();
    EXPECT_TRUE(buffer.abandoned());
    buffer.append(" after");
    EXPECT_EQ(buffer.contents(), "before half after");
}

TEST(CaptureBuffer, AnAppendThatRunsOutOfMemoryMarksTheBufferAndKeepsWhatCameBefore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit here";
#endif
    // In a child under an address-space limit: appends of a mebibyte each
    // until one fails; that one leaves the buffer marked, and every byte of
    // the appends before it is still there.
    const ChildEnd end = run_in_child([&] {
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (std::size_t{96} << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        CaptureBuffer buffer;
        // Bytes that do not repeat, which the buffer keeps as they are: a
        // mebibyte of one letter would compress to next to nothing.
        std::string piece(std::size_t{1} << 20, '\0');
        std::uint64_t state = 1;
        for (char& c : piece) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            c = static_cast<char>(state >> 56);
        }
        std::size_t kept = 0;
        bool failed = false;
        for (int i = 0; i < 4096 && !failed; ++i) {
            try {
                buffer.append(piece);
                kept += piece.size();
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
        if (!failed) _exit(4);
        if (!buffer.abandoned()) _exit(5);
        return buffer.take().size() >= kept ? 0 : 6;
    });
    ASSERT_TRUE(end.forked);
    ASSERT_FALSE(end.hung) << "the child hung";
    ASSERT_TRUE(WIFEXITED(end.status)) << "the child ended by signal "
                                       << (WIFSIGNALED(end.status) ? WTERMSIG(end.status) : 0);
    EXPECT_NE(WEXITSTATUS(end.status), 5) << "the failed append left the buffer unmarked";
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

TEST(CaptureBuffer, AppendingDuringUnwindingIsNotAbandoning) {
    // A destructor that prints while an exception passes is ordinary.
    CaptureBuffer buffer;
    // `prints` is destroyed while the exception is on its way out, but its append starts and
    // finishes inside the destructor. Whether some exception is in flight is therefore not enough
    // to call a buffer abandoned; the exception has to pass through the append itself.
    try {
        struct Prints {
            CaptureBuffer& buffer;
            ~Prints() { buffer.append("from a destructor"); }
        } prints{buffer};
        throw std::runtime_error("passing through");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(buffer.abandoned());
    EXPECT_EQ(buffer.contents(), "from a destructor");
}

// The target goes from none to first, second, first and none again. Ending on none matters,
// because other tests on this thread assert that there is no target.
TEST(CaptureTarget, SetReturnsThePreviousAndScopesRestoreIt) {
    auto first = std::make_shared<CaptureBuffer>();
    auto second = std::make_shared<CaptureBuffer>();
    EXPECT_EQ(current_capture_target(), nullptr);
    EXPECT_EQ(set_capture_target(first), nullptr);
    {
        ScopedCaptureTarget scope(second);
        EXPECT_EQ(current_capture_target(), second);
    }
    EXPECT_EQ(current_capture_target(), first);
    EXPECT_EQ(set_capture_target(nullptr), first);
    EXPECT_EQ(current_capture_target(), nullptr);
}

TEST(CaptureTarget, EveryPrintFacilityLandsInTheBuffer) {
    struct Row {
        const char* facility;
        void (*print)();
        // std::string with an explicit length, because the fwrite row expects a zero byte inside
        // its 8 bytes.
        std::string expected;
    };
    // Narrow and wide rows print to the same stdout and stderr in turn. On a real stream the first
    // print fixes the orientation and the other kind then fails, so captured prints must not
    // depend on it.
    const Row rows[] = {
        {"printf", [] { std::printf("%s %d", "printf", 1); }, "printf 1"},
        {"puts", [] { std::puts("puts"); }, "puts\n"},
        {"fputs stdout", [] { std::fputs("fputs", stdout); }, "fputs"},
        {"fwrite stdout", [] { std::fwrite("fwrite\0!", 1, 8, stdout); }, std::string("fwrite\0!", 8)},
        {"putchar", [] { std::putchar('c'); }, "c"},
        {"fprintf stderr", [] { std::fprintf(stderr, "err %u", 7u); }, "err 7"},
        {"fputc stderr", [] { std::fputc('e', stderr); }, "e"},
        {"perror",
         [] {
             errno = ENOENT;
             std::perror("open");
         },
         "open: No such file or directory\n"},
        {"cout", [] { std::cout << "cout " << 42 << ' ' << 1.5 << std::endl; }, "cout 42 1.5\n"},
        {"cerr", [] { std::cerr << "cerr"; }, "cerr"},
        {"clog", [] { std::clog << "clog" << std::flush; }, "clog"},
        {"long printf", [] { std::printf("%s", std::string(20000, 'L').c_str()); }, std::string(20000, 'L')},
        {"vfprintf stderr", [] { print_with(stderr, "v%c", 'f'); }, "vf"},
        {"fputs_unlocked", [] { fputs_unlocked("unlocked", stdout); }, "unlocked"},
        {"putchar_unlocked", [] { putchar_unlocked('u'); }, "u"},
        {"fwrite of items", [] { std::fwrite("abcdef", 2, 3, stdout); }, "abcdef"},
        {"wprintf", [] { std::wprintf(L"wide %d %ls", 3, L"text"); }, "wide 3 text"},
        {"long wprintf", [] { std::wprintf(L"%ls", std::wstring(5000, L'W').c_str()); }, std::string(5000, 'W')},
        {"fwprintf stderr", [] { std::fwprintf(stderr, L"%lc", L'e'); }, "e"},
        {"fputws putwc putwchar",
         [] {
             // The three calls alternate between stdout and stderr; one shared buffer keeps them
             // in call order.
             std::fputws(L"ws ", stdout);
             std::putwc(L'c', stderr);
             std::putwchar(L'!');
         },
         "ws c!"},
        {"wcout", [] { std::wcout << L"wcout " << 7 << std::endl; }, "wcout 7\n"},
        {"cout after sync_with_stdio(false)",
         [] {
             // This setting is not undone and holds for the rest of the process. Standing last, it
             // leaves the other rows of this table to run before it.
             std::ios::sync_with_stdio(false);
             std::cout << "still";
         },
         "still"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.facility);
        std::string leaked_out;
        std::string leaked_err = bytes_written_to(2, [&] {
            // The comparison runs while descriptors 1 and 2 point at pipes but after the target is
            // gone, so a mismatch prints its message into `leaked_out` and the check below repeats
            // it.
            leaked_out = bytes_written_to(1, [&] { EXPECT_EQ(captured_from(row.print), row.expected); });
        });
        EXPECT_EQ(leaked_out, "");
        EXPECT_EQ(leaked_err, "");
    }
}

// stdio and iostreams share one buffer here, and text held back in a stream of its own would come
// out of order.
TEST(CaptureTarget, StdioAndIostreamsKeepTheirOrder) {
    EXPECT_EQ(captured_from([] {
                  std::printf("1 ");
                  std::cout << "2 ";
                  std::fputs("3 ", stderr);
                  std::cerr << "4 ";
                  std::putchar('5');
                  std::clog << ' ' << 6;
              }),
              "1 2 3 4 5 6");
}

TEST(CaptureTarget, ReturnValuesAndErrorsAreTheCLibrarys) {
    struct Row {
        const char* call;
        int (*print)();
        int expected;
    };
    // Expected values follow the C library's own counting: "%05d" of 42 gives "00042", so 5;
    // putchar converts 0x1ff to an unsigned char, so 0xff; puts adds a line feed to 4 bytes, so 5;
    // fwrite reports 2 items, not 4 bytes.
    const Row rows[] = {
        {"printf counts bytes", [] { return std::printf("%05d", 42); }, 5},
        {"putchar gives the byte back", [] { return std::putchar(0x1ff); }, 0xff},
        {"puts counts the line feed", [] { return std::puts("four"); }, 5},
        {"fwrite counts items", [] { return static_cast<int>(std::fwrite("abcd", 2, 2, stdout)); }, 2},
        {"wprintf counts wide characters", [] { return std::wprintf(L"%ls", L"wide"); }, 4},
        // The C locale has no byte form for this character: as on a stream.
        {"wprintf of an unconvertible character", [] { return std::wprintf(L"%lc", L'\u00e9'); }, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        int result = 0;
        // captured_from returns the text, which is of no interest here, so the call's result comes
        // out through the reference.
        captured_from([&] { result = row.print(); });
        EXPECT_EQ(result, row.expected);
    }
}

TEST(CaptureTarget, StandardStreamsStayOnTheirDescriptors) {
    prepare_standard_streams();
    EXPECT_EQ(fileno(stdout), 1);
    EXPECT_EQ(fileno(stderr), 2);
    // Inside the capture, write goes straight to the descriptor and ends in the pipe, while printf
    // goes to the buffer. The two texts must not cross.
    std::string out = bytes_written_to(1, [] {
        EXPECT_EQ(captured_from([] {
                      EXPECT_EQ(fileno(stdout), 1);
                      (void)!write(fileno(stdout), "raw ", 4);
                      std::printf("captured");
                  }),
                  "captured");
    });
    EXPECT_EQ(out, "raw ");
}

TEST(CaptureTarget, AReopenedStdoutWritesToItsFileUntilItIsBack) {
    prepare_standard_streams();
    char path[] = "/tmp/ryn-capture-unit-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp leaves the file open, but freopen opens it by path, so only the name is needed.
    close(fd);
    // "Back" means on the file descriptor 1 had when the streams were
    // prepared, so descriptor 1 is left as it is around this test.
    bool reopened = false;
    EXPECT_EQ(captured_from([&] {
                  std::printf("before ");
                  // freopen closes what descriptor 1 referred to; the duplicate keeps the old file
                  // open so that it can be put back.
                  const int saved = dup(1);
                  reopened = std::freopen(path, "w", stdout) == stdout;
                  std::printf("in the file");
                  // Has to come before dup2: text still in the stream's buffer would otherwise be
                  // flushed to the restored file instead of this one.
                  std::fflush(stdout);
                  // stdout is still the same stream on descriptor 1, but the file behind it is the
                  // first one again, so the next printf is captured.
                  dup2(saved, 1);
                  close(saved);
                  std::printf("after");
              }),
              "before after");
    EXPECT_TRUE(reopened);
    std::ifstream in(path);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    EXPECT_EQ(written, "in the file");
}

// The child inherits a copy of the target, and bytes put into that copy would vanish with the
// child. They have to go to its descriptor 1, here the pipe, while the parent's text stays in the
// parent's buffer.
TEST(CaptureTarget, AForkedChildPrintsToItsStreams) {
    prepare_standard_streams();
    std::string out = bytes_written_to(1, [] {
        EXPECT_EQ(captured_from([] {
                      std::printf("parent ");
                      pid_t child = fork();
                      if (child == 0) {
                          std::printf("child");
                          std::cout << " and cout";
                          // _exit flushes no stdio buffers, so "child" arrives only if the print
                          // has already reached the descriptor.
                          _exit(0);
                      }
                      int status = 0;
                      // Waiting here makes sure the child's bytes are in the pipe before the
                      // descriptor is restored and the pipe read.
                      waitpid(child, &status, 0);
                      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                  }),
                  "parent ");
    });
    EXPECT_EQ(out, "child and cout");
}

TEST(CaptureTarget, DirectDescriptorWritesAreNotCaptured) {
    std::string captured;
    // Capture works at the print functions and not at the descriptor, so a bare write passes it
    // by.
    std::string out = bytes_written_to(1, [&] { captured = captured_from([] { (void)!write(1, "raw", 3); }); });
    EXPECT_EQ(captured, "");
    EXPECT_EQ(out, "raw");
}

TEST(CaptureTarget, WithoutTargetBytesReachTheDescriptorsAtOnce) {
    prepare_standard_streams();
    struct Row {
        const char* facility;
        int fd;
        void (*print)();
        std::string expected;
    };
    // None of the texts ends in a line feed, so a line-buffered stream would hold them back and
    // the check would see nothing.
    const Row rows[] = {
        {"printf", 1, [] { std::printf("no newline, no flush"); }, "no newline, no flush"},
        {"cout", 1, [] { std::cout << "cout without endl"; }, "cout without endl"},
        {"putchar", 1, [] { std::putchar('p'); }, "p"},
        {"fputs stderr", 2, [] { std::fputs("to stderr", stderr); }, "to stderr"},
        {"clog", 2, [] { std::clog << "clog"; }, "clog"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.facility);
        ASSERT_EQ(current_capture_target(), nullptr);
        // The pipe is read while the descriptor still points at it, before anything could flush
        // the stream on the way out.
        EXPECT_EQ(bytes_on_fd_at_once(row.fd, row.print), row.expected);
    }
}

TEST(CaptureTarget, IsPerThread) {
    // Two threads print at the same time into buffers of their own; a target
    // shared by accident would mix their lines.
    constexpr int lines = 200;
    auto a = std::make_shared<CaptureBuffer>();
    auto b = std::make_shared<CaptureBuffer>();
    std::atomic<int> ready{0};
    auto printer = [&](std::shared_ptr<CaptureBuffer> buffer, char letter) {
        ScopedCaptureTarget scope(buffer);
        // Counted after the target is set: neither thread prints until both have one, so the two
        // loops overlap while both targets are active.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (int i = 0; i < lines; ++i) {
            // Even lines go through stdio and odd ones through iostreams, so both paths are
            // checked for mixing.
            if (i % 2 == 0) std::printf("%c\n", letter);
            else
                std::cout << letter << '\n';
        }
    };
    std::thread ta(printer, a, 'a');
    std::thread tb(printer, b, 'b');
    ta.join();
    tb.join();
    // Each buffer must hold 200 lines of its own letter, 400 bytes, with no byte of the other's.
    std::string expected_a, expected_b;
    for (int i = 0; i < lines; ++i) {
        expected_a += "a\n";
        expected_b += "b\n";
    }
    EXPECT_EQ(a->contents(), expected_a);
    EXPECT_EQ(b->contents(), expected_b);
}

TEST(CaptureInheritance, ThreadsOfEveryKindCaptureIntoTheStartersBuffer) {
    // Called in each test that starts capturing threads, since any of them may run first or alone.
    // Repeated calls in one process must therefore be harmless.
    install_capture_inheritance();
    struct Row {
        const char* kind;
        void (*start)();
        std::string expected;
    };
    // Each row finishes its thread before returning, by join, get or a promise, because
    // captured_from reads the buffer as soon as the callback ends. The jthread joins when the
    // temporary is destroyed at the end of its statement.
    const Row rows[] = {
        {"std::thread", [] { std::thread([] { std::puts("thread"); }).join(); }, "thread\n"},
        {"std::jthread", [] { std::jthread([] { std::cout << "jthread"; }); }, "jthread"},
        {"std::async", [] { std::async(std::launch::async, [] { std::fputs("async", stderr); }).get(); }, "async"},
        {"pthread_create",
         [] {
             pthread_t thread;
             pthread_create(
                 &thread, nullptr,
                 [](void*) -> void* {
                     std::printf("pthread");
                     return nullptr;
                 },
                 nullptr);
             pthread_join(thread, nullptr);
         },
         "pthread"},
        {"detached then waited for",
         [] {
             std::promise<void> done;
             std::thread([&] {
                 std::printf("detached");
                 // A detached thread cannot be joined. Setting the promise after the print means
                 // that the wait below returns only once the bytes are in the buffer.
                 done.set_value();
             }).detach();
             done.get_future().wait();
         },
         "detached"},
        {"grandchild", [] { std::thread([] { std::thread([] { std::printf("grandchild"); }).join(); }).join(); },
         "grandchild"},
        {"thrd_create",
         [] {
             thrd_t thread;
             thrd_create(
                 &thread,
                 [](void*) -> int {
                     std::printf("c11");
                     return 0;
                 },
                 nullptr);
             thrd_join(thread, nullptr);
         },
         "c11"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        std::string leaked = bytes_written_to(1, [&] {
            EXPECT_EQ(bytes_written_to(2, [&] { EXPECT_EQ(captured_from(row.start), row.expected); }), "");
        });
        EXPECT_EQ(leaked, "");
    }
}

// Inheritance passes on the absence of a target as well: with none on the starter, the new
// thread's text goes to descriptor 1.
TEST(CaptureInheritance, AThreadOfANonCapturingThreadPrintsToTheRealStream) {
    prepare_standard_streams();
    install_capture_inheritance();
    ASSERT_EQ(current_capture_target(), nullptr);
    std::string out = bytes_written_to(1, [] { std::thread([] { std::printf("real"); }).join(); });
    EXPECT_EQ(out, "real");
}

// A failure raised in a C11 thread must not end the program: join still succeeds, hands back
// thrd_error, and the failure's text is in the starter's buffer.
TEST(CaptureInheritance, AC11ThreadHandsBackItsResultOrThrdErrorWhenItFails) {
    install_capture_inheritance();
    struct Row {
        const char* what;
        thrd_start_t start;
        int expected;
    };
    const Row rows[] = {
        {"returns", [](void*) -> int { return 42; }, 42},
        {"fails", [](void*) -> int { raise_failure(Payload::of_static("c11 failure")); }, thrd_error},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // -1 is neither row's expected value, so a result that join never filled in fails the
        // check.
        int result = -1;
        std::string captured = captured_from([&] {
            thrd_t thread;
            // A fatal assertion here leaves only the lambda; the checks after it still run and
            // fail on the untouched result.
            ASSERT_EQ(thrd_create(&thread, row.start, nullptr), thrd_success);
            ASSERT_EQ(thrd_join(thread, &result), thrd_success);
        });
        EXPECT_EQ(result, row.expected);
        // Compares two conditions: the text must be present when the row expects thrd_error and
        // absent when it expects 42.
        EXPECT_EQ(captured.find("c11 failure") != std::string::npos, row.expected == thrd_error) << captured;
    }
}

TEST(CaptureInheritance, AnEndedThreadLetsGoOfTheBuffer) {
    install_capture_inheritance();
    auto buffer = std::make_shared<CaptureBuffer>();
    {
        ScopedCaptureTarget scope(buffer);
        std::thread([] { std::printf("held"); }).join();
    }
    // With the scope closed and the thread joined, the local pointer must be the sole owner. A
    // reference still held for the ended thread would make the count 2 and keep the buffer alive.
    EXPECT_EQ(buffer.use_count(), 1);
    EXPECT_EQ(buffer->contents(), "held");
}

}  // namespace
}  // namespace ryn::runner
