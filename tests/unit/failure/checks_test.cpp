// The check forms' building blocks: failures noted on the running test
// (fatal or not, on its thread or one it started), the context that RYN_INFO
// adds to reports, C-string comparison, units in the last place, and the
// forms' messages as a captured report shows them.
#include "runner/failure/checks.hpp"
#include "runner/failure/failure.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runner/capture/capture.hpp"
#include "runner/capture/test_record.hpp"
#include "runner/capture/capture_threads.hpp"

namespace ryn::runner {
namespace {

// A running test as the runner sets it up: a record and a capture buffer.
struct RunningTest {
    std::shared_ptr<TestRecord> record = std::make_shared<TestRecord>();
    std::shared_ptr<CaptureBuffer> buffer = std::make_shared<CaptureBuffer>();
    // Declared after `record` and `buffer` because members are initialised in order and destroyed
    // in reverse: both installers get a ready object and are undone before the fixture lets go of
    // it.
    ScopedTestRecord noted{record};
    ScopedCaptureTarget captured{buffer};
};

TEST(Checks, ANonFatalCheckNotesItsFailureAndGoesOn) {
    RunningTest test;
    bool went_on = false;
    // A named variable shows that the report quotes the expression, "three == 4", while the "left"
    // line gives its value, 3.
    const int three = 3;
    RYN_CHECK_EQ(three, 4);
    RYN_CHECK_LT(three, 2, "round {}", 1);
    went_on = true;
    EXPECT_TRUE(went_on);
    EXPECT_EQ(test.record->failures(), 2u);
    // The second failure raises the count but leaves this text alone. It is the bare message,
    // without the report's surrounding lines.
    EXPECT_EQ(test.record->first_failure(), "check `three == 4` failed\n  left: 3\n right: 4");
    const std::string reports = test.buffer->contents();
    // The line feeds at both ends pin the message to whole lines, so extra text after "right: 4"
    // would fail the search.
    EXPECT_NE(reports.find("\ncheck `three == 4` failed\n  left: 3\n right: 4\n"), std::string::npos) << reports;
    EXPECT_NE(reports.find("\ncheck `three < 2` failed: round 1\n  left: 3\n right: 2\n"), std::string::npos)
        << reports;
}

TEST(Checks, AFatalFailureIsNotedEvenWhenCaught) {
    RunningTest test;
    try {
        // Counted when it is raised, not when something catches it: the empty handler swallows the
        // exception and the count is still 1.
        RYN_ASSERT_GE(1, 2);
    } catch (...) {
    }
    EXPECT_EQ(test.record->failures(), 1u);
    EXPECT_EQ(test.record->first_failure(), "assertion `1 >= 2` failed\n  left: 1\n right: 2");
}

// With no test record in place there is nowhere to note the failure, so even the non-fatal form
// throws.
TEST(Checks, OutsideARunningTestANonFatalCheckRaises) {
    ScopedCaptureTarget captured(std::make_shared<CaptureBuffer>());
    EXPECT_THROW(RYN_CHECK(1 == 2), Failure);
}

TEST(Checks, AThreadTheTestStartsSharesItsRecord) {
    // What the runner's entry installs; the record is shared either way.
    install_capture_inheritance();
    RunningTest test;
    std::thread([] { RYN_CHECK(false); }).join();
    // The fatal form throws on the worker and is caught there, so the thread ends normally; its
    // failure counts like the non-fatal one before it, which makes 2.
    std::thread([] {
        try {
            RYN_ASSERT(false);
        } catch (const Failure&) {
        }
    }).join();
    EXPECT_EQ(test.record->failures(), 2u);
}

// Entries are printed from the outermost scope inwards and vanish with their scope: the inner
// checks show "board 2" and then "lane a", the "outer" check only "board 2", and the "none" check
// no context.
TEST(Checks, ContextIsAddedToEveryReportOfItsScopeInOrder) {
    RunningTest test;
    {
        RYN_INFO("board {}", 2);
        {
            RYN_INFO("lane {}", "a");
            RYN_CHECK(false);
            try {
                RYN_ASSERT(false, "fatal");
            } catch (const Failure& failure) {
                // The context is part of the payload's text, so whoever catches the failure sees
                // it as well as the reader of the report.
                EXPECT_EQ(failure.payload.text(), "assertion failed: false: fatal\n  info: board 2\n  info: lane a");
            }
        }
        RYN_CHECK(false, "outer");
    }
    RYN_CHECK(false, "none");
    const std::string reports = test.buffer->contents();
    EXPECT_NE(reports.find("\ncheck failed: false\n  info: board 2\n  info: lane a\n"), std::string::npos) << reports;
    EXPECT_NE(reports.find("\ncheck failed: false: outer\n  info: board 2\n"), std::string::npos) << reports;
    EXPECT_NE(reports.find("\ncheck failed: false: none\n"), std::string::npos) << reports;
    // The search above would also match a report followed by context lines, so their absence needs
    // a check of its own.
    EXPECT_EQ(reports.find("\ncheck failed: false: none\n  info"), std::string::npos) << reports;
}

// Null sorts before any string and equals only another null.
TEST(Checks, CStringsCompareByTextAndNullOnlyEqualsNull) {
    EXPECT_EQ(detail::compare_c_strings(nullptr, nullptr), 0);
    EXPECT_LT(detail::compare_c_strings(nullptr, ""), 0);
    EXPECT_GT(detail::compare_c_strings("", nullptr), 0);
    EXPECT_LT(detail::compare_c_strings("abc", "abd"), 0);
    // An array of its own, at a different address from the literal, so equality has to come from
    // the characters and not from the pointers.
    char copy[] = "Hello";
    EXPECT_TRUE(detail::values_equal(static_cast<const char*>("Hello"), copy));
    EXPECT_FALSE(detail::values_equal(static_cast<const char*>(nullptr), ""));
    EXPECT_EQ(detail::compared_form(static_cast<const char*>(nullptr)), "nullptr");
    // Strings are shown in quotes with inner quotes escaped, which keeps a null pointer's bare
    // nullptr distinct from a string with that text.
    EXPECT_EQ(detail::compared_form("a\"b"), "\"a\\\"b\"");
    // Not C strings: compared as they compare.
    EXPECT_TRUE(detail::values_equal(std::string("x"), "x"));
}

TEST(Checks, UnitsInTheLastPlace) {
    EXPECT_EQ(detail::ulps_apart(1.0, std::nextafter(1.0, 2.0)), 1u);
    // The two zeros differ in their sign bit but count as the same point.
    EXPECT_EQ(detail::ulps_apart(0.0, -0.0), 0u);
    const double tiny = std::numeric_limits<double>::denorm_min();
    // One step from `tiny` to zero and one from zero to `-tiny`; the distance is counted across
    // the sign change.
    EXPECT_EQ(detail::ulps_apart(tiny, -tiny), 2u);
    EXPECT_EQ(detail::ulps_apart(1.0f, std::nextafter(1.0f, 0.0f)), 1u);
    // A NaN has no distance to anything, which is why the result is optional. The comparisons
    // below fail on it, even for NaN against NaN or with a tolerance of 1e9.
    EXPECT_EQ(detail::ulps_apart(std::nan(""), 1.0), std::nullopt);
    // The sum is 0.30000000000000004, one unit away from 0.3. The gap of 1e-12 in the next check
    // is some 4500 units at 1.0, far too many.
    EXPECT_TRUE(detail::check_float_eq(0.1 + 0.2, 0.3));
    EXPECT_FALSE(detail::check_float_eq(1.0, 1.0 + 1e-12));
    EXPECT_FALSE(detail::check_float_eq(std::nan(""), std::nan("")));
    // The limit is inclusive: the difference is exactly 0.5. The operands may be of different
    // arithmetic types.
    EXPECT_TRUE(detail::check_near(1, 1.5, 0.5));
    EXPECT_FALSE(detail::check_near(std::nan(""), 1.0, 1e9));
}

int throws_logic(bool yes) {
    if (yes) throw std::logic_error("bad logic");
    return 0;
}

TEST(Checks, ThrowFormsLetFailuresOfTheExpressionPass) {
    RunningTest test;
    // The last argument must occur in the exception's message: "bad logic" contains "logic" but
    // not "illogic", so the same call further down fails.
    RYN_CHECK_THROWS(throws_logic(true), std::logic_error, "logic");
    RYN_CHECK_NO_THROW(throws_logic(false));
    EXPECT_EQ(test.record->failures(), 0u);
    // A failure inside the expression is no exception of the expression's.
    const auto fails = [] { RYN_ASSERT(false); };
    // The inner failure passes through even though `std::exception` was asked for, and the form
    // adds no failure of its own.
    EXPECT_THROW(RYN_CHECK_THROWS(fails(), std::exception), Failure);
    EXPECT_THROW(RYN_CHECK_NO_THROW(fails()), Failure);
    RYN_CHECK_THROWS(throws_logic(true), std::logic_error, "illogic");
    // One for each of the two calls of `fails` and one for "illogic". The first noted was the
    // assertion inside `fails`.
    EXPECT_EQ(test.record->failures(), 3u);
    EXPECT_EQ(test.record->first_failure(), "assertion failed: false");
}

// A skip raised inside the expression passes on too, and so does a thread's
// cancellation, which unwinds without an exception object: were it caught
// and kept, the C library would abort the process.
void* cancelled_inside(void* form) {
    pthread_cancel(pthread_self());
    if (form != nullptr) {
        RYN_CHECK_THROWS(pthread_testcancel(), std::exception);
    } else {
        RYN_CHECK_NO_THROW(pthread_testcancel());
    }
    return form;
}

TEST(Checks, ThrowFormsLetSkipsAndCancellationsPass) {
    RunningTest test;
    const auto skips = [] { RYN_SKIP("inside"); };
    EXPECT_THROW(RYN_CHECK_THROWS(skips(), std::exception), SkipSignal);
    EXPECT_THROW(RYN_ASSERT_NO_THROW(skips()), SkipSignal);
    EXPECT_EQ(test.record->failures(), 0u);
    int throws_form = 1;
    for (void* form : {static_cast<void*>(&throws_form), static_cast<void*>(nullptr)}) {
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, cancelled_inside, form), 0);
        void* result = nullptr;
        ASSERT_EQ(pthread_join(thread, &result), 0);
        EXPECT_EQ(result, PTHREAD_CANCELED);
    }
    EXPECT_EQ(test.record->failures(), 0u);
}

TEST(Checks, ASkipIsNotedAndLeavesTheBody) {
    RunningTest test;
    bool after = false;
    try {
        // Leaves the body by throwing `SkipSignal`, so the next line is not reached; the handler
        // stands where the runner would catch it.
        RYN_SKIP("no board {}", 1);
        after = true;
    } catch (const SkipSignal&) {
    }
    EXPECT_FALSE(after);
    EXPECT_EQ(test.record->skip_reason(), "no board 1");
    EXPECT_EQ(test.record->failures(), 0u);
}

TEST(Checks, ASkipOnAThreadTheTestStartedFailsTheTest) {
    install_capture_inheritance();
    RunningTest test;
    std::thread([] {
        try {
            // Away from the test's own thread this raises a `Failure` instead of `SkipSignal`, and
            // no skip reason is noted.
            RYN_SKIP("from a worker");
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.payload.text(),
                      "RYN_SKIP(\"from a worker\") outside the thread of a running test's body");
        }
    }).join();
    EXPECT_EQ(test.record->skip_reason(), std::nullopt);
    // Also covers the case that nothing was thrown on the worker, in which the handler's check
    // would not run at all.
    EXPECT_EQ(test.record->failures(), 1u);
}

}  // namespace
}  // namespace ryn::runner
