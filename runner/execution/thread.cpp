#include "runner/execution/thread.hpp"
#include "runner/text/decimal.hpp"
#include "runner/execution/ending_watch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <limits.h>
#include <limits>
#include <mutex>
#include <sched.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "runner/capture/capture.hpp"
#include "runner/capture/run_ending.hpp"
#include "runner/capture/test_record.hpp"
#include "runner/capture/thread_start.hpp"
#include "runner/execution/verdict.hpp"
#include "runner/failure/checks.hpp"
#include "runner/failure/fatal_signals.hpp"
#include "runner/failure/stack_pool.hpp"
#include "runner/failure/thread_name.hpp"

namespace ryn::runner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t default_stack_size = 2 * 1024 * 1024;

[[noreturn]] void raise_unmappable_stack(const std::string& value, int error) {
    raise_setting_error(min_stack_setting, value,
                        std::string("be a stack size that can be mapped (") + std::strerror(error) + ")");
}

// A few timed runs give a median that one slow run cannot move.
constexpr int benchmark_samples = 5;

// The guard region below each of the runner's stacks of test threads. A
// frame larger than the guard could move the stack pointer past it and
// land in whatever lies below, the pooled stack of another test included.
// The runner and every program built against it are compiled with
// -fstack-clash-protection: a frame larger than a page touches each page as
// it grows, so it faults in the guard's first page, however large it is.
// Code compiled without it (a system library, a suite with flags of its
// own) still has its frames of up to the guard's size caught. The guard is
// address space that every test thread reserves besides its stack, so it
// stays small: a large one would multiply with the number of threads.
constexpr std::size_t test_stack_guard_size = std::size_t{1} << 20;

// The least stack a test thread gets, whatever RYN_MIN_STACK says: what the
// runner's own paths on a test's thread need, with room to spare. A failing
// assertion with RYN_BACKTRACE=1 or =full (the report, the symbolized trace,
// the throw site read from the debug line table) was measured to need
// between 28 and 32 KiB in an optimized build; the sanitizers' builds use
// several times as much for the same frames.
// ThreadSanitizer keeps its own per-thread state on a thread's stack and
// refuses to start a thread on less than about 900 KiB.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t runner_stack_floor = std::size_t{1} << 20;
#else
constexpr std::size_t runner_stack_floor = std::size_t{128} << 10;
#endif

struct StackSetting {
    std::size_t size;
    // The setting's text when it gave the size.
    std::optional<std::string> given;
};

// The size in RYN_MIN_STACK when it holds an unsigned decimal number, digits
// only with no sign (raised to runner_stack_floor, and to the system
// minimum, which refuses smaller stacks outright),
// else 2 MiB. A number too large to be a stack with its guard (one beyond
// 64 bits included) raises the setting's failure, never a wrapped size.
StackSetting read_stack_setting() {
    std::optional<std::string> value = text_setting(min_stack_setting);
    if (!value) return {default_stack_size, std::nullopt};
    auto parsed = parse_decimal(*value, PlusSign::Refused);
    if (!parsed && parsed.error() != DecimalError::TooLarge) return {default_stack_size, std::nullopt};
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Each stack is mapped with its guard and the thread's alternate signal
    // stack below it (test_stack_pool).
    const std::size_t largest = std::numeric_limits<std::size_t>::max() - test_stack_guard_size -
                                alternate_signal_stack_size() - 2 * page;
    if (!parsed || *parsed > largest) raise_unmappable_stack(*value, ENOMEM);
    return {
        std::max({static_cast<std::size_t>(*parsed), runner_stack_floor, static_cast<std::size_t>(PTHREAD_STACK_MIN)}),
        value};
}

// Read once; a value that raises is read again by the next caller, which
// raises the same.
const StackSetting& stack_setting() {
    static const StackSetting setting = read_stack_setting();
    return setting;
}

// The stack size of test threads. Read once.
std::size_t test_thread_stack_size() { return stack_setting().size; }

// The stacks test threads run on, mapped by the runner and kept for the next
// test once their thread was joined. A stack that the C library maps itself
// is released with madvise when its thread ends, which was the most
// expensive step of a test's thread with many tests in flight (see
// StackPool); a thread on a stack of our own is also told its bounds instead
// of asking for them at start-up. Never destroyed: an abandoned test may
// still be running at exit.
StackPool& test_stack_pool() {
    // Each stack comes with its thread's alternate signal stack, kept with
    // it until the thread was joined: the thread sets it up without taking
    // one from a pool of its own, and neither turns it off nor hands it back
    // when it ends.
    static StackPool* pool = new StackPool(test_thread_stack_size(), test_stack_guard_size,
                                           alternate_signal_stack_size());
    return *pool;
}

// Everything a test's thread needs, owned by that thread once it runs.
struct TestStart {
    std::size_t run_index;
    TestCase test;
    TestSettings settings;
    std::shared_ptr<ResultChannel> channel;
    // In a run with several threads: the queue the thread claims the next
    // test from once its body has ended.
    std::shared_ptr<StartQueue> starts;
    // Started on one CPU only: the thread takes runner_affinity() first.
    bool restore_affinity = false;
};

// Set once a test thread that started on the runner's CPU could not take
// the runner's affinity back (a seccomp filter refusing the call, a cpuset
// that lost every CPU the runner had): from then on no test is handed the
// runner's CPU, since its body would run pinned to that one CPU.
std::atomic<bool> hand_over_refused_{false};

// The exit value of a test thread that did not run its test because it
// could not take the runner's affinity back; the runner starts the test
// again on a thread the system places.
char not_run_marker_;

// The CPUs the runner's thread may run on, read the first time a test is
// handed the runner's CPU; nothing when they cannot be read.
const std::optional<cpu_set_t>& runner_affinity() {
    static const std::optional<cpu_set_t> cpus = []() -> std::optional<cpu_set_t> {
        cpu_set_t set{};
        if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
        return set;
    }();
    return cpus;
}

// The CPU a test run alone starts on: the runner's own, which it leaves idle
// while it waits for the test. Run there, the new thread needs no other CPU
// woken for it, and its end wakes the runner where it sleeps: one test at a
// time then costs about half what it costs when the system places the thread
// on another CPU, as it does by default for a new thread. Nothing when the
// runner's CPU or affinity cannot be told.
std::optional<int> hand_over_cpu() {
    if (hand_over_refused_.load(std::memory_order_relaxed) || !runner_affinity()) return std::nullopt;
    const int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE) return std::nullopt;
    return cpu;
}

// Work registered by the running body for the end of its thread.
using ExitWork = std::vector<std::function<void()>>;
thread_local ExitWork* current_exit_work = nullptr;

BenchSamples measure(BenchFn bench) {
    std::vector<std::uint64_t> per_iteration;
    for (int sample = 0; sample < benchmark_samples; ++sample) {
        Bencher bencher;
        auto start = Clock::now();
        bench(bencher);
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        per_iteration.push_back(static_cast<std::uint64_t>(elapsed) / std::max<std::uint64_t>(bencher.iterations(), 1));
    }
    std::ranges::sort(per_iteration);
    return {per_iteration[per_iteration.size() / 2], per_iteration.back() - per_iteration.front()};
}

// Where a failure report points when the failure itself names no place in
// the test's code (an error text returned, an exception whose throw site is
// unknown): the test's own source position, when its descriptor has one.
ReportPosition position_of(const TestDescriptor& descriptor, std::source_location here) {
    if (descriptor.source_path.empty()) return ReportPosition::of(here);
    return {descriptor.source_path, descriptor.start_line, descriptor.start_column};
}

// Runs the body; a body that returns an error text fails with that text as
// its payload, reported here so that its failure report lands in the
// captured output like that of any other failure.
std::optional<Payload> run_body(const TestCase& test, bool measure_benchmarks, std::optional<BenchSamples>& samples) {
    const ReportPosition test_position = position_of(test.descriptor, std::source_location::current());
    std::optional<Payload> returned_error;
    std::optional<Payload> raised = run_catching(
        [&] {
            try {
                if (auto* plain = test.body.get<TestFn>()) {
                    (*plain)();
                } else if (auto* row = test.body.get<RowTestFn>()) {
                    row->fn(row->row);
                } else if (auto* fallible = test.body.get<FallibleTestFn>()) {
                    std::expected<void, std::string> outcome = (*fallible)();
                    if (!outcome) returned_error = report_failure(Payload(std::move(outcome.error())), test_position);
                } else if (auto* bench = test.body.get<BenchFn>()) {
                    if (measure_benchmarks) {
                        samples = measure(*bench);
                    } else {
                        Bencher once;
                        (*bench)(once);
                    }
                }
            } catch (const SkipSignal&) {
                // RYN_SKIP: the test record holds the reason.
            }
        },
        test_position);
    return raised ? std::move(raised) : std::move(returned_error);
}

// Capture set-up, the timed body, the verdict and the captured bytes.
FinishedTest run_test_steps(const TestStart& start, const std::shared_ptr<CaptureBuffer>& buffer) {
    std::optional<Payload> failure;
    std::optional<ExecTime> exec_time;
    std::optional<BenchSamples> samples;
    auto record = std::make_shared<TestRecord>();
    {
        ScopedTestRecord noted(record);
        std::optional<ScopedCaptureTarget> capture;
        if (start.settings.capture) capture.emplace(buffer);
        std::optional<Clock::time_point> started;
        if (start.settings.time_options) started = Clock::now();
        failure = run_body(start.test, start.settings.measure_benchmarks, samples);
        if (started)
            exec_time = ExecTime{std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *started)};
    }
    // A failure the body caught, or one that a check let it go on after,
    // still fails it.
    if (!failure && record->failures() > 0) failure = Payload(record->first_failure().value_or(""));
    if (!failure) {
        if (std::optional<std::string> reason = record->skip_reason()) {
            TestVerdict skipped = TestVerdict::skipped_for(std::move(*reason));
            return FinishedTest{start.run_index, reported_descriptor(start.test.descriptor, skipped),
                                std::move(skipped), std::nullopt, buffer->take()};
        }
    }
    const TestDescriptor& descriptor = start.test.descriptor;
    TestVerdict verdict = decide_verdict(descriptor, failure, start.settings.time_options, exec_time);
    if (samples && verdict.kind == TestVerdict::Kind::Passed) verdict = {TestVerdict::Kind::Benchmarked, {}, *samples};
    // Taken, not copied: a thread of the body that prints later writes into
    // an empty buffer, and that text is lost either way.
    return FinishedTest{start.run_index, descriptor, std::move(verdict), exec_time, buffer->take()};
}

// Sends the result (claiming the next test first, in a run with several
// threads, and starting it once the result is sent), then runs the body's
// exit work; true when either raised.
bool hand_back(TestStart& start, FinishedTest&& result, ExitWork& exit_work) {
    const StartQueue::Entry* claimed = nullptr;
    bool failed = run_catching([&] {
                      bool sent = false;
                      if (start.starts) {
                          const bool failing = result.verdict.is_failure();
                          const StartQueue::Handed handed = start.starts->send_and_claim(std::move(result), failing);
                          sent = handed.sent;
                          claimed = handed.claimed;
                      } else {
                          sent = start.channel->send(std::move(result));
                      }
                      if (!sent)
                          raise_failure(Payload::of_static(
                              "the runner stopped taking results before this test handed its result back"));
                  }).has_value();
    if (claimed != nullptr) StartQueue::start_claimed(start.starts, *claimed);
    for (std::function<void()>& work : exit_work) failed |= run_catching(work).has_value();
    return failed;
}

// The message of a test whose thread ended before it had a result.
constexpr std::string_view ended_without_result =
    "the test's thread ended without a result (pthread_exit or cancellation)";

// Hands a failed result back for a test whose thread ends before its body
// did: the body called pthread_exit, or the thread was cancelled. Both
// unwind the thread's stack without an exception that run_catching could
// stop, running destructors on the way; this is one of them, so the runner
// still gets a result and the run goes on.
class UnfinishedTest {
public:
    UnfinishedTest(TestStart& start, std::shared_ptr<CaptureBuffer> buffer)
        : start_(start), buffer_(std::move(buffer)) {}
    UnfinishedTest(const UnfinishedTest&) = delete;
    UnfinishedTest& operator=(const UnfinishedTest&) = delete;
    ~UnfinishedTest() {
        current_exit_work = nullptr;
        if (finished_) return;
        try {
            FinishedTest result{start_.run_index, start_.test.descriptor,
                                TestVerdict::failed_with(std::string(ended_without_result)), std::nullopt,
                                buffer_->contents()};
            // A runner that stopped taking results has nobody to tell.
            (void)start_.channel->send(std::move(result));
        } catch (...) {
            // No memory for the result: the thread still ends; nothing may
            // escape a destructor that runs during the thread's unwinding.
        }
    }
    void finished() { finished_ = true; }

private:
    TestStart& start_;
    std::shared_ptr<CaptureBuffer> buffer_;
    bool finished_ = false;
};

// Runs the whole test on the calling thread, exit work included.
bool run_to_end(TestStart& start) {
    ExitWork exit_work;
    current_exit_work = &exit_work;
    auto buffer = std::make_shared<CaptureBuffer>();
    // Up to the end of the exit work: an ending in any of it is this test's.
    RunningTest running(start.run_index, buffer);
    FinishedTest result;
    {
        UnfinishedTest unfinished(start, buffer);
        result = run_test_steps(start, buffer);
        unfinished.finished();
    }
    return hand_back(start, std::move(result), exit_work);
}

int create_test_thread(pthread_t* thread, void* stack, std::optional<int> cpu, TestStart* start);

// Starts `start` on a new thread, on `cpu` when there is one (falling back
// to a place the system chooses when that CPU is refused). The thread's
// handle, or the error of creating it; `start` belongs to the thread once it
// runs.
std::expected<TestThread, int> start_test_thread(std::unique_ptr<TestStart>& start, std::optional<int> cpu) {
    pthread_t thread;
    void* stack = test_stack_pool().take();
    int error = create_test_thread(&thread, stack, cpu, start.get());
    // Placing the thread can fail where creating it does not (the CPU went
    // offline, or a cpuset forbids it): then the system places it. The
    // thread the C library could not place was created before it was
    // refused, so the second attempt gets another stack; the first is left
    // alone rather than trusted to be free already.
    if (error != 0 && error != EAGAIN && cpu) {
        stack = test_stack_pool().take();
        error = create_test_thread(&thread, stack, std::nullopt, start.get());
    }
    if (error == 0) {
        start.release();  // the thread owns it now
        return TestThread(thread, stack);
    }
    if (stack != nullptr) test_stack_pool().give(stack);
    return std::unexpected(error);
}

// Ends the way any thread that failed ends (failed_thread_exit_value), so
// the join cannot tell a failure caught here from one that escaped.
extern "C" void* test_thread_main(void* raw) {
    std::unique_ptr<TestStart> start(static_cast<TestStart*>(raw));
    // Before the body: what it sees, and the threads it starts inherit, is
    // the runner's affinity, not the one CPU the thread started on. When
    // that cannot be had, the body does not run here at all.
    if (start->restore_affinity && sched_setaffinity(0, sizeof(cpu_set_t), &*runner_affinity()) != 0) {
        hand_over_refused_.store(true, std::memory_order_relaxed);
        if (!start->starts) {
            // The runner waits for a result or this word.
            start->channel->send_not_run();
            return &not_run_marker_;
        }
        // Started by another test's thread, which has gone on: this thread
        // starts the test again on a thread the system places, for the runner
        // to join after this one. Should that fail too, the test runs here,
        // on its one CPU, rather than not at all.
        start->restore_affinity = false;
        const std::shared_ptr<StartQueue> starts = start->starts;
        const std::size_t run_index = start->run_index;
        std::expected<TestThread, int> again = start_test_thread(start, std::nullopt);
        if (again) {
            starts->replaced(run_index, std::move(*again));
            return &not_run_marker_;
        }
    }
    set_current_thread_name_for_good(start->test.descriptor.name);
    return run_to_end(*start) ? failed_thread_exit_value() : nullptr;
}

// Creates the thread of a test on `stack` (from test_stack_pool()) when there
// is one, else on a stack of the C library's choosing of the same size; on
// `cpu` when there is one. Setting up attributes costs no system call.
int create_test_thread(pthread_t* thread, void* stack, std::optional<int> cpu, TestStart* start) {
    const std::size_t stack_size = test_stack_pool().stack_size();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = stack != nullptr ? pthread_attr_setstack(&attributes, stack, stack_size)
                                 : pthread_attr_setstacksize(&attributes, test_thread_stack_size());
    cpu_set_t only{};
    if (error == 0 && cpu) {
        CPU_SET(*cpu, &only);
        error = pthread_attr_setaffinity_np(&attributes, sizeof only, &only);
    }
    if (error == 0) {
        std::optional<ScopedOwnStack> announced;
        if (stack != nullptr)
            announced.emplace(OwnStack{stack, stack_size, test_stack_pool().alternate_of(stack),
                                       test_stack_pool().alternate_size()});
        start->restore_affinity = cpu.has_value();
        error = pthread_create(thread, &attributes, test_thread_main, start);
    }
    pthread_attr_destroy(&attributes);
    return error;
}

}  // namespace

bool ResultChannel::send(FinishedTest&& result, bool wake) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(result));
    }
    if (wake) ready_.notify_one();
    return true;
}

void ResultChannel::wake() { ready_.notify_one(); }

void ResultChannel::send_ending(const EndingNotice& notice) {
    {
        std::lock_guard lock(mutex_);
        ending_ = notice;
    }
    ready_.notify_one();
}

void ResultChannel::send_not_run() {
    {
        std::lock_guard lock(mutex_);
        ++not_run_;
    }
    ready_.notify_one();
}

std::optional<EndingNotice> ResultChannel::ending() {
    std::lock_guard lock(mutex_);
    return ending_;
}

std::optional<FinishedTest> ResultChannel::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return ready(); });
    return take_next();
}

bool ResultChannel::ready_by(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ready_.wait_until(lock, deadline, [&] { return ready(); });
}

std::optional<FinishedTest> ResultChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return ready(); })) return std::nullopt;
    return take_next();
}

std::optional<FinishedTest> ResultChannel::take_queued() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    FinishedTest result = std::move(queue_.front());
    queue_.pop_front();
    return result;
}

std::optional<FinishedTest> ResultChannel::take_next() {
    if (ending_) return std::nullopt;
    if (queue_.empty()) {
        if (not_run_ > 0) --not_run_;
        return std::nullopt;
    }
    FinishedTest result = std::move(queue_.front());
    queue_.pop_front();
    return result;
}

void ResultChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
}

TestThread::~TestThread() {
    // A thread let go may still run on its stack: that stays mapped for good.
    if (joinable_) pthread_detach(thread_);
}

ThreadEnd TestThread::join() {
    void* status = nullptr;
    pthread_join(thread_, &status);
    joinable_ = false;
    if (stack_ != nullptr) test_stack_pool().give(std::exchange(stack_, nullptr));
    if (status == failed_thread_exit_value()) return ThreadEnd::FailedAfterResult;
    if (status == &not_run_marker_) return ThreadEnd::NotRun;
    return ThreadEnd::Normal;
}

void prepare_test_stacks(std::size_t at_once) {
    // The stacks the first tests take, in one mapping. What could not be
    // mapped together is mapped stack by stack as tests start.
    if (at_once > 1 && test_stack_pool().reserve(at_once)) return;
    const StackSetting& setting = stack_setting();
    if (!setting.given) return;
    // Mapped once now, so that a size the system cannot map is said at once
    // instead of every test quietly running on the runner's own thread
    // (a stack of that size from the C library cannot be mapped either).
    void* stack = test_stack_pool().take();
    if (stack == nullptr) raise_unmappable_stack(*setting.given, errno != 0 ? errno : ENOMEM);
    test_stack_pool().give(stack);
}


std::optional<TestThread> run_one_test(std::size_t run_index, const TestCase& test, bool force_ignored,
                                       const TestSettings& settings, std::shared_ptr<ResultChannel> sender,
                                       std::shared_ptr<StartQueue> starts) {
    if (force_ignored || test.descriptor.ignored) {
        sender->send(FinishedTest{run_index, test.descriptor, TestVerdict::ignored(), std::nullopt, {}});
        return std::nullopt;
    }
    auto start = std::make_unique<TestStart>(TestStart{run_index, test, settings, std::move(sender),
                                                       std::move(starts)});
    const std::optional<int> cpu = settings.one_at_a_time && settings.runner_cpu_left_idle ? hand_over_cpu()
                                                                                           : std::nullopt;
    std::expected<TestThread, int> thread = start_test_thread(start, cpu);
    if (thread) return std::move(*thread);
    if (thread.error() == EAGAIN) {
        // No room for another thread just now: run the test here rather than
        // not at all. Its reports then name this thread ("main"), and a
        // failure after its result has nowhere to go but its report. The
        // runner refills its place itself.
        start->starts = nullptr;
        run_to_end(*start);
        return std::nullopt;
    }
    raise_failure(Payload("failed to spawn thread to run test: " + std::string(std::strerror(thread.error()))));
}

StartQueue::StartQueue(std::vector<Entry> tests, std::size_t thread_count, bool force_ignored, bool fail_fast,
                       TestSettings settings, std::shared_ptr<ResultChannel> channel)
    : entries_(std::move(tests)),
      thread_count_(thread_count),
      force_ignored_(force_ignored),
      fail_fast_(fail_fast),
      settings_(std::move(settings)),
      channel_(std::move(channel)),
      claimed_at_(entries_.size()) {
    // A place for every test's thread, made here on the runner's thread: a
    // test thread that starts the next test only fills it in, with nothing
    // to allocate while it holds the lock that the runner and every other
    // finishing thread take.
    std::size_t places = 0;
    for (const Entry& entry : entries_) places = std::max(places, entry.run_index + 1);
    started_.resize(places);
    // Read here, on the runner's thread: the affinity that test threads
    // handed a CPU take back is the runner's, whatever a body did to its own.
    (void)runner_affinity();
}

void StartQueue::took(std::size_t run_index) {
    std::lock_guard lock(mutex_);
    ++taken_;
    ++owed_;
    if (serial_running_ == run_index) serial_running_.reset();
}

std::size_t StartQueue::untaken_results_limit() const { return 8 * thread_count_ + 64; }

bool StartQueue::next_may_start() const {
    // A serial test waits for every running test to end, and none starts
    // beside it.
    if (serial_running_ || claimed_ >= entries_.size()) return false;
    return !entries_[claimed_].test.descriptor.serial || claimed_ == taken_;
}

StartQueue::Announcement StartQueue::announce() {
    std::lock_guard lock(mutex_);
    Announcement out;
    if (!stopped_ && !ending_coming() && next_may_start() && claimed_ - taken_ < thread_count_) {
        // A free place: older claims first, so that starts are announced in
        // queue order.
        for (; announced_ < claimed_; ++announced_)
            out.claims.push_back({&entries_[announced_], claimed_at_[announced_], false});
        if (entries_[claimed_].test.descriptor.serial) serial_running_ = entries_[claimed_].run_index;
        out.claims.push_back({&entries_[claimed_], Clock::now(), true});
        announced_ = ++claimed_;
        owed_ = 0;
    } else if (announced_ < claimed_ && owed_ > 0) {
        out.claims.push_back({&entries_[announced_], claimed_at_[announced_], false});
        ++announced_;
        --owed_;
    }
    // Only tests announced by now, this time included, are started.
    std::erase_if(for_runner_, [&](const Entry* entry) {
        if (static_cast<std::size_t>(entry - entries_.data()) >= announced_) return false;
        out.for_runner.push_back(entry);
        return true;
    });
    return out;
}

std::optional<TestThread> StartQueue::take_thread(std::size_t run_index) {
    std::lock_guard lock(mutex_);
    if (run_index >= started_.size() || !started_[run_index]) return std::nullopt;
    std::optional<TestThread> thread(std::move(*started_[run_index]));
    started_[run_index].reset();
    --started_count_;
    return thread;
}

std::optional<TestThread> StartQueue::take_replacement(std::size_t run_index) {
    std::lock_guard lock(mutex_);
    auto node = replacements_.extract(run_index);
    if (node.empty()) return std::nullopt;
    return std::optional<TestThread>(std::move(node.mapped()));
}

void StartQueue::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

bool StartQueue::claims_outstanding() const {
    std::lock_guard lock(mutex_);
    return claimed_ > taken_ || started_count_ > 0 || !replacements_.empty();
}

StartQueue::Handed StartQueue::send_and_claim(FinishedTest&& result, bool failed) {
    std::lock_guard lock(mutex_);
    // A failure under fail-fast ends the run once the runner takes it:
    // results sent after it claim nothing. The runner still fills the places
    // that are free before it takes this result, as it always does.
    if (failed && fail_fast_) failure_sent_ = true;
    const Entry* claimed = nullptr;
    // Only in place of this test: a place that is free besides is the
    // runner's to fill, as it would be without any claims by test threads.
    // Nor once a test has said that it ends the process (ending_coming).
    // And only while the runner is not too far behind: every result it has
    // not taken yet is a thread it has not joined, whose stack stays out of
    // the pool until then. Were finishing threads to go on starting tests
    // regardless, a runner slower than its tests (thousands of tiny ones, or
    // a report that writes much) would leave a stack mapped for nearly every
    // test of the run. Past the limit the place waits for the runner; the
    // limit is wide, since a runner that has to start tests itself falls
    // further behind.
    const std::size_t untaken = claimed_ - taken_;
    if (!stopped_ && !failure_sent_ && !ending_coming() && claimed_ < entries_.size() && untaken >= thread_count_ &&
        untaken < untaken_results_limit()) {
        claimed_at_[claimed_] = Clock::now();
        claimed = &entries_[claimed_++];
    }
    const bool sent = channel_->send(std::move(result), claimed == nullptr);
    return {sent, sent ? claimed : nullptr};
}

void StartQueue::start_claimed(const std::shared_ptr<StartQueue>& queue, const Entry& claimed) {
    // However this ends, the runner hears of the result sent with the claim.
    struct WakeRunner {
        ResultChannel& channel;
        ~WakeRunner() { channel.wake(); }
    } wake{*queue->channel_};
    if (queue->force_ignored_ || claimed.test.descriptor.ignored) {
        // Its result is sent at once; it has no thread for the runner to join.
        (void)run_one_test(claimed.run_index, claimed.test, queue->force_ignored_, queue->settings_, queue->channel_);
        return;
    }
    auto start = std::make_unique<TestStart>(TestStart{claimed.run_index, claimed.test, queue->settings_,
                                                       queue->channel_, queue});
    std::expected<TestThread, int> started = start_test_thread(start, hand_over_cpu());
    std::lock_guard lock(queue->mutex_);
    if (started) {
        queue->started_[claimed.run_index].emplace(std::move(*started));
        ++queue->started_count_;
    } else {
        // The runner's thread starts it, and does what the error asks for
        // there: run the test itself, or fail the run.
        queue->for_runner_.push_back(&claimed);
    }
}

void StartQueue::replaced(std::size_t run_index, TestThread&& thread) {
    std::lock_guard lock(mutex_);
    replacements_.emplace(run_index, std::move(thread));
}

bool at_test_thread_exit(std::function<void()> work) {
    if (current_exit_work == nullptr) return false;
    current_exit_work->push_back(std::move(work));
    return true;
}

}  // namespace ryn::runner
