/*
 * Raises failures in different ways and on different threads, then checks both the payload that
 * `run_catching` hands back and the bytes of the report. `raise_captured` collects one failure
 * with its report, thread id and position; `head` rebuilds the expected text from these, and
 * `expect_report` compares the two. The tests share the state of one process: the backtrace
 * setting is fixed before the first report, and the closing note can turn up in any test, so none
 * may rely on getting it.
 */
#include "runner/failure/failure.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <any>
#include <array>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../capture/failure_fd_capture.hpp"
#include "runner/capture/capture.hpp"
#include "runner/capture/capture_threads.hpp"
#include "runner/capture/thread_start.hpp"
#include "runner/failure/assertions.hpp"
#include "runner/failure/thread_name.hpp"

namespace ryn::runner {
namespace {

// Reports in this program carry no trace: the style is read at the first
// report, which comes after this.
const bool backtraces_off = [] { return setenv("RYN_BACKTRACE", "0", 1) == 0; }();

// Follows directly on a report's head, which already ends in a line feed, so `head + note` is a
// complete report.
const std::string note = "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n";

// For the name "t", id 42, position a.cpp:7:3 and message "m" this gives an empty line, then
// "thread 't' (42) panicked at a.cpp:7:3:", then "m", each ended by a line feed.
std::string head(std::string_view name, long tid, const std::source_location& where, std::string_view message) {
    return "\nthread '" + std::string(name) + "' (" + std::to_string(tid) + ") panicked at " + where.file_name() + ":" +
           std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" + std::string(message) + "\n";
}

// The note belongs to whichever report of this process came first, so a
// report here is its head with or without it.
void expect_report(const std::string& captured, const std::string& expected_head) {
    // A trace in the report would make the text impossible to predict. A failed ASSERT leaves only
    // this helper; the calling test goes on.
    ASSERT_TRUE(backtraces_off);
    // The form without the note is tried silently first, so a real mismatch is printed once,
    // against the form with the note.
    if (captured != expected_head) {
        EXPECT_EQ(captured, expected_head + note);
    }
}

// One raised failure with what is needed to predict its report. Tests that fill it on another
// thread read it after joining that thread.
struct Raised {
    std::optional<Payload> outcome;
    std::string captured;
    long tid = 0;
    std::source_location where;
};

// Raises `message` on the calling thread with a fresh capture target.
Raised raise_captured(std::string message) {
    Raised r;
    auto buffer = std::make_shared<CaptureBuffer>();
    ScopedCaptureTarget scope(buffer);
    // Taken on the raising thread, because the report prints that thread's id and the caller may
    // compare from another one.
    r.tid = gettid();
    r.outcome = run_catching([&] {
        // The same object goes to `raise_failure` and back to the caller, so line and column of
        // the expected head match exactly.
        r.where = std::source_location::current();
        raise_failure(Payload(std::move(message)), r.where);
    });
    r.captured = buffer->contents();
    return r;
}

TEST(Failure, IsNotAStdException) {
    static_assert(!std::is_base_of_v<std::exception, Failure>);
    ScopedCaptureTarget quiet(std::make_shared<CaptureBuffer>());
    bool swallowed = false;
    auto outcome = run_catching([&] {
        try {
            // `backtraces_off` is true once the setting was stored, so this assertion fails and
            // throws. Were `Failure` a `std::exception`, the handler below would take it and
            // `run_catching` would have nothing to return.
            RYN_ASSERT(backtraces_off == false);
        } catch (const std::exception&) {
            swallowed = true;
        }
    });
    EXPECT_FALSE(swallowed);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text(), "assertion failed: backtraces_off == false");
}

TEST(Failure, PayloadFormsAndTheirDescriptions) {
    // Local to the test body, so the expected type name has to spell out the enclosing test
    // function as well.
    struct Widget {};
    struct Row {
        const char* name;
        Payload payload;
        bool is_text;
        std::string_view text;
        std::string_view message;
        std::string type;
    };
    // A caught exception carried as a pointer. Its description must name the type that was thrown,
    // `Widget`, and not the pointer's own type.
    std::exception_ptr thrown;
    try {
        throw Widget{};
    } catch (...) {
        thrown = std::current_exception();
    }
    // Text payloads report their text; the others have an empty `text()` and report one fixed
    // message whatever they hold. An empty `std::any` describes itself as "void". `is_text` is
    // needed to tell an empty message from a payload that is no text.
    const Row rows[] = {
        {"static", Payload::of_static("fixed text"), true, "fixed text", "fixed text", "std::string_view"},
        {"owned", Payload(std::string("built text")), true, "built text", "built text", "std::string"},
        {"empty owned", Payload(std::string()), true, "", "", "std::string"},
        {"number", Payload(std::any(42)), false, "", non_text_payload_message, "int"},
        {"nothing", Payload(std::any()), false, "", non_text_payload_message, "void"},
        {"foreign exception", Payload(std::any(thrown)), false, "", non_text_payload_message,
         "ryn::runner::(anonymous namespace)::Failure_PayloadFormsAndTheirDescriptions_Test::TestBody()::Widget"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.payload.is_text(), row.is_text);
        EXPECT_EQ(row.payload.text(), row.text);
        EXPECT_EQ(row.payload.report_message(), row.message);
        EXPECT_EQ(row.payload.type_description(), row.type);
    }
}

TEST(Failure, RunCatchingHandsBackTheOutcome) {
    ScopedCaptureTarget quiet(std::make_shared<CaptureBuffer>());
    // A body that returns normally gives an empty optional, so having a value means having failed.
    EXPECT_FALSE(run_catching([] {}));
    // This form prints the fixed words `left == right` and the evaluated operands: 1 + 1 appears
    // as 2.
    auto failed = run_catching([] { RYN_ASSERT_EQ(1 + 1, 3); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text(), "assertion `left == right` failed\n  left: 2\n right: 3");
    // Booleans are shown as words and not as 1 and 0.
    auto flags = run_catching([] { RYN_ASSERT_EQ(1 + 1 == 2, false); });
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->text(), "assertion `left == right` failed\n  left: true\n right: false");
}

// Each thrower notes the line of its throw expression first.
unsigned thrown_at = 0;
[[gnu::noinline]] void throws_runtime_error() {
    // The position taken and the code it names share a line.
    // clang-format off
    thrown_at = std::source_location::current().line(); throw std::runtime_error("disk on fire");
    // clang-format on
}
[[gnu::noinline]] void throws_out_of_range() {
    // The position taken and the code it names share a line.
    // clang-format off
    thrown_at = std::source_location::current().line(); throw std::out_of_range("index 7");
    // clang-format on
}
// An `int` has no message to take over, so its report falls back to the fixed text for payloads
// that are not text.
[[gnu::noinline]] void throws_a_number() {
    // The position taken and the code it names share a line.
    // clang-format off
    thrown_at = std::source_location::current().line(); throw 7;
    // clang-format on
}

// The report names the throw expression where the exception was thrown in
// the program's own code; else the position the catcher gives.
TEST(Failure, ForeignExceptionsBecomeFailuresReportedWhereThrown) {
    struct Row {
        const char* name;
        void (*body)();
        bool is_text;
        std::string_view message;
        // Chooses the expectation: true for a throw in this file, whose line the report must name,
        // false for one inside the library, where the position given to `run_catching` is used.
        bool site_known;
    };
    const Row rows[] = {
        {"runtime_error", throws_runtime_error, true, "disk on fire", true},
        {"logic_error", throws_out_of_range, true, "index 7", true},
        {"int", throws_a_number, false, non_text_payload_message, true},
        // Thrown inside the C++ library.
        {"vector::at", [] { (void)std::vector<int>{}.at(2); }, true,
         "vector::_M_range_check: __n (which is 2) >= this->size() (which is 0)", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto buffer = std::make_shared<CaptureBuffer>();
        ScopedCaptureTarget scope(buffer);
        // The position handed over as fallback. Its file name also serves the rows with a known
        // site, since their throwers are in this same file.
        const auto here = std::source_location::current();
        // Cleared so that a line left over from the previous row cannot pass for this one's.
        thrown_at = 0;
        auto outcome = run_catching(row.body, ReportPosition::of(here));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->is_text(), row.is_text);
        EXPECT_EQ(outcome->report_message(), row.message);
        const std::string captured = buffer->contents();
        if (row.site_known) {
            // The column is wherever the compiler put the throw's call.
            const std::string start = "\nthread 'main' (" + std::to_string(gettid()) + ") panicked at " +
                                      here.file_name() + ":" + std::to_string(thrown_at) + ":";
            ASSERT_TRUE(captured.starts_with(start)) << captured;
            // `start` ends with the colon before the column, so the digits from there on are the
            // column.
            const std::size_t digits = captured.find_first_not_of("0123456789", start.size());
            // Without any digit the search stops right at `start.size()`, which means that the
            // column is missing.
            ASSERT_GT(digits, start.size()) << captured;
            // The part up to the column was checked above and is reused as it is, so this
            // comparison decides only about what follows the column.
            expect_report(captured, captured.substr(0, digits) + ":\n" + std::string(row.message) + "\n");
        } else {
            expect_report(captured, head("main", gettid(), here, row.message));
        }
    }
}

TEST(Failure, ReportedFailuresNameTheGivenPosition) {
    auto buffer = std::make_shared<CaptureBuffer>();
    ScopedCaptureTarget scope(buffer);
    // Writes the report and returns the payload without throwing, unlike `raise_failure`. The
    // file, line and column come out as given, "tests/some_test.cpp:12:34".
    Payload payload = report_failure(Payload(std::string("no packet came back")),
                                     ReportPosition{"tests/some_test.cpp", 12, 34});
    EXPECT_EQ(payload.text(), "no packet came back");
    expect_report(buffer->contents(), "\nthread 'main' (" + std::to_string(gettid()) +
                                          ") panicked at tests/some_test.cpp:12:34:\nno packet came back\n");
}

TEST(Failure, ThreadCancellationPassesThroughRunCatching) {
    // pthread_exit unwinds with a forced unwind; catching it for good would
    // leave the thread running code after its own exit.
    static bool went_on = false;
    // Static, like `went_on`, because the thread's start routine must be a lambda without captures
    // to convert to a function pointer.
    static bool reported_failure = false;
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void*) -> void* {
            // Does not return: the unwind passes through `run_catching` and ends the thread, so
            // the two assignments after it must not run.
            auto outcome = run_catching([] { pthread_exit(reinterpret_cast<void*>(17)); });
            reported_failure = outcome.has_value();
            went_on = true;
            return nullptr;
        },
        nullptr);
    void* exit_value = nullptr;
    pthread_join(thread, &exit_value);
    // The value given to `pthread_exit` arrives unchanged, so the thread ended by its own exit and
    // not by a failure.
    EXPECT_EQ(exit_value, reinterpret_cast<void*>(17));
    EXPECT_FALSE(went_on);
    EXPECT_FALSE(reported_failure);
}

TEST(FailureReport, NamesTheThreadByItsKind) {
    struct Row {
        const char* kind;
        // Without a value the thread's name is left alone, which gives "main" on the initial
        // thread and "<unnamed>" on another.
        std::optional<std::string> given_name;
        bool on_initial_thread;
        std::string expected_name;
    };
    const Row rows[] = {
        {"initial thread", std::nullopt, true, "main"},
        {"unnamed thread", std::nullopt, false, "<unnamed>"},
        {"test thread", "tests::a_test_with_a_name_longer_than_fifteen_bytes", false,
         "tests::a_test_with_a_name_longer_than_fifteen_bytes"},
        {"short name", "t", false, "t"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        Raised raised;
        auto body = [&] {
            // Only rows that run on a new thread have a name to set, so the initial thread is
            // still "main" for the tests that rely on it.
            if (row.given_name) set_current_thread_name(*row.given_name);
            raised = raise_captured("named");
        };
        if (row.on_initial_thread) {
            body();
        } else {
            // Joined at once, so `raised` is complete before it is read below. The report shows
            // the name in full, however long it is.
            std::thread(body).join();
        }
        expect_report(raised.captured, head(row.expected_name, raised.tid, raised.where, "named"));
    }
}

TEST(FailureReport, TheOsKeepsTheFirstFifteenBytesOfTheName) {
    struct Row {
        std::string full;
        std::string kept;
    };
    // "tests::framing_" is exactly 15 bytes: 7 for "tests::" and 8 for "framing_". The second row
    // is 15 bytes long itself and must come through uncut.
    const Row rows[] = {
        {"tests::framing_marks_final_packet", "tests::framing_"},
        {"exactly_15_byte", "exactly_15_byte"},
        {"short", "short"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.full);
        // Far larger than the name the system keeps, so any cut comes from the system and not from
        // this array.
        std::array<char, 64> os_name{};
        std::thread([&] {
            set_current_thread_name(row.full);
            // Asked on the thread itself, after its name is set and while it still runs.
            pthread_getname_np(pthread_self(), os_name.data(), os_name.size());
        }).join();
        EXPECT_EQ(std::string(os_name.data()), row.kept);
    }
}

TEST(FailureReport, IsWholeOnBothSidesOfTheHeadBuffer) {
    // The head goes through a 512-byte buffer when it fits and is written in
    // pieces when it does not: both must give the same bytes.
    const std::string name = "tests::head_size";
    std::string probe_head;
    std::thread([&] {
        set_current_thread_name(name);
        Raised r = raise_captured("");
        probe_head = head(name, r.tid, r.where, "");
    }).join();
    // Line numbers differ between calls only in this file's own digits; the
    // head without a message is the fixed overhead.
    const std::size_t overhead = probe_head.size();
    // Keeps the subtractions below from wrapping around, since the sizes are unsigned.
    ASSERT_LT(overhead, 512u);
    // Heads of just under, exactly and just over 512 bytes, plus the two extremes. With an
    // overhead of 120 the sizes are 0, 391, 392, 393 and 4000, which makes heads of 120, 511, 512,
    // 513 and 4120 bytes.
    for (std::size_t size :
         {std::size_t{0}, 512 - overhead - 1, 512 - overhead, 512 - overhead + 1, std::size_t{4000}}) {
        SCOPED_TRACE(size);
        std::string message(size, 'q');
        // A distinct last byte shows whether the end of the message arrived, and once. The guard
        // is needed because `back()` on an empty string is undefined.
        if (size > 0) message.back() = 'Z';
        Raised r;
        std::thread([&] {
            set_current_thread_name(name);
            r = raise_captured(message);
        }).join();
        expect_report(r.captured, head(name, r.tid, r.where, message));
    }
}

TEST(FailureReport, IsWrittenBeforeCleanUpRuns) {
    auto buffer = std::make_shared<CaptureBuffer>();
    std::source_location where;
    {
        ScopedCaptureTarget scope(buffer);
        run_catching([&] {
            // Destroyed while the failure unwinds the body. It appends to the buffer that also
            // receives the report, so the order of the bytes shows which came first.
            struct Cleanup {
                CaptureBuffer& buffer;
                ~Cleanup() { buffer.append("clean-up\n"); }
            } cleanup{*buffer};
            where = std::source_location::current();
            raise_failure(Payload::of_static("first the report"), where);
        });
    }
    std::string captured = buffer->contents();
    ASSERT_TRUE(captured.ends_with("clean-up\n"));
    // Removes the 9 bytes of "clean-up" and its line feed, which the assertion above has shown to
    // be there, and leaves the report alone.
    captured.resize(captured.size() - 9);
    expect_report(captured, head("main", gettid(), where, "first the report"));
}

TEST(FailureReport, GoesToStandardErrorWithoutTarget) {
    std::source_location where;
    std::optional<Payload> outcome;
    // No capture target is installed here, so the report goes to descriptor 2, and the helper
    // collects what is written there.
    std::string err = failure_test::bytes_written_to(2, [&] {
        outcome = run_catching([&] {
            where = std::source_location::current();
            raise_failure(Payload::of_static("uncaptured"), where);
        });
    });
    ASSERT_TRUE(outcome);
    expect_report(err, head("main", gettid(), where, "uncaptured"));
}

TEST(FailureReport, ConcurrentFailuresNeverInterleaveAndShareOneNote) {
    constexpr int threads = 12;
    // Sized before the threads start: each worker writes only its own element, and nothing moves
    // while they run.
    std::vector<Raised> raised(threads);
    std::vector<std::string> names(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        names[i] = "tests::concurrent_" + std::to_string(i);
        // The index is copied because the loop goes on changing it. The rest is taken by reference
        // and outlives the workers, which are joined below.
        workers.emplace_back([&, i] {
            set_current_thread_name(names[i]);
            // Each worker counts itself in and waits for all twelve, so that the failures are
            // raised as close together as possible.
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            // Every worker repeats a letter of its own, 'a' to 'l', so a single byte from another
            // report would spoil the comparison.
            raised[i] = raise_captured(std::string(300, static_cast<char>('a' + i)));
        });
    }
    for (auto& w : workers) w.join();
    int notes = 0;
    for (int i = 0; i < threads; ++i) {
        SCOPED_TRACE(names[i]);
        std::string expected = head(names[i], raised[i].tid, raised[i].where,
                                    std::string(300, static_cast<char>('a' + i)));
        if (raised[i].captured == expected + note) {
            ++notes;
        } else {
            EXPECT_EQ(raised[i].captured, expected);
        }
    }
    // None is fine too: an earlier report in this process may already have carried the note.
    EXPECT_LE(notes, 1);
}

TEST(FailureReport, AnUncaughtFailureEndsOnlyItsThread) {
    auto buffer = std::make_shared<CaptureBuffer>();
    std::source_location where;
    void* exit_value = nullptr;
    {
        ScopedCaptureTarget scope(buffer);
        // Lets the thread created below report into this thread's capture target, so it has to
        // come before `pthread_create`.
        install_capture_inheritance();
        // The start routine cannot capture, so it reaches `where` through this static pointer. The
        // local stays valid because the thread is joined before the test returns.
        static std::source_location* where_out;
        where_out = &where;
        pthread_t thread;
        pthread_create(
            &thread, nullptr,
            [](void*) -> void* {
                *where_out = std::source_location::current();
                // Nothing in the routine catches this. The thread alone ends, and the join returns
                // the value reserved for failed threads.
                raise_failure(Payload::of_static("thread ends here"), *where_out);
            },
            nullptr);
        pthread_join(thread, &exit_value);
    }
    EXPECT_EQ(exit_value, failed_thread_exit_value());
    std::string captured = buffer->contents();
    // The thread's id is not known here, so the text before and after it is checked in two parts,
    // and the column is left out.
    EXPECT_TRUE(captured.starts_with("\nthread '<unnamed>' (")) << captured;
    EXPECT_NE(captured.find("panicked at " + std::string(where.file_name()) + ":" + std::to_string(where.line())),
              std::string::npos)
        << captured;
}

}  // namespace
}  // namespace ryn::runner
