// A third-party suite ported to ryn/test.hpp (tests/e2e/samples/: the
// samples of the GoogleTest distribution, 53 checks with fixtures, typed and
// table checks, non-fatal checks, serial checks and a main of its own):
// its listing and run byte for byte, its own option, and 1,000 runs in a row
// with the default thread count, every one passing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"

namespace ryn::e2e {
namespace {

const std::vector<std::string> names = {
    "CounterTest::Increment",
    "CustomOutputTest::Fails",
    "CustomOutputTest::PrintsMessage",
    "CustomOutputTest::Succeeds",
    "FactorialTest::Negative",
    "FactorialTest::Positive",
    "FactorialTest::Zero",
    "IntegerFunctionTest::Factorial",
    "IntegerFunctionTest::IsPrime",
    "IsPrimeTest::Negative",
    "IsPrimeTest::Positive",
    "IsPrimeTest::Trivial",
    "ListenersTest::DoesNotLeak",
    "ListenersTest::LeaksWater",
    "MeaningfulTestParameters::PrimeTableTest::CanGetNextPrime/false_1",
    "MeaningfulTestParameters::PrimeTableTest::CanGetNextPrime/false_10",
    "MeaningfulTestParameters::PrimeTableTest::CanGetNextPrime/true_1",
    "MeaningfulTestParameters::PrimeTableTest::CanGetNextPrime/true_10",
    "MeaningfulTestParameters::PrimeTableTest::ReturnsFalseForNonPrimes/false_1",
    "MeaningfulTestParameters::PrimeTableTest::ReturnsFalseForNonPrimes/false_10",
    "MeaningfulTestParameters::PrimeTableTest::ReturnsFalseForNonPrimes/true_1",
    "MeaningfulTestParameters::PrimeTableTest::ReturnsFalseForNonPrimes/true_10",
    "MeaningfulTestParameters::PrimeTableTest::ReturnsTrueForPrimes/false_1",
    "MeaningfulTestParameters::PrimeTableTest::ReturnsTrueForPrimes/false_10",
    "MeaningfulTestParameters::PrimeTableTest::ReturnsTrueForPrimes/true_1",
    "MeaningfulTestParameters::PrimeTableTest::ReturnsTrueForPrimes/true_10",
    "MyStringTest::ConstructorFromCString",
    "MyStringTest::CopyConstructor",
    "MyStringTest::DefaultConstructor",
    "MyStringTest::Set",
    "OnTheFlyAndPreCalculated::CanGetNextPrime/OnTheFly",
    "OnTheFlyAndPreCalculated::CanGetNextPrime/PreCalculated1000",
    "OnTheFlyAndPreCalculated::PrimeTableTest2::CanGetNextPrime<OnTheFlyPrimeTable>",
    "OnTheFlyAndPreCalculated::PrimeTableTest2::CanGetNextPrime<PreCalculatedPrimeTable>",
    "OnTheFlyAndPreCalculated::PrimeTableTest2::ReturnsFalseForNonPrimes<OnTheFlyPrimeTable>",
    "OnTheFlyAndPreCalculated::PrimeTableTest2::ReturnsFalseForNonPrimes<PreCalculatedPrimeTable>",
    "OnTheFlyAndPreCalculated::PrimeTableTest2::ReturnsTrueForPrimes<OnTheFlyPrimeTable>",
    "OnTheFlyAndPreCalculated::PrimeTableTest2::ReturnsTrueForPrimes<PreCalculatedPrimeTable>",
    "OnTheFlyAndPreCalculated::ReturnsFalseForNonPrimes/OnTheFly",
    "OnTheFlyAndPreCalculated::ReturnsFalseForNonPrimes/PreCalculated1000",
    "OnTheFlyAndPreCalculated::ReturnsTrueForPrimes/OnTheFly",
    "OnTheFlyAndPreCalculated::ReturnsTrueForPrimes/PreCalculated1000",
    "PrimeTableTest::CanGetNextPrime<OnTheFlyPrimeTable>",
    "PrimeTableTest::CanGetNextPrime<PreCalculatedPrimeTable>",
    "PrimeTableTest::ReturnsFalseForNonPrimes<OnTheFlyPrimeTable>",
    "PrimeTableTest::ReturnsFalseForNonPrimes<PreCalculatedPrimeTable>",
    "PrimeTableTest::ReturnsTrueForPrimes<OnTheFlyPrimeTable>",
    "PrimeTableTest::ReturnsTrueForPrimes<PreCalculatedPrimeTable>",
    "QueueTest::DefaultConstructor",
    "QueueTest::Dequeue",
    "QueueTestSmpl3::DefaultConstructor",
    "QueueTestSmpl3::Dequeue",
    "QueueTestSmpl3::Map",
};

// Starts the program once per call and returns its result, so no state carries over between two
// calls except what the program itself leaves behind. The arguments are taken by value and moved
// into the invocation, which lets callers pass a braced list.
Result run_samples(std::vector<std::string> args) {
    Run invocation{fixture("ported_samples")};
    invocation.args = std::move(args);
    // ListenersTest::LeaksWater leaks on purpose (the leak checker's demo);
    // a leak-checking build must not count that against the program.
    invocation.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    // Set for each launch, so the loop of many runs further down has no total limit from here.
    invocation.timeout_seconds = 60;
    return run(invocation);
}

// One pass over the names builds both expected texts, so the listing and the run report cannot
// disagree about names or order.
TEST(PortedSamples, ListsAndRunsEveryCheck) {
    std::string listing;
    std::string lines;
    for (const std::string& name : names) {
        listing += name + ": test\n";
        // CounterTest::Increment becomes "test CounterTest::Increment ... ok". The check declared
        // with should_fail gets the extra " - should panic" and still ends in ok, because failing
        // with the expected message counts as passing. The listing has no such suffix.
        lines += "test " + name + (name == "CustomOutputTest::Fails" ? " - should panic" : "") + " ... ok\n";
    }
    const Result listed = run_samples({"--list"});
    EXPECT_EQ(listed.out, listing + "\n53 tests, 0 benchmarks\n");
    EXPECT_EQ(listed.exit_code, 0);

    // A single thread makes the report lines come out in list order; with several, finishing order
    // could differ and the exact comparison would break.
    const Result ran = run_samples({"--test-threads", "1"});
    EXPECT_EQ(mask_durations(ran.out), "\nrunning 53 tests\n" + lines +
                                           "\ntest result: ok. 53 passed; 0 failed; 0 ignored; 0 measured; 0 filtered "
                                           "out; finished in <T>s\n\n");
    // The deliberate failure and the printed message of CustomOutputTest must both stay out of a
    // passing run: the comparison above excludes them from standard output, this one from standard
    // error.
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.exit_code, 0);
}

// The same leaking check passes in the full run above, so its failure here shows that the option
// reached the program's main.
TEST(PortedSamples, ItsOwnOptionsAreItsMains) {
    // The filter selects two checks, which leaves 53 - 2 = 51 filtered out. The source position in
    // the expected report is not masked, so moving that check within its file changes this text.
    const Result leaks = run_samples({"--check_for_leaks", "ListenersTest", "--test-threads", "1"});
    EXPECT_EQ(mask_thread_ids(mask_durations(leaks.out)),
              "\nrunning 2 tests\ntest ListenersTest::DoesNotLeak ... ok\ntest ListenersTest::LeaksWater ... FAILED\n\n"
              "failures:\n\n---- ListenersTest::LeaksWater stdout ----\n\n"
              "thread 'ListenersTest::LeaksWater' (TID) panicked at tests/e2e/samples/sample10_checks.cpp:39:9:\n"
              "check `difference <= 0` failed: Leaked 1 unit(s) of Water!\n  left: 1\n right: 0\n"
              "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n\n\n"
              "failures:\n    ListenersTest::LeaksWater\n\n"
              "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 51 filtered out; finished in <T>s\n\n");
    EXPECT_EQ(leaks.exit_code, 101);

    // Terse output prints one dot per passing check, the deliberate failure included, so three
    // dots and 53 - 3 = 50 filtered out. The dots look alike in any order, so no thread count is
    // needed.
    const Result terse = run_samples({"--terse_output", "CustomOutputTest"});
    EXPECT_EQ(mask_durations(terse.out),
              "\nrunning 3 tests\n...\ntest result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 50 filtered out; "
              "finished in <T>s\n\n");
    EXPECT_EQ(terse.exit_code, 0);
}

// With the default thread count every run passes. Every fifth run also
// checks for leaks: only the check that leaks on purpose fails, and the one
// beside it that counts the same Water never sees its drop, since both are
// serial. Sanitized builds, ten times slower, do a tenth of the runs.
TEST(PortedSamples, ThousandRunsInARowPass) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Still enough for 20 runs with the leak check, against 200 in the longer loop.
    constexpr int runs = 100;
#else
    constexpr int runs = 1000;
#endif
    for (int i = 0; i < runs; ++i) {
        const Result result = run_samples({"-q"});
        // ASSERT ends the test at the first bad run, and the message keeps that run's number and
        // output, which a repeat might not reproduce.
        ASSERT_EQ(result.exit_code, 0) << "run " << i << "\n" << result.out << result.err;
        // The exit code alone would not reveal a run that executed fewer checks. The searched text
        // stops before the duration, so no masking is needed.
        ASSERT_NE(result.out.find("test result: ok. 53 passed; 0 failed;"), std::string::npos) << "run " << i << "\n"
                                                                                               << result.out;
        // Run 0 passes this condition, so the leak check is exercised from the start.
        if (i % 5 != 0) continue;
        const Result leaks = run_samples({"-q", "--check_for_leaks"});
        ASSERT_EQ(leaks.exit_code, 101) << "run " << i << "\n" << leaks.out << leaks.err;
        ASSERT_NE(leaks.out.find("test result: FAILED. 52 passed; 1 failed;"), std::string::npos) << "run " << i << "\n"
                                                                                                  << leaks.out;
        // The count above tells only that one check failed; this ties the failure to the leaking
        // check by name.
        ASSERT_NE(leaks.out.find("failures:\n    ListenersTest::LeaksWater\n"), std::string::npos)
            << "run " << i << "\n"
            << leaks.out;
    }
}

}  // namespace
}  // namespace ryn::e2e
