// The run loop: preparing the run, scheduling tests on one or several
// threads, benchmarks, and the events the report sees.
#include "runner/execution/execution.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <sched.h>

#include "runner/capture/capture.hpp"
#include "runner/execution/cpus.hpp"
#include "runner/execution/ending_watch.hpp"
#include "runner/execution/shuffle.hpp"
#include "runner/execution/thread.hpp"
#include "runner/text/io.hpp"
#include "runner/text/report_batch.hpp"

namespace ryn::runner {

namespace {

using Clock = std::chrono::steady_clock;

struct QueuedTest {
    std::size_t run_index;
    TestCase test;
};

struct Deadline {
    std::size_t run_index;
    TestDescriptor descriptor;
    Clock::time_point at;
};

enum class Outcome { Continue, Stop };

// Tests by run_index, for the few in flight at a time out of a run of any
// size: a place for every run index up to the highest one seen, so that a
// test going in and out costs no allocation (a map node per test, allocated
// and freed on the runner's thread, was a good part of the runner's own work
// in a large suite of tiny tests, where that thread is what the run waits
// for). Visited in run_index order, as a map would be.
template <class T>
class ByRunIndex {
public:
    // Like a map's emplace: nothing when the index holds a value already.
    template <class... Args>
    void emplace(std::size_t run_index, Args&&... args) {
        if (run_index >= places_.size()) places_.resize(run_index + 1);
        if (places_[run_index]) return;
        places_[run_index].emplace(std::forward<Args>(args)...);
        ++count_;
    }
    bool contains(std::size_t run_index) const { return run_index < places_.size() && places_[run_index]; }
    T& at(std::size_t run_index) { return *places_.at(run_index); }
    // The value, taken out; the index must hold one.
    T extract(std::size_t run_index) {
        T value = std::move(*places_.at(run_index));
        erase(run_index);
        return value;
    }
    void erase(std::size_t run_index) {
        if (!contains(run_index)) return;
        places_[run_index].reset();
        --count_;
    }
    bool empty() const { return count_ == 0; }
    void clear() {
        places_.clear();
        count_ = 0;
    }
    template <class F>
    void for_each(F&& f) {
        for (std::size_t i = 0; i < places_.size() && count_ > 0; ++i) {
            if (places_[i]) f(i, *places_[i]);
        }
    }

private:
    std::vector<std::optional<T>> places_;
    std::size_t count_ = 0;
};

std::atomic<bool> abandoned_{false};

std::timespec read_real_time_clock() {
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    return now;
}

// The seed of a shuffle without a given one: the wall clock as nanoseconds
// since 1970, wrapping modulo 2^64 as the unsigned arithmetic does.
std::uint64_t seed_from_clock(const ExecutionTuning& tuning) {
    std::timespec now = tuning.wall_clock ? tuning.wall_clock() : read_real_time_clock();
    if (now.tv_sec < 0) {
        // timespec keeps tv_nsec in [0, 1e9) also before 1970, so a time of
        // -1.5 s is tv_sec -2, tv_nsec 500000000.
        std::uint64_t seconds = static_cast<std::uint64_t>(-(now.tv_sec + 1));
        long nanos = 1'000'000'000L - now.tv_nsec;
        if (nanos == 1'000'000'000L) {
            seconds += 1;
            nanos = 0;
        }
        char description[96];
        std::snprintf(description, sizeof description, "%llu.%09lds before 1970-01-01 00:00:00 UTC",
                      static_cast<unsigned long long>(seconds), nanos);
        raise_failure(Payload(std::string("Failed to get system time: the wall clock reads ") + description));
    }
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// The state of one run, owned by the runner's thread. Destroying it ends the
// run: the channel closes and threads that were not taken back are detached.
class Run {
public:
    Run(const RunOptions& options, const EventHandler& handler, const ExecutionTuning& tuning)
        : options_(options),
          handler_(handler),
          tuning_(tuning),
          settings_{!options.no_capture, options.time_options, false} {
        if (endings_handed_over_wanted())
            watch_.emplace([channel = channel_](const EndingNotice& notice) { channel->send_ending(notice); });
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() {
        channel_->close();
        running_.for_each([](std::size_t, const InFlight& in_flight) {
            if (in_flight.thread || in_flight.started_by_test) abandoned_.store(true, std::memory_order_release);
        });
        if (starts_) {
            starts_->stop();
            if (starts_->claims_outstanding()) abandoned_.store(true, std::memory_order_release);
        }
    }

    IoResult emit(RunEvent&& event) { return handler_(std::move(event)); }

    // One test at a time, in order, until the end or a stop.
    template <class Tests>
    std::expected<Outcome, IoError> run_serially(Tests& tests, bool force_ignored) {
        settings_.one_at_a_time = true;
        for (QueuedTest& queued : tests) {
            auto outcome = run_alone(queued, force_ignored);
            if (!outcome || *outcome == Outcome::Stop) return outcome;
        }
        return Outcome::Continue;
    }

    std::expected<Outcome, IoError> run_in_parallel(std::deque<QueuedTest>& queue, std::size_t thread_count,
                                                    bool force_ignored);

    std::expected<Outcome, IoError> run_benchmarks(std::vector<QueuedTest>& benchmarks) {
        settings_.measure_benchmarks = true;
        return run_serially(benchmarks, false);
    }

private:
    // Start, wait without limit, join, finish: one test at a time, no deadline.
    std::expected<Outcome, IoError> run_alone(QueuedTest& queued, bool force_ignored) {
        if (auto emitted = emit(TestStarted{queued.test.descriptor, queued.run_index}); !emitted)
            return std::unexpected(emitted.error());
        // One test at a time: what the report has said so far goes out
        // before the test starts, so what the test writes past capture
        // (straight to descriptor 1, or from a child process) lands after
        // its label, as it happened, and a reader that has gone stops the
        // run before another test runs.
        const bool wrote = report_batch_due().has_value();
        if (auto flushed = flush_report_batch(); !flushed) return std::unexpected(flushed.error());
        settings_.runner_cpu_left_idle = !wrote || !woken_reader_shares_runners_cpu();
        in_flight_.emplace(queued.run_index, &queued.test.descriptor);
        // The result comes before the thread ends, and the thread is joined
        // once it is there. A thread started on the runner's CPU that could
        // not take the runner's affinity back ran nothing and says so: the
        // test starts again, placed by the system.
        while (true) {
            std::optional<TestThread> thread = run_one_test(queued.run_index, queued.test, force_ignored, settings_,
                                                            channel_);
            if (auto flushed = flush_report_while_waiting(std::nullopt); !flushed)
                return std::unexpected(flushed.error());
            std::optional<FinishedTest> result = channel_->receive();
            if (!result) {
                if (std::optional<EndingNotice> ending = channel_->ending()) {
                    // The test's thread stays where the ending holds it.
                    if (thread) running_.emplace(queued.run_index, InFlight{std::move(thread), false});
                    return end_by(*ending);
                }
                if (thread) (void)thread->join();
                continue;
            }
            // The thread started on this CPU, and its result woke this
            // thread there, ahead of the test's own last steps: yielding
            // lets it end before the join, which then finds it gone instead
            // of sleeping until the system wakes it again, a second round
            // trip through the scheduler for every test.
            if (thread) sched_yield();
            const bool failed_after_result = thread && thread->join() == ThreadEnd::FailedAfterResult;
            return take(std::move(*result), failed_after_result);
        }
    }

    // A test ended the process, or a signal from outside ends the run: the
    // test that did it fails (with what it captured and the first line of
    // its crash report), then every other test in flight fails as cut short
    // by it (with what it captured so far), or, for a signal from outside,
    // every test in flight fails by the signal; then the run stops, as a
    // fail-fast stop does, and the report is completed before the process
    // ends (runner_main). So the report accounts for every test that started.
    std::expected<Outcome, IoError> end_by(const EndingNotice& notice) {
        abandoned_.store(true, std::memory_order_release);
        // No test starts any more, on the runner's side or the test threads'.
        if (starts_) starts_->stop();
        // The results that came in meanwhile (the ending is taken before
        // them) are reported as they are; a test thread may also have
        // claimed the next test with its result, just before the stop: that
        // test is reported as in flight. No thread is joined: the process is
        // ending.
        while (std::optional<FinishedTest> result = channel_->take_queued()) {
            if (!in_flight_.contains(result->run_index)) continue;
            if (starts_) starts_->took(result->run_index);
            running_.erase(result->run_index);
            if (auto taken = take(std::move(*result), false); !taken) return taken;
        }
        if (starts_) {
            for (;;) {
                const StartQueue::Announcement announcement = starts_->announce();
                if (announcement.claims.empty()) break;
                for (const StartQueue::Claim& claim : announcement.claims) {
                    const StartQueue::Entry& entry = *claim.entry;
                    if (auto emitted = emit(TestStarted{entry.test.descriptor, entry.run_index}); !emitted)
                        return std::unexpected(emitted.error());
                    in_flight_.emplace(entry.run_index, &entry.test.descriptor);
                }
            }
        }
        const bool outside = notice.kind == EndingKind::OutsideSignal;
        std::optional<std::size_t> culprit;
        if (!outside && notice.test != 0 && in_flight_.contains(static_cast<std::size_t>(notice.test - 1)))
            culprit = static_cast<std::size_t>(notice.test - 1);
        auto fail = [&](std::size_t run_index, std::string message, bool with_notice) -> IoResult {
            CapturedOutput captured = captured_while_running(run_index);
            if (with_notice)
                captured.append(std::string_view(notice.text,
                                                 std::min<std::size_t>(notice.text_size, sizeof notice.text)));
            FinishedTest result{run_index, *in_flight_.at(run_index), TestVerdict::failed_with(std::move(message)),
                                std::nullopt, std::move(captured)};
            return emit(TestFinished{std::move(result)});
        };
        if (culprit) {
            if (auto emitted = fail(*culprit, ending_message(notice), true); !emitted)
                return std::unexpected(emitted.error());
        }
        if (outside || tuning_.report_tests_cut_short) {
            const std::string message =
                outside
                    ? ending_message(notice)
                    : cut_short_message(notice, culprit ? std::optional<std::string_view>(in_flight_.at(*culprit)->name)
                                                        : std::nullopt);
            IoResult failed;
            in_flight_.for_each([&](std::size_t run_index, const TestDescriptor*) {
                if (run_index == culprit || !failed) return;
                failed = fail(run_index, message, false);
            });
            if (!failed) return std::unexpected(failed.error());
        }
        in_flight_.clear();
        return Outcome::Stop;
    }

    // The end of running one test: a passed result whose thread then failed
    // (`failed_after_result`, known once the caller joined it) is a failure
    // after all; then the event and the fail-fast rule.
    std::expected<Outcome, IoError> take(FinishedTest&& result, bool failed_after_result) {
        if (failed_after_result && result.verdict.kind == TestVerdict::Kind::Passed)
            result.verdict = TestVerdict::failed_with("panicked after reporting success");
        const bool failed = result.verdict.is_failure();
        in_flight_.erase(result.run_index);
        if (auto emitted = emit(TestFinished{std::move(result)}); !emitted) return std::unexpected(emitted.error());
        return options_.fail_fast && failed ? Outcome::Stop : Outcome::Continue;
    }

    // Before the runner waits for a result until `deadline` (none: without
    // limit): the report's gathered bytes go out once they are due, unless
    // a result comes first, which the report then gathers with them. So a
    // run of tiny tests writes one batch per many results, and a slow test
    // never keeps the lines before it back for long.
    IoResult flush_report_while_waiting(std::optional<Clock::time_point> deadline) {
        const std::optional<Clock::time_point> due = report_batch_due();
        if (!due || (deadline && *deadline <= *due)) return {};
        if (channel_->ready_by(*due)) return {};
        return flush_report_batch();
    }

    // Whether a reader of the report that the runner's write woke (through
    // a pipe, a socket or a terminal) runs on the runner's CPU right when the
    // runner leaves it to wait, so that a test handed that CPU would wait
    // behind the reader while another CPU idles. The system runs a reader
    // woken that way on the writer's CPU unless it finds it an idle one of
    // its own, which with two CPUs it seldom does: pinned to two, the pipe's
    // reader ran beside the runner on its CPU for nearly every test, with
    // fifteen on another CPU for 19 tests of 20. Asked once per run.
    bool woken_reader_shares_runners_cpu() {
        if (!woken_reader_shares_runners_cpu_)
            woken_reader_shares_runners_cpu_ = affinity_cpu_count().value_or(1) <= 2 &&
                                               writes_wake_a_reader(report_output_descriptor());
        return *woken_reader_shares_runners_cpu_;
    }

    // A test in flight: its thread when the runner started it on one; a
    // thread that a test thread started is the queue's until it is taken.
    struct InFlight {
        std::optional<TestThread> thread;
        bool started_by_test = false;
    };

    // Emits TestStarted for every claim of `announcement` (starting those
    // that the runner claimed), then starts the tests that test threads
    // could not start. False in the value when the runner claimed nothing.
    std::expected<bool, IoError> announce(StartQueue::Announcement&& announcement, bool force_ignored);
    // Joins the thread of a test whose result was taken; whether it failed
    // after sending its result.
    bool join(std::size_t run_index, InFlight&& in_flight);

    const RunOptions& options_;
    const EventHandler& handler_;
    const ExecutionTuning& tuning_;
    TestSettings settings_;
    std::shared_ptr<ResultChannel> channel_ = std::make_shared<ResultChannel>();
    // With several threads: the tests to start, shared with the test threads.
    std::shared_ptr<StartQueue> starts_;
    // Tests in flight by run_index.
    ByRunIndex<InFlight> running_;
    // Tests started and not yet reported, by run_index: their descriptors,
    // in the queue the run started them from, which outlives them.
    ByRunIndex<const TestDescriptor*> in_flight_;
    // Endings handed over during the run wake the run loop like a result.
    std::optional<EndingWatch> watch_;
    // Start order; a test's entry goes once its deadline has been examined.
    std::deque<Deadline> deadlines_;
    std::optional<bool> woken_reader_shares_runners_cpu_;
};

std::expected<bool, IoError> Run::announce(StartQueue::Announcement&& announcement, bool force_ignored) {
    bool claimed_by_runner = false;
    for (const StartQueue::Claim& claim : announcement.claims) {
        const StartQueue::Entry& entry = *claim.entry;
        if (auto emitted = emit(TestStarted{entry.test.descriptor, entry.run_index}); !emitted)
            return std::unexpected(emitted.error());
        in_flight_.emplace(entry.run_index, &entry.test.descriptor);
        if (claim.by_runner) {
            claimed_by_runner = true;
            running_.emplace(entry.run_index, InFlight{run_one_test(entry.run_index, entry.test, force_ignored,
                                                                    settings_, channel_, starts_),
                                                       false});
        } else {
            running_.emplace(entry.run_index, InFlight{std::nullopt, true});
        }
        deadlines_.push_back({entry.run_index, entry.test.descriptor, claim.at + tuning_.long_running_after});
    }
    for (const StartQueue::Entry* entry : announcement.for_runner) {
        // Announced already (claims come before the result of the thread
        // that made them); started here as the runner starts any test.
        running_.erase(entry->run_index);
        running_.emplace(entry->run_index, InFlight{run_one_test(entry->run_index, entry->test, force_ignored,
                                                                 settings_, channel_, starts_),
                                                    false});
    }
    return claimed_by_runner;
}

bool Run::join(std::size_t run_index, InFlight&& in_flight) {
    std::optional<TestThread> thread = in_flight.started_by_test ? starts_->take_thread(run_index)
                                                                 : std::move(in_flight.thread);
    if (!thread) return false;
    ThreadEnd end = thread->join();
    if (end == ThreadEnd::NotRun) {
        // It could not take the runner's affinity back and left the test to
        // a thread of its own making.
        std::optional<TestThread> replacement = starts_->take_replacement(run_index);
        end = replacement ? replacement->join() : ThreadEnd::Normal;
    }
    return end == ThreadEnd::FailedAfterResult;
}

std::expected<Outcome, IoError> Run::run_in_parallel(std::deque<QueuedTest>& queue, std::size_t thread_count,
                                                     bool force_ignored) {
    std::vector<StartQueue::Entry> entries;
    entries.reserve(queue.size());
    for (QueuedTest& queued : queue) entries.push_back({queued.run_index, std::move(queued.test)});
    queue.clear();
    starts_ = std::make_shared<StartQueue>(std::move(entries), thread_count, force_ignored, options_.fail_fast,
                                           settings_, channel_);

    for (;;) {
        // Announce what test threads started, and fill every place that is
        // still free before waiting, so a finished test is followed at once
        // by the start of the next queued one.
        for (;;) {
            auto claimed = announce(starts_->announce(), force_ignored);
            if (!claimed) return std::unexpected(claimed.error());
            if (!*claimed) break;
        }
        if (running_.empty()) break;

        std::optional<FinishedTest> result;
        while (!result) {
            const std::optional<Clock::time_point> deadline = deadlines_.empty() ? std::nullopt
                                                                                 : std::optional(deadlines_.front().at);
            if (auto flushed = flush_report_while_waiting(deadline); !flushed) return std::unexpected(flushed.error());
            if (deadlines_.empty()) {
                result = channel_->receive();
                if (!result) {
                    if (std::optional<EndingNotice> ending = channel_->ending()) return end_by(*ending);
                }
                continue;
            }
            result = channel_->receive_until(deadlines_.front().at);
            if (!result) {
                if (std::optional<EndingNotice> ending = channel_->ending()) return end_by(*ending);
            }
            // The test whose result just arrived is still in running_ here,
            // so one that overran its deadline is warned about before it is
            // reported finished.
            const Clock::time_point now = Clock::now();
            while (!deadlines_.empty() && deadlines_.front().at <= now) {
                Deadline due = std::move(deadlines_.front());
                deadlines_.pop_front();
                if (running_.contains(due.run_index)) {
                    if (auto emitted = emit(LongRunning{due.descriptor, due.run_index}); !emitted)
                        return std::unexpected(emitted.error());
                }
            }
        }

        // Joined only now that its result is taken: the runner never waits
        // on a thread that may still be running its body. A thread that
        // claimed the next test has started it by the time it ends.
        starts_->took(result->run_index);
        const bool failed_after_result = join(result->run_index, running_.extract(result->run_index));
        auto outcome = take(std::move(*result), failed_after_result);
        if (!outcome || *outcome == Outcome::Stop) {
            starts_->stop();
            return outcome;
        }
    }
    return Outcome::Continue;
}

}  // namespace

bool test_threads_abandoned() { return abandoned_.load(std::memory_order_acquire); }

namespace {

// A run's tests in the order they run, its benchmarks apart when the run
// measures them (they run alone, after every test).
struct RunQueue {
    std::deque<QueuedTest> tests;
    std::vector<QueuedTest> benchmarks;

    void add(const RunOptions& options, QueuedTest&& queued) {
        if (options.run_benchmarks && queued.test.is_benchmark()) benchmarks.push_back(std::move(queued));
        else
            tests.push_back(std::move(queued));
    }
};

// Runs the tests of `queue` on `thread_count` threads (one: each alone, in
// order), then its benchmarks, unless the run stopped before them.
IoResult run_queue(Run& run, const RunOptions& options, RunQueue& queue, std::size_t thread_count) {
    const bool force_ignored = !options.run_plain_tests;
    const std::size_t threaded =
        force_ignored ? 0 : static_cast<std::size_t>(std::ranges::count_if(queue.tests, [](const QueuedTest& q) {
            return !q.test.descriptor.ignored;
        }));
    const bool any_thread = !queue.benchmarks.empty() || threaded > 0;
    // A stack size that cannot be mapped is said before the first test
    // starts. The tests that start at once get their stacks in one go.
    if (any_thread) prepare_test_stacks(thread_count > 1 ? std::min(thread_count, threaded) : 1);
    auto outcome = thread_count > 1 ? run.run_in_parallel(queue.tests, thread_count, force_ignored)
                                    : run.run_serially(queue.tests, force_ignored);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == Outcome::Stop) return {};
    if (auto benched = run.run_benchmarks(queue.benchmarks); !benched) return std::unexpected(benched.error());
    return {};
}

}  // namespace

IoResult execute_listed(const RunOptions& options, std::span<const TestCase> selected,
                        std::span<const std::size_t> order, std::size_t thread_count, const EventHandler& handler) {
    prepare_standard_streams();
    RunQueue queue;
    for (std::size_t run_index : order) queue.add(options, QueuedTest{run_index, selected[run_index]});
    ExecutionTuning tuning;
    tuning.report_tests_cut_short = false;
    Run run(options, handler, tuning);
    return run_queue(run, options, queue, thread_count);
}

IoResult execute_run(const RunOptions& options, TestList tests, const EventHandler& handler,
                     const ExecutionTuning& tuning) {
    // The first capture target would otherwise prepare the streams lazily,
    // on a test thread, after the run's report has begun.
    prepare_standard_streams();
    std::vector<TestCase> selected = select_tests(options, tests);
    const std::size_t selected_count = selected.size();

    RunQueue queue;
    for (std::size_t i = 0; i < selected.size(); ++i) queue.add(options, QueuedTest{i, std::move(selected[i])});

    Run run(options, handler, tuning);
    if (auto emitted = run.emit(FilteredOut{tests.size() - selected_count}); !emitted) return emitted;

    std::optional<std::uint64_t> seed = options.shuffle_seed;
    if (!seed && options.shuffle) seed = seed_from_clock(tuning);
    if (auto emitted = run.emit(RunStart{selected_count, seed}); !emitted) return emitted;

    // Only consulted without --test-threads: a bad thread-count setting must
    // not fail a run that does not use it.
    const std::size_t thread_count = options.thread_count ? *options.thread_count : default_thread_count();
    if (seed) {
        std::vector<std::string_view> names;
        for (const QueuedTest& queued : queue.tests) names.push_back(queued.test.descriptor.name);
        std::deque<QueuedTest> shuffled;
        for (std::size_t k : shuffle_permutation(*seed, names)) shuffled.push_back(std::move(queue.tests[k]));
        queue.tests = std::move(shuffled);
    }
    return run_queue(run, options, queue, thread_count);
}

}  // namespace ryn::runner
