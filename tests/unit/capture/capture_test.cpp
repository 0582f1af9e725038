#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure_fd_capture.hpp"
#include "runner/capture/failure.hpp"

namespace ryn::runner {
namespace {

using failure_test::bytes_on_fd_at_once;
using failure_test::bytes_written_to;

// Runs `print` with a fresh buffer as the calling thread's target.
template <class F>
std::string captured_from(F&& print) {
    auto buffer = std::make_shared<CaptureBuffer>();
    {
        ScopedCaptureTarget scope(buffer);
        print();
    }
    return buffer->contents();
}

TEST(CaptureBuffer, AppendsInOrderAndCopies) {
    CaptureBuffer buffer;
    EXPECT_EQ(buffer.contents(), "");
    buffer.append("one ");
    buffer.append(std::string_view("two\0three", 9));
    EXPECT_EQ(buffer.contents(), std::string("one two\0three", 13));
    EXPECT_FALSE(buffer.abandoned());
}

TEST(CaptureBuffer, StaysUsableAfterAThreadUnwoundHoldingItsLock) {
    CaptureBuffer buffer;
    buffer.append("before ");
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

TEST(CaptureBuffer, AppendingDuringUnwindingIsNotAbandoning) {
    // A destructor that prints while an exception passes is ordinary.
    CaptureBuffer buffer;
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
        std::string expected;
    };
    const Row rows[] = {
        {"printf", [] { std::printf("%s %d", "printf", 1); }, "printf 1"},
        {"puts", [] { std::puts("puts"); }, "puts\n"},
        {"fputs stdout", [] { std::fputs("fputs", stdout); }, "fputs"},
        {"fwrite stdout", [] { std::fwrite("fwrite\0!", 1, 8, stdout); }, std::string("fwrite\0!", 8)},
        {"putchar", [] { std::putchar('c'); }, "c"},
        {"fprintf stderr", [] { std::fprintf(stderr, "err %u", 7u); }, "err 7"},
        {"fputc stderr", [] { std::fputc('e', stderr); }, "e"},
        {"perror", [] { errno = ENOENT; std::perror("open"); }, "open: No such file or directory\n"},
        {"cout", [] { std::cout << "cout " << 42 << ' ' << 1.5 << std::endl; }, "cout 42 1.5\n"},
        {"cerr", [] { std::cerr << "cerr"; }, "cerr"},
        {"clog", [] { std::clog << "clog" << std::flush; }, "clog"},
        {"long printf", [] { std::printf("%s", std::string(20000, 'L').c_str()); }, std::string(20000, 'L')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.facility);
        std::string leaked_out;
        std::string leaked_err = bytes_written_to(2, [&] {
            leaked_out = bytes_written_to(1, [&] { EXPECT_EQ(captured_from(row.print), row.expected); });
        });
        EXPECT_EQ(leaked_out, "");
        EXPECT_EQ(leaked_err, "");
    }
}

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

TEST(CaptureTarget, DirectDescriptorWritesAreNotCaptured) {
    std::string captured;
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
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (int i = 0; i < lines; ++i) {
            if (i % 2 == 0) std::printf("%c\n", letter);
            else std::cout << letter << '\n';
        }
    };
    std::thread ta(printer, a, 'a');
    std::thread tb(printer, b, 'b');
    ta.join();
    tb.join();
    std::string expected_a, expected_b;
    for (int i = 0; i < lines; ++i) {
        expected_a += "a\n";
        expected_b += "b\n";
    }
    EXPECT_EQ(a->contents(), expected_a);
    EXPECT_EQ(b->contents(), expected_b);
}

TEST(CaptureInheritance, ThreadsOfEveryKindCaptureIntoTheStartersBuffer) {
    install_capture_inheritance();
    struct Row {
        const char* kind;
        void (*start)();
        std::string expected;
    };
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
                 done.set_value();
             }).detach();
             done.get_future().wait();
         },
         "detached"},
        {"grandchild", [] { std::thread([] { std::thread([] { std::printf("grandchild"); }).join(); }).join(); },
         "grandchild"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        std::string leaked = bytes_written_to(1, [&] {
            EXPECT_EQ(bytes_written_to(2, [&] { EXPECT_EQ(captured_from(row.start), row.expected); }), "");
        });
        EXPECT_EQ(leaked, "");
    }
}

TEST(CaptureInheritance, AThreadOfANonCapturingThreadPrintsToTheRealStream) {
    prepare_standard_streams();
    install_capture_inheritance();
    ASSERT_EQ(current_capture_target(), nullptr);
    std::string out = bytes_written_to(1, [] { std::thread([] { std::printf("real"); }).join(); });
    EXPECT_EQ(out, "real");
}

TEST(CaptureInheritance, AnEndedThreadLetsGoOfTheBuffer) {
    install_capture_inheritance();
    auto buffer = std::make_shared<CaptureBuffer>();
    {
        ScopedCaptureTarget scope(buffer);
        std::thread([] { std::printf("held"); }).join();
    }
    EXPECT_EQ(buffer.use_count(), 1);
    EXPECT_EQ(buffer->contents(), "held");
}

}  // namespace
}  // namespace ryn::runner
