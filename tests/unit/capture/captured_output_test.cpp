#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <new>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runner/capture/capture.hpp"
#include "runner/capture/captured_output.hpp"
#include "runner/capture/output_arena.hpp"
#include "runner/text/io.hpp"
#include "child_process.hpp"

namespace ryn::runner {
namespace {

using capture_test::ChildEnd;
using capture_test::run_in_child;
using capture_test::wait_for_child;

// Every chunk's bytes, as the output hands them out.
std::vector<std::string> chunks_of(const CapturedOutput& output) {
    std::vector<std::string> chunks;
    output.for_each_chunk([&](std::string_view piece) { chunks.emplace_back(piece); });
    return chunks;
}

// Bytes that tell every position apart, so a chunk written twice or in the
// wrong order shows.
std::string numbered_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

TEST(CapturedOutput, KeepsEveryAppendInOrderAcrossChunks) {
    const struct {
        const char* what;
        std::vector<std::size_t> appends;
    } rows[] = {
        {"nothing", {}},
        {"empty appends only", {0, 0}},
        {"one byte", {1}},
        {"exactly a first chunk", {240}},
        {"one byte past a first chunk", {240, 1}},
        {"line by line, 200 KiB", std::vector<std::size_t>(3200, 64)},
        {"one large block", {std::size_t{3} << 20}},
        {"small, then larger than the largest chunk", {10, std::size_t{9} << 20, 10}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CapturedOutput output;
        std::string expected;
        std::uint32_t seed = 0;
        for (std::size_t size : row.appends) {
            const std::string piece = numbered_bytes(size, ++seed);
            output.append(piece);
            expected += piece;
        }
        EXPECT_EQ(output.size(), expected.size());
        EXPECT_EQ(output.empty(), expected.empty());
        const std::vector<std::string> chunks = chunks_of(output);
        std::string joined;
        for (const std::string& chunk : chunks) {
            EXPECT_FALSE(chunk.empty()) << "an empty chunk handed out";
            joined += chunk;
        }
        EXPECT_TRUE(joined == expected) << "the bytes differ";
        EXPECT_TRUE(output.to_string() == expected);
        EXPECT_EQ(output, CapturedOutput(expected));
    }
}

TEST(CapturedOutput, GrowsWithoutMovingWhatItHolds) {
    // 200 KiB in 64-byte lines: chunks grow with the output, so there are a
    // few of them, not one per line, and the first bytes never move (no
    // reallocation, no copy as it grows).
    CapturedOutput output;
    const std::string line(64, 'x');
    output.append(line);
    const char* first = nullptr;
    output.for_each_chunk([&](std::string_view piece) {
        if (first == nullptr) first = piece.data();
    });
    for (int i = 1; i < 3200; ++i) output.append(line);
    const char* first_after = nullptr;
    std::size_t chunks = 0;
    output.for_each_chunk([&](std::string_view piece) {
        if (first_after == nullptr) first_after = piece.data();
        ++chunks;
    });
    EXPECT_EQ(first_after, first);
    EXPECT_GT(chunks, 1u);
    EXPECT_LE(chunks, 16u);
}

TEST(CapturedOutput, CopiesShareTheBytesButNotLaterAppends) {
    CapturedOutput original("shared ");
    CapturedOutput copy = original;
    original.append("original");
    copy.append("copy");
    CapturedOutput copy_of_copy = copy;
    copy.append(" again");
    EXPECT_EQ(original, "shared original");
    EXPECT_EQ(copy, "shared copy again");
    EXPECT_EQ(copy_of_copy, "shared copy");
    // A large append to the copy that is not the chain's last does not
    // reach the others either.
    copy_of_copy.append(std::string(100000, 'y'));
    EXPECT_EQ(copy, "shared copy again");
    EXPECT_EQ(copy_of_copy.size(), 11u + 100000u);
}

TEST(CapturedOutput, MovedFromIsEmptyAndUsable) {
    CapturedOutput from("bytes");
    CapturedOutput to = std::move(from);
    EXPECT_EQ(to, "bytes");
    EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): what a moved-from output is
    from.append("again");
    EXPECT_EQ(from, "again");
    to.clear();
    EXPECT_TRUE(to.empty());
    EXPECT_TRUE(chunks_of(to).empty());
}

TEST(CapturedOutput, ComparesByBytesWhateverTheChunks) {
    CapturedOutput in_pieces;
    const std::string text = numbered_bytes(5000, 7);
    for (char c : text) in_pieces.append(std::string_view(&c, 1));
    EXPECT_EQ(in_pieces, CapturedOutput(text));
    std::string other = text;
    other[4000] = static_cast<char>(other[4000] ^ 1);
    EXPECT_FALSE(in_pieces == CapturedOutput(other));
    EXPECT_FALSE(in_pieces == CapturedOutput(text.substr(1)));
}

TEST(CapturedOutput, KeepsTheLastBytes) {
    const std::string text = numbered_bytes(300000, 3);
    for (std::size_t keep :
         {std::size_t{0}, std::size_t{1}, std::size_t{239}, std::size_t{100000}, text.size(), text.size() + 5}) {
        SCOPED_TRACE(keep);
        CapturedOutput output;
        for (std::size_t at = 0; at < text.size(); at += 1000) output.append(std::string_view(text).substr(at, 1000));
        output.keep_last(keep);
        const std::size_t kept = std::min(keep, text.size());
        EXPECT_TRUE(output.to_string() == text.substr(text.size() - kept));
    }
}

TEST(CapturedOutput, ForEachChunkStopsAtTheFirstError) {
    CapturedOutput output;
    for (int i = 0; i < 100; ++i) output.append(std::string(1000, 'a'));
    ASSERT_GT(chunks_of(output).size(), 2u);
    int calls = 0;
    IoResult result = output.for_each_chunk([&](std::string_view) -> IoResult {
        if (++calls == 2) return std::unexpected(IoError{EPIPE});
        return {};
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), IoError{EPIPE});
    EXPECT_EQ(calls, 2);
    const IoResult none = CapturedOutput().for_each_chunk([](std::string_view) -> IoResult {
        ADD_FAILURE() << "called for an empty output";
        return {};
    });
    EXPECT_TRUE(none.has_value());
}

TEST(CapturedOutput, WritesEveryChunkToADescriptor) {
    const std::string text = numbered_bytes(700000, 11);
    CapturedOutput output;
    for (std::size_t at = 0; at < text.size(); at += 4096) output.append(std::string_view(text).substr(at, 4096));
    const int fd = memfd_create("captured-output-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    output.write_to_ignoring_errors(fd);
    std::string back(text.size() + 1, '\0');
    const ssize_t n = pread(fd, back.data(), back.size(), 0);
    close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(text.size()));
    back.resize(static_cast<std::size_t>(n));
    EXPECT_TRUE(back == text);
}

TEST(CapturedOutput, TrimGivesTheUnusedEndBackAndAppendingGoesOn) {
    // One byte past a full chunk: the next chunk, at least half as large as
    // the output so far, is all but unused. A chunk may hold a few bytes
    // more than asked for (a sliver too small to keep goes with it, which
    // depends on what the arena holds), so bytes go in one by one until
    // the last chunk is full.
    CapturedOutput output;
    std::string expected(70000, 'a');
    output.append(expected);
    for (const std::size_t full = chunks_of(output).size(); chunks_of(output).size() == full;) {
        output.append("b");
        expected += 'b';
    }
    const std::size_t free_before = detail::output_arena_stats().free_bytes;
    output.trim();
    EXPECT_GE(detail::output_arena_stats().free_bytes, free_before + 30000) << "the unused end was not given back";
    output.append("tail");
    EXPECT_EQ(output, expected + "tail");
}

TEST(CaptureBuffer, TakeLeavesTheBufferEmptyForLaterText) {
    CaptureBuffer buffer;
    const std::string text = numbered_bytes(50000, 5);
    buffer.append(text);
    CapturedOutput taken = buffer.take();
    EXPECT_TRUE(taken.to_string() == text);
    EXPECT_EQ(buffer.contents(), "");
    // A thread of the test that prints after the result was taken writes
    // into the empty buffer, not into the taken output.
    buffer.append("later");
    EXPECT_TRUE(taken.to_string() == text);
    EXPECT_EQ(buffer.take(), "later");
}

// What a buffer holds, read back through every way there is: taken and
// walked, compared, written to a descriptor at an ending, copied in one
// string.
std::string written_for_ending(const CaptureBuffer& buffer) {
    const int fd = memfd_create("capture-buffer-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(buffer.write_to_for_ending(fd));
    std::string back(static_cast<std::size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
    EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    close(fd);
    return back;
}

std::string repeated_line(std::size_t size) {
    const std::string line = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";
    std::string text;
    while (text.size() < size) text += line;
    text.resize(size);
    return text;
}

TEST(CaptureBuffer, EveryReaderSeesStagedAndCompressedBytesInOrder) {
    constexpr std::size_t block = CapturedOutput::block_size;
    const struct {
        const char* what;
        std::vector<std::string> prints;
        // At most this many bytes kept per 1,000 printed, once taken.
        std::size_t per_mille;
    } rows[] = {
        {"nothing", {}, 1000},
        {"a few lines, kept as printed", {"one\n", "two\n", "three\n"}, 2000},
        {"right up to the bytes kept as printed", {repeated_line(1024)}, 2000},
        {"one byte past them", {repeated_line(1024), "x"}, 2000},
        {"lines up to a staged block's end", std::vector<std::string>((1024 + block) / 64, repeated_line(64)), 30},
        {"lines across many blocks", std::vector<std::string>(3200, repeated_line(64)), 10},
        {"one print of several blocks", {repeated_line(3 * block + 17)}, 10},
        {"random bytes across blocks", {numbered_bytes(2 * block + 5000, 1)}, 1010},
        {"random, then repetitive", {numbered_bytes(block, 2), repeated_line(4 * block)}, 220},
        {"repetitive, then random, then repetitive",
         {repeated_line(2 * block), numbered_bytes(block + 100, 3), repeated_line(2 * block)},
         220},
        {"lines and single bytes mixed",
         [] {
             std::vector<std::string> prints;
             for (int i = 0; i < 5000; ++i)
                 prints.push_back(i % 2 == 0 ? repeated_line(64) : std::string(1, 'a' + i % 26));
             return prints;
         }(),
         100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CaptureBuffer buffer;
        std::string expected;
        for (std::size_t i = 0; i < row.prints.size(); ++i) {
            buffer.append(row.prints[i]);
            expected += row.prints[i];
            // Halfway, the bytes so far: some compressed, some staged.
            if (i == row.prints.size() / 2) {
                EXPECT_TRUE(buffer.contents() == expected);
                EXPECT_TRUE(written_for_ending(buffer) == expected);
            }
        }
        EXPECT_TRUE(buffer.contents() == expected);
        EXPECT_TRUE(written_for_ending(buffer) == expected);
        const CapturedOutput taken = buffer.take();
        EXPECT_EQ(taken.size(), expected.size());
        EXPECT_EQ(taken, CapturedOutput(expected));
        std::string joined;
        taken.for_each_chunk([&](std::string_view piece) {
            EXPECT_FALSE(piece.empty());
            EXPECT_LE(piece.size(), std::max(block, std::size_t{4} << 20));
            joined += piece;
        });
        EXPECT_TRUE(joined == expected) << "the bytes differ";
        EXPECT_LE(taken.stored_size() * 1000, expected.size() * row.per_mille + 1000)
            << taken.stored_size() << " bytes kept";
        // Its last bytes, and a copy that appends on its own.
        for (std::size_t keep : {std::size_t{0}, std::size_t{1}, block - 1, block + 1, expected.size() / 3}) {
            CapturedOutput last = taken;
            last.keep_last(keep);
            EXPECT_TRUE(last.to_string() == expected.substr(expected.size() - std::min(keep, expected.size())))
                << "keeping " << keep;
        }
        CapturedOutput copy = taken;
        CapturedOutput longer = taken;
        longer.append("more");
        copy.append("other");
        EXPECT_TRUE(longer.to_string() == expected + "more");
        EXPECT_TRUE(copy.to_string() == expected + "other");
        EXPECT_TRUE(taken.to_string() == expected);
    }
}

TEST(CaptureBuffer, AFewLinesTakeNoMoreMemoryThanThey) {
    // A test that prints a little keeps its bytes as printed, in a chunk
    // of about their size: no block, no compression.
    CaptureBuffer buffer;
    const std::string lines = "first line\nsecond line\n";
    buffer.append(lines);
    const CapturedOutput taken = buffer.take();
    EXPECT_EQ(taken, lines);
    EXPECT_LE(taken.stored_size(), lines.size() + 64);
}

TEST(CaptureBuffer, ConcurrentAppendsStayWholeAcrossChunks) {
    // Several threads of one test print lines into one buffer at once, far
    // beyond the first chunks: every line arrives whole, none is lost.
    CaptureBuffer buffer;
    constexpr int threads = 8;
    constexpr int lines = 4000;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&buffer, t] {
            const std::string line = std::string(37 + t * 13, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < lines; ++i) buffer.append(line);
        });
    }
    for (std::thread& thread : running) thread.join();
    const std::string all = buffer.take().to_string();
    std::vector<int> counts(threads, 0);
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(all.data() + start, end - start);
        const int t = line.front() - 'a';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        ASSERT_EQ(line.size(), static_cast<std::size_t>(37 + t * 13));
        ASSERT_EQ(line.find_first_not_of(line.front()), std::string_view::npos);
        ++counts[static_cast<std::size_t>(t)];
        start = end + 1;
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(counts[static_cast<std::size_t>(t)], lines) << "thread " << t;
}

TEST(CaptureBuffer, TakesWhileAThreadPrintsMissNothingAndBuffersShareNoStagingBlock) {
    // Each buffer has a thread printing into it, past the unstaged bytes and
    // across blocks, while another thread takes its bytes over and over (a
    // runner taking a test's output while a thread of the test still
    // prints). Every take gives the staging block back and the next print
    // takes one again, from the pool that all the buffers share: the takes
    // of one buffer, in order, are exactly what its printer printed, which
    // a block written by two buffers at once, or handed out twice, would
    // garble.
    constexpr int buffers = 4;
    constexpr int lines = 20000;
    const auto line_of = [](int buffer, int i) {
        // Mostly repetitive (so blocks compress), with a number that tells
        // every line apart.
        return "buffer " + std::to_string(buffer) + " line " + std::to_string(i) +
               (i % 7 == 0 ? std::string(300, static_cast<char>('a' + i % 26)) : std::string(" and then some\n")) +
               "\n";
    };
    std::vector<std::string> taken(buffers);
    std::vector<std::thread> running;
    for (int b = 0; b < buffers; ++b) {
        running.emplace_back([&, b] {
            CaptureBuffer buffer;
            std::atomic<bool> printed{false};
            std::thread printer([&] {
                for (int i = 0; i < lines; ++i) buffer.append(line_of(b, i));
                printed.store(true, std::memory_order_release);
            });
            std::string& all = taken[static_cast<std::size_t>(b)];
            while (!printed.load(std::memory_order_acquire)) all += buffer.take().to_string();
            printer.join();
            all += buffer.take().to_string();
        });
    }
    for (std::thread& thread : running) thread.join();
    for (int b = 0; b < buffers; ++b) {
        SCOPED_TRACE("buffer " + std::to_string(b));
        std::string expected;
        for (int i = 0; i < lines; ++i) expected += line_of(b, i);
        EXPECT_EQ(taken[static_cast<std::size_t>(b)].size(), expected.size());
        EXPECT_TRUE(taken[static_cast<std::size_t>(b)] == expected) << "the bytes differ";
    }
}

TEST(OutputArena, ReusesWhatWasGivenBack) {
    // Outputs of a run that were let go make room for the next run's: the
    // arena does not map more for the same amount again. Given-back pieces
    // are not merged, so what earlier tests of this program left in the
    // lists (the fork test's threads cut big pieces into small ones) could
    // make a later run map more; a child of a fork starts with an arena of
    // its own, where only this test's outputs come and go. Each run takes
    // more than a region, so a run that reused nothing would map more.
    const ChildEnd end = run_in_child([] {
        const auto one_run = [] {
            std::vector<CapturedOutput> outputs(64);
            for (CapturedOutput& output : outputs)
                for (int i = 0; i < 400; ++i) output.append(std::string(1000, 'c'));
        };
        one_run();
        one_run();
        const std::size_t mapped = detail::output_arena_stats().mapped_bytes;
        one_run();
        return detail::output_arena_stats().mapped_bytes == mapped ? 0 : 1;
    });
    EXPECT_EQ(end.exit_code(), 0) << "a run of the same outputs mapped more memory";
}

TEST(OutputArena, AChildOfAForkAllocatesWhileAnotherThreadHeldTheArena) {
    // Another thread allocates and gives back all the time; forks land in
    // the middle of that. Each child must be able to keep output of its own
    // and read what it inherited, without waiting for a lock that nobody in
    // the child will ever give back.
    CapturedOutput inherited(std::string(5000, 'i'));
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 4; ++t) {
        churn.emplace_back([&] {
            while (!stop.load()) CapturedOutput("one chunk, taken and given back");
        });
    }
    for (int round = 0; round < 200; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CapturedOutput own;
            for (int i = 0; i < 100; ++i) own.append(std::string(1000, 'k'));
            const bool whole = own.size() == 100000 && inherited.to_string() == std::string(5000, 'i');
            _exit(whole ? 0 : 1);
        }
        const ChildEnd end = wait_for_child(child, 10);
        if (end.hung) {
            ADD_FAILURE() << "a child of a fork hung in round " << round;
            break;
        }
        EXPECT_EQ(end.exit_code(), 0) << "round " << round;
    }
    stop.store(true);
    for (std::thread& thread : churn) thread.join();
}

TEST(OutputArena, RunningOutOfAddressSpaceLosesNothingItHandedOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit here";
#endif
    // In a child under an address-space limit: chunks until no more can be
    // mapped, then every chunk still holds what was written into it (none
    // was handed out twice), and what is given back serves again.
    const ChildEnd end = run_in_child([&] {
        std::vector<CapturedOutput> outputs;
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::ifstream maps("/proc/self/statm");
        std::size_t pages = 0;
        maps >> pages;
        limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (std::size_t{300} << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        // Byte `at` of output `i`, so that checking needs no memory.
        const auto byte_of = [](std::size_t i, std::size_t at) { return static_cast<char>((i * 131 + at * 7) % 251); };
        outputs.reserve(110000);
        char piece[1100];
        // Printing goes on after the first append that fails, as a test's
        // prints do: every output must still hold exactly the start of
        // what was appended to it.
        std::size_t failures = 0;
        for (std::size_t i = 0; i < 100000 && failures < 200; ++i) {
            outputs.emplace_back();
            const std::size_t size = 1000 + i % 7;
            for (std::size_t j = 0; j < 40; ++j) {
                for (std::size_t k = 0; k < size; ++k) piece[k] = byte_of(i, j * size + k);
                try {
                    outputs.back().append(std::string_view(piece, size));
                } catch (const std::bad_alloc&) {
                    ++failures;
                }
            }
        }
        if (failures == 0) _exit(4);
        // Small outputs after that take whatever pieces are left.
        for (std::size_t i = outputs.size(), end = outputs.size() + 5000; i < end; ++i) {
            outputs.emplace_back();
            for (std::size_t k = 0; k < 100; ++k) piece[k] = byte_of(i, k);
            try {
                outputs.back().append(std::string_view(piece, 100));
            } catch (const std::bad_alloc&) {
                ++failures;
            }
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            std::size_t at = 0;
            bool same = true;
            outputs[i].for_each_chunk([&](std::string_view chunk) {
                for (char c : chunk) same = same && c == byte_of(i, at++);
            });
            if (!same || at != outputs[i].size()) _exit(5);
        }
        outputs.erase(outputs.begin(), outputs.begin() + static_cast<std::ptrdiff_t>(outputs.size() / 2));
        try {
            CapturedOutput again;
            const std::string zs(1000, 'z');
            for (int j = 0; j < 40; ++j) again.append(zs);
            std::size_t zeds = 0;
            again.for_each_chunk([&](std::string_view chunk) {
                zeds += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), 'z'));
            });
            if (zeds != 40000) _exit(6);
        } catch (const std::bad_alloc&) {
            _exit(7);
        }
        return 0;
    });
    ASSERT_TRUE(end.forked);
    ASSERT_FALSE(end.hung) << "the child hung";
    ASSERT_TRUE(WIFEXITED(end.status)) << "the child ended by signal "
                                       << (WIFSIGNALED(end.status) ? WTERMSIG(end.status) : 0);
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

// Runs `body(t)` on `threads` threads, t = 0 .. threads - 1, each starting
// only once all have been created, so that their first steps overlap.
template <class Body>
void run_at_once(int threads, Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            body(t);
        });
    }
    for (std::thread& worker : workers) worker.join();
}

TEST(OutputArena, ChunksTakenByManyThreadsAtOnceAreDisjointAndKeepTheirBytes) {
    // A thread takes a fresh slab for its lane and hands the rest to the
    // lane once it has touched it, while the lane's other threads wait for
    // it and lanes open as slabs run out; chunks of several sizes (some
    // larger than a huge page) make that happen often.
    // Every chunk must be its thread's alone: each is filled with its own
    // bytes, checked once all threads are done, and no two overlap. In a
    // child, whose arena starts afresh: the hundreds of megabytes of pieces
    // this leaves behind would change what later tests find in the arena.
    const ChildEnd end = run_in_child(
        [&] {
            constexpr int threads = 40;
            constexpr int per_thread = 5;
            constexpr std::size_t sizes[] = {100, 3000, 40000, 300000, (std::size_t{2} << 20) + 100};
            std::vector<std::vector<detail::OutputChunk*>> taken(threads);
            run_at_once(threads, [&](int t) {
                for (int i = 0; i < per_thread; ++i) {
                    const std::size_t size = sizes[static_cast<std::size_t>(i + t) % std::size(sizes)];
                    detail::OutputChunk* chunk = detail::allocate_output_chunk(size, size);
                    std::memset(chunk->bytes(), (t * per_thread + i) % 251, chunk->capacity);
                    taken[static_cast<std::size_t>(t)].push_back(chunk);
                }
            });
            std::vector<std::pair<const char*, const char*>> ranges;
            for (int t = 0; t < threads; ++t) {
                for (int i = 0; i < per_thread; ++i) {
                    const detail::OutputChunk* chunk = taken[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
                    const char expected = static_cast<char>((t * per_thread + i) % 251);
                    if (std::string_view(chunk->bytes(), chunk->capacity).find_first_not_of(expected) !=
                        std::string_view::npos)
                        _exit(1);
                    ranges.emplace_back(reinterpret_cast<const char*>(chunk), chunk->bytes() + chunk->capacity);
                }
            }
            std::sort(ranges.begin(), ranges.end());
            for (std::size_t i = 1; i < ranges.size(); ++i)
                if (ranges[i - 1].second > ranges[i].first) _exit(2);
            for (auto& chunks : taken)
                for (detail::OutputChunk* chunk : chunks) detail::release_output_chunks(chunk);
            const detail::OutputArenaStats stats = detail::output_arena_stats();
            return stats.free_bytes <= stats.mapped_bytes ? 0 : 3;
        },
        60);
    ASSERT_TRUE(end.forked);
    ASSERT_FALSE(end.hung) << "the child hung";
    ASSERT_TRUE(WIFEXITED(end.status)) << "the child ended by signal "
                                       << (WIFSIGNALED(end.status) ? WTERMSIG(end.status) : 0);
    EXPECT_NE(WEXITSTATUS(end.status), 1) << "a chunk was written by another thread";
    EXPECT_NE(WEXITSTATUS(end.status), 2) << "two chunks overlap";
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

TEST(OutputArena, ThreadsStartingToPrintTogetherShareOneFreshSlab) {
    // The first lines of many tests that start at once need a few KiB each:
    // the system must not clear a fresh huge page for each of them. In a
    // child, whose arena starts afresh with nothing touched yet.
    const ChildEnd end = run_in_child([] {
        constexpr int threads = 16;
        constexpr std::size_t size = 3000;
        std::vector<detail::OutputChunk*> taken(threads);
        run_at_once(threads,
                    [&](int t) { taken[static_cast<std::size_t>(t)] = detail::allocate_output_chunk(size, size); });
        const auto [lowest, highest] = std::ranges::minmax(taken, {}, [](detail::OutputChunk* chunk) {
            return reinterpret_cast<std::uintptr_t>(chunk);
        });
        const std::uintptr_t span = reinterpret_cast<std::uintptr_t>(highest->bytes() + highest->capacity) -
                                    reinterpret_cast<std::uintptr_t>(lowest);
        for (detail::OutputChunk* chunk : taken) detail::release_output_chunks(chunk);
        return span <= (std::size_t{2} << 20) ? 0 : 1;
    });
    EXPECT_EQ(end.exit_code(), 0) << "threads taking a few KiB each at once were spread over several huge pages";
}

TEST(OutputArena, ChunksAreAlignedAndDisjoint) {
    std::vector<detail::OutputChunk*> chunks;
    for (std::size_t size : {std::size_t{16}, std::size_t{240}, std::size_t{1000}, std::size_t{1} << 20}) {
        for (int i = 0; i < 4; ++i) chunks.push_back(detail::allocate_output_chunk(size / 2, size));
    }
    for (detail::OutputChunk* chunk : chunks) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(chunk) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(chunk->next, nullptr);
        // Writable whole.
        std::memset(chunk->bytes(), 0x5A, chunk->capacity);
    }
    for (detail::OutputChunk* a : chunks) {
        for (detail::OutputChunk* b : chunks) {
            if (a == b) continue;
            const bool apart = a->bytes() + a->capacity <= reinterpret_cast<char*>(b) ||
                               b->bytes() + b->capacity <= reinterpret_cast<char*>(a);
            EXPECT_TRUE(apart) << "two chunks overlap";
        }
    }
    for (detail::OutputChunk* chunk : chunks) detail::release_output_chunks(chunk);
    const detail::OutputArenaStats stats = detail::output_arena_stats();
    EXPECT_GE(stats.region_count, 1u);
    EXPECT_LE(stats.huge_page_regions, stats.region_count);
    EXPECT_LE(stats.free_bytes, stats.mapped_bytes);
}

}  // namespace
}  // namespace ryn::runner
