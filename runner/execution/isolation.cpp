#include "runner/execution/isolation.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "runner/execution/ending_watch.hpp"
#include "runner/execution/cpus.hpp"
#include "runner/execution/shuffle.hpp"
#include "runner/execution/verdict.hpp"
#include "runner/execution/worker_protocol.hpp"
#include "runner/text/report_batch.hpp"
#include "runner/text/decimal.hpp"

extern char** environ;

namespace ryn::runner {

namespace {

using Clock = std::chrono::steady_clock;

struct IsolationState {
    IsolationSettings settings;
    std::vector<std::string> arguments;
};

// Holds what use_isolation stored, which must happen before a run: IsolatedRun copies the timeout
// when it is constructed and each Worker reads the arguments.
IsolationState& isolation_state() {
    static IsolationState state;
    return state;
}

// Settings a worker must not act on: the runner writes those files itself.
constexpr std::string_view runner_only_settings[] = {
    "XML_OUTPUT_FILE",
    "TEST_PREMATURE_EXIT_FILE",
    "TEST_SHARD_STATUS_FILE",
    "RYN_TEST_WORKER_PIPES",
};

// Lowest byte first whatever the machine, so 258 becomes 2, 1 and six zero bytes. get_u64 reads
// the same layout.
void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads the first eight bytes without checking the length, so the caller must know they are there.
// The cast to std::uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher
// bits.
std::uint64_t get_u64(std::string_view bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
    return value;
}

// The whole size of the message whose first bytes `bytes` hold, once its
// head is there (0 before); never more than the decoder accepts.
std::size_t message_size(std::string_view bytes) {
    if (bytes.size() < 5) return 0;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= std::uint32_t{static_cast<std::uint8_t>(bytes[1 + i])} << (8 * i);
    return size > max_worker_message ? 0 : 5 + std::size_t{size};
}

// How long a worker asked to end may take to send what its tests in flight
// printed, before it is killed.
constexpr int worker_drain_seconds = 2;

// The verdict a worker gives the tests in flight when it is asked to end.
const TestVerdict& left_by_terminate() {
    static const TestVerdict verdict = [] {
        EndingNotice notice{};
        notice.kind = EndingKind::OutsideSignal;
        notice.code = SIGTERM;
        return TestVerdict::failed_with(ending_message(notice));
    }();
    return verdict;
}

// The plain answer "signal" counts as having no specific name. The fallback sigabbrev_np gives the
// name without its prefix, such as "TERM", and null for a number it does not know.
std::string signal_name(int signal) {
    const std::string_view name = ending_call_name(EndingKind::Signal, signal);
    if (name != "signal") return std::string(name);
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "unknown signal";
}

// How a worker ended, for the tests it took with it.
std::string describe_status(int status) {
    // The wait status packs both cases into one int, and WEXITSTATUS has a meaning only for a
    // process that exited, so the signal case is tested first.
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        return "signal " + std::to_string(signal) + " (" + signal_name(signal) + ")";
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// One worker: its process and the two ends of its pipes this side holds.
class Worker {
public:
    // Starts a worker for `order` (run indexes) on `thread_count` threads.
    Worker(std::span<const std::size_t> order, std::size_t thread_count) {
        int to_worker[2];
        int from_worker[2];
        if (::pipe2(to_worker, O_CLOEXEC) != 0) fail_to_start(errno);
        if (::pipe2(from_worker, O_CLOEXEC) != 0) {
            const int error = errno;
            ::close(to_worker[0]);
            ::close(to_worker[1]);
            fail_to_start(error);
        }
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const bool runner_only = std::ranges::any_of(runner_only_settings, [&](std::string_view name) {
                return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
            });
            if (!runner_only) environment.emplace_back(text);
        }
        environment.push_back(std::string(worker_setting) + "=" + std::to_string(to_worker[0]) + "," +
                              std::to_string(from_worker[1]));
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> arguments = isolation_state().arguments;
        if (arguments.empty()) arguments.emplace_back("worker");
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Onto themselves: that clears close-on-exec for the worker alone.
        posix_spawn_file_actions_adddup2(&actions, to_worker[0], to_worker[0]);
        posix_spawn_file_actions_adddup2(&actions, from_worker[1], from_worker[1]);
        const int error = posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_worker[0]);
        ::close(from_worker[1]);
        if (error != 0) {
            ::close(to_worker[1]);
            ::close(from_worker[0]);
            fail_to_start(error);
        }
        reader_ = from_worker[0];
        // Room for large outputs in fewer reads and writes; the system's
        // default where it refuses.
        (void)::fcntl(reader_, F_SETPIPE_SZ, 1 << 20);
        std::string list;
        put_u64(list, thread_count);
        put_u64(list, order.size());
        for (std::size_t run_index : order) put_u64(list, run_index);
        // The worker reads its whole list before it runs anything; a worker
        // that dies first makes this fail, and its end says the rest.
        (void)write_all(to_worker[1], list);
        ::close(to_worker[1]);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait_for_end();
        }
        if (reader_ >= 0) ::close(reader_);
    }

    int reader() const { return reader_; }
    void kill_now() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    // Asks the worker to end as a run ends by a signal from outside: it
    // sends what its tests in flight have printed, then ends by the signal.
    void terminate() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    // Waits for the worker to end; its wait status.
    int wait_for_end() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    // Reached from the constructor, whose object then gets no destructor call, so each failing
    // path closes the descriptors it has opened before coming here.
    [[noreturn]] static void fail_to_start(int error) {
        raise_failure(Payload("failed to start a test process: " + std::string(std::strerror(error))));
    }
    pid_t pid_ = -1;
    int reader_ = -1;
};

class IsolatedRun {
public:
    IsolatedRun(const RunOptions& options, std::vector<TestCase> selected, const EventHandler& handler)
        : options_(options), selected_(std::move(selected)), handler_(handler) {}

    IoResult run(std::deque<std::size_t> order, std::size_t thread_count) {
        pending_ = std::move(order);
        // A signal from outside ends the run as it ends an in-process one:
        // this side completes the report, the worker goes.
        int wake[2] = {-1, -1};
        // Without this pipe the run still goes on: wake_fd_ stays -1, no watch is set up and poll
        // gets the worker's pipe alone.
        if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
        wake_fd_ = wake[0];
        std::optional<EndingWatch> watch;
        if (endings_handed_over_wanted() && wake[1] >= 0) {
            // The callback passes the notice on as raw bytes through the pipe, which wakes the
            // poll in run_worker. The reporting then happens there, on the thread of the run.
            watch.emplace([fd = wake[1]](const EndingNotice& notice) {
                (void)write_all(fd, std::string_view(reinterpret_cast<const char*>(&notice), sizeof notice));
            });
        }
        IoResult result = run_workers(thread_count);
        // The callback holds wake[1], so the watch goes before the pipe is closed; otherwise a
        // late notice could be written to a descriptor number already reused.
        watch.reset();
        if (wake[0] >= 0 && !ending_handed_over()) {
            ::close(wake[0]);
            ::close(wake[1]);
        }
        return result;
    }

private:
    IoResult emit(RunEvent&& event) { return handler_(std::move(event)); }

    IoResult finish(std::size_t run_index, TestVerdict verdict, std::optional<ExecTime> exec_time,
                    CapturedOutput captured) {
        in_flight_.erase(run_index);
        finished_.insert(run_index);
        const bool failed = verdict.is_failure();
        // A skip's reason comes in the verdict: the worker's descriptor
        // stays in the worker.
        TestDescriptor descriptor = reported_descriptor(selected_[run_index].descriptor, verdict);
        FinishedTest result{run_index, descriptor, std::move(verdict), exec_time, std::move(captured)};
        if (auto emitted = emit(TestFinished{std::move(result)}); !emitted) return emitted;
        if (failed && options_.fail_fast) stopped_ = true;
        return {};
    }

    IoResult run_workers(std::size_t thread_count) {
        while (!stopped_ && (!alone_.empty() || !pending_.empty())) {
            std::vector<std::size_t> list;
            bool alone = false;
            // Repeats go first, one test per worker on one thread, so that a death can be pinned
            // on that test. If tests 1 and 2 were in flight when a worker died, two workers run
            // them singly before the rest of pending_ continues.
            if (!alone_.empty()) {
                list.push_back(alone_.front());
                alone_.pop_front();
                alone = true;
            } else {
                // A copy: run_worker itself takes tests off pending_, according to how far the
                // worker got.
                list.assign(pending_.begin(), pending_.end());
            }
            if (auto ran = run_worker(list, alone ? 1 : thread_count, alone); !ran) return ran;
        }
        return {};
    }

    // When test `run_index`, started at `started`, is ended by its time
    // limit, if it has one: RYN_TEST_TIMEOUT, and with --ensure-time its
    // critical time, whichever comes first. A test past its critical time
    // could only fail by it once it ends; one that never ends would hold
    // the run, which a worker of its own lets go.
    std::optional<Clock::time_point> deadline_of(std::size_t run_index, Clock::time_point started) const {
        std::optional<Clock::time_point> at;
        if (options_timeout_) at = started + *options_timeout_;
        if (options_.time_options && options_.time_options->enforce_limits) {
            const Millis critical = options_.time_options->limits_for(selected_[run_index].descriptor.kind).critical;
            const Clock::time_point critical_at = started + critical;
            if (!at || critical_at < *at) at = critical_at;
        }
        return at;
    }

    // The deadline of the earliest test in flight, when tests have one.
    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> earliest;
        for (const auto& [run_index, started] : in_flight_) {
            const std::optional<Clock::time_point> at = deadline_of(run_index, started);
            if (at && (!earliest || *at < *earliest)) earliest = at;
        }
        return earliest;
    }

    IoResult run_worker(std::span<const std::size_t> list, std::size_t thread_count, bool alone) {
        Worker worker(list, thread_count);
        culprit_named_ = false;
        std::string bytes;
        bool done = false;
        std::optional<std::size_t> timed_out;
        ExecTime timed_out_after{};
        std::optional<EndingNotice> outside;
        bool heard = false;
        // Once a test ran out of time or a signal came from outside, the
        // worker is asked to end (terminate) and has until then to send what
        // its tests in flight printed; their outputs, by run index.
        std::optional<Clock::time_point> draining_until;
        std::map<std::size_t, CapturedOutput> cut_output;
        const auto drain = [&] {
            if (draining_until) return;
            worker.terminate();
            draining_until = Clock::now() + std::chrono::seconds(worker_drain_seconds);
        };
        while (true) {
            // What the worker's last messages made the report write goes
            // out before the wait: one write per read of the worker's pipe.
            if (auto flushed = flush_report_batch(); !flushed) return flushed;
            pollfd fds[2] = {{worker.reader(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            int timeout_ms = -1;
            if (auto deadline = draining_until ? draining_until : next_deadline()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
                timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 1 << 30));
            }
            const int ready = ::poll(fds, wake_fd_ >= 0 && !outside ? 2 : 1, timeout_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0 && draining_until) {
                if (Clock::now() < *draining_until) continue;
                worker.kill_now();
                break;
            }
            if (ready == 0) {
                // The earliest test ran out of time: its worker goes with it.
                const Clock::time_point now = Clock::now();
                for (const auto& [run_index, started] : in_flight_) {
                    const std::optional<Clock::time_point> at = deadline_of(run_index, started);
                    if (at && *at <= now) {
                        timed_out = run_index;
                        timed_out_after = ExecTime{std::chrono::duration_cast<std::chrono::nanoseconds>(now - started)};
                        break;
                    }
                }
                if (timed_out) drain();
                continue;
            }
            if (wake_fd_ >= 0 && !outside && (fds[1].revents & POLLIN) != 0) {
                EndingNotice notice{};
                if (::read(wake_fd_, &notice, sizeof notice) == static_cast<ssize_t>(sizeof notice)) {
                    outside = notice;
                    drain();
                }
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            // Read straight into the unread bytes, with room for the rest of
            // the message under way when its head says how long it is.
            constexpr std::size_t chunk = std::size_t{1} << 20;
            const std::size_t before = bytes.size();
            if (const std::size_t whole = message_size(bytes); whole > bytes.capacity()) bytes.reserve(whole);
            ssize_t n = 0;
            bytes.resize_and_overwrite(before + chunk, [&](char* data, std::size_t) noexcept {
                n = ::read(worker.reader(), data + before, chunk);
                return before + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
            });
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string_view unread = bytes;
            while (true) {
                auto message = decode_worker_message(unread, selected_.size());
                if (!message) {
                    worker.kill_now();
                    raise_failure(Payload("the isolated run cannot go on: " + message.error()));
                }
                if (!*message) break;
                heard = true;
                if (auto* finished = std::get_if<WorkerFinished>(&**message); finished && draining_until) {
                    // The worker's own note for the tests it was asked to
                    // leave: only their output counts here. A test that had
                    // ended meanwhile keeps its verdict.
                    const auto run_index = static_cast<std::size_t>(finished->run_index);
                    if (run_index == timed_out || finished->verdict == left_by_terminate()) {
                        cut_output[run_index] = std::move(finished->captured_output);
                        continue;
                    }
                }
                if (std::holds_alternative<WorkerEnded>(**message) && draining_until) continue;
                if (auto taken = take(**message, done); !taken) return taken;
                if (stopped_) return {};
            }
            bytes.erase(0, bytes.size() - unread.size());
        }
        const int status = worker.wait_for_end();
        if (outside) {
            // Every test still running fails by the signal, as in-process.
            const std::string message = ending_message(*outside);
            std::vector<std::size_t> running;
            for (const auto& [run_index, started] : in_flight_) running.push_back(run_index);
            for (std::size_t run_index : running) {
                if (auto finished = finish(run_index, TestVerdict::failed_with(message), std::nullopt,
                                           std::move(cut_output[run_index]));
                    !finished)
                    return finished;
            }
            stopped_ = true;
            return {};
        }
        // A worker that ends before it says anything (it could not start,
        // or the program ends before running tests) would end the next one
        // the same way: starting workers again would never finish.
        if (!heard && !timed_out) {
            raise_failure(Payload("the isolated run cannot go on: the test process ended before it ran a test (" +
                                  describe_status(status) + ")"));
        }
        // Whatever was listed and finished is off the list.
        std::erase_if(pending_, [&](std::size_t run_index) { return finished_.contains(run_index); });
        if (done && WIFEXITED(status) && in_flight_.empty()) return {};
        if (timed_out) {
            // Its time, as far as this side saw it, where the report shows times.
            std::optional<ExecTime> exec_time;
            if (options_.time_options) exec_time = timed_out_after;
            if (auto finished = finish(*timed_out, TestVerdict::time_limit_exceeded(), exec_time,
                                       std::move(cut_output[*timed_out]));
                !finished)
                return finished;
        }
        // The tests in flight when the worker died. When the test that ended
        // it is known (it named itself, or ran out of time), they were cut
        // short by it and run again in the next worker, in their places of
        // the list. Otherwise each runs once more alone, so that the one that
        // ends its worker is found and the others get their own verdicts;
        // one that was alone already is the culprit.
        std::vector<std::size_t> orphans;
        for (const auto& [run_index, started] : in_flight_) orphans.push_back(run_index);
        if (culprit_named_ || timed_out) {
            in_flight_.clear();
            std::erase_if(pending_, [&](std::size_t run_index) { return finished_.contains(run_index); });
            return {};
        }
        for (std::size_t run_index : orphans) {
            if (alone) {
                if (auto finished = finish(run_index,
                                           TestVerdict::failed_with("test process died: " + describe_status(status)),
                                           std::nullopt, {});
                    !finished)
                    return finished;
            } else {
                in_flight_.erase(run_index);
                alone_.push_back(run_index);
            }
        }
        std::erase_if(pending_, [&](std::size_t run_index) { return started_.contains(run_index); });
        return {};
    }

    IoResult take(WorkerMessage& message, bool& done) {
        if (auto* started = std::get_if<WorkerStarted>(&message)) {
            const auto run_index = static_cast<std::size_t>(started->run_index);
            in_flight_[run_index] = Clock::now();
            if (started_.insert(run_index).second) return emit(TestStarted{selected_[run_index].descriptor, run_index});
            return {};
        }
        if (auto* long_running = std::get_if<WorkerLongRunning>(&message)) {
            const auto run_index = static_cast<std::size_t>(long_running->run_index);
            if (warned_.insert(run_index).second) return emit(LongRunning{selected_[run_index].descriptor, run_index});
            return {};
        }
        if (auto* finished = std::get_if<WorkerFinished>(&message)) {
            const auto run_index = static_cast<std::size_t>(finished->run_index);
            if (finished_.contains(run_index)) return {};
            return finish(run_index, std::move(finished->verdict), finished->exec_time,
                          std::move(finished->captured_output));
        }
        if (auto* ended = std::get_if<WorkerEnded>(&message)) {
            // Only a test whose result came: one still in flight is no culprit.
            if (finished_.contains(static_cast<std::size_t>(ended->run_index))) culprit_named_ = true;
            return {};
        }
        done = true;
        return {};
    }

    const RunOptions& options_;
    std::vector<TestCase> selected_;
    const EventHandler& handler_;
    std::optional<std::chrono::seconds> options_timeout_ = isolation_state().settings.timeout;
    std::deque<std::size_t> pending_;
    std::deque<std::size_t> alone_;
    std::map<std::size_t, Clock::time_point> in_flight_;
    std::set<std::size_t> started_;
    std::set<std::size_t> finished_;
    std::set<std::size_t> warned_;
    bool stopped_ = false;
    // The current worker named the test that ended it.
    bool culprit_named_ = false;
    int wake_fd_ = -1;
};

std::optional<std::pair<int, int>> worker_pipes() {
    std::optional<std::string> value = text_setting(worker_setting);
    if (!value) return std::nullopt;
    const std::size_t comma = value->find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto read = parse_decimal(std::string_view(*value).substr(0, comma), PlusSign::Refused);
    auto write = parse_decimal(std::string_view(*value).substr(comma + 1), PlusSign::Refused);
    // The upper bound of 1048576 keeps both numbers within int for the casts below.
    if (!read || !write || *read > 1 << 20 || *write > 1 << 20) return std::nullopt;
    return std::pair{static_cast<int>(*read), static_cast<int>(*write)};
}

// The worker's end of the pipe to the runner, where its gathered messages
// go out (report_batch.hpp asks for the descriptor at each write-out).
std::atomic<int> worker_write_fd_{-1};

int worker_message_descriptor() noexcept { return worker_write_fd_.load(std::memory_order_acquire); }

// Whether a worker may gather its messages before it sends them, which lets
// a run of many tiny tests cross the pipe in few writes (and wakes the
// runner once per many results instead of once per message). Not when the
// runner keeps a time limit on each test: there a result held back could
// reach the runner after the limit it measures from the test's start. Nor
// without capture, where what the tests print goes straight to standard
// output and the report's lines (which the runner writes as the messages
// come) stay as close to it as they do in-process, where the report gathers
// nothing then either.
bool worker_messages_gathered(const RunOptions& options) {
    if (options.no_capture || text_setting(test_timeout_setting)) return false;
    return !(options.time_options && options.time_options->enforce_limits);
}

}  // namespace

IsolationSettings read_isolation_settings() {
    IsolationSettings settings;
    if (std::optional<std::string> isolate = text_setting(isolate_setting)) {
        if (*isolate == "1") {
            settings.isolate = true;
        } else if (*isolate != "0") {
            raise_setting_error(isolate_setting, *isolate, "be 0 or 1");
        }
    }
    if (std::optional<std::string> timeout = text_setting(test_timeout_setting)) {
        auto seconds = parse_decimal(*timeout, PlusSign::Refused);
        // The bound also protects the deadline arithmetic: 2^32 seconds are about 4.3e18
        // nanoseconds, while a signed 64-bit count reaches about 9.2e18, which leaves room to add
        // a start time.
        if (!seconds || *seconds == 0 || *seconds > (std::uint64_t{1} << 32))
            raise_setting_error(test_timeout_setting, *timeout, "be a positive number of seconds");
        // Relies on the isolate setting having been read above. A bad number is reported first,
        // even in a run that is not isolated.
        if (!settings.isolate)
            raise_setting_error(test_timeout_setting, *timeout,
                                "be set only with " + std::string(isolate_setting) + "=1");
        settings.timeout = std::chrono::seconds(static_cast<std::int64_t>(*seconds));
    }
    return settings;
}

void use_isolation(const IsolationSettings& settings, std::vector<std::string> arguments) {
    isolation_state() = {settings, std::move(arguments)};
}

bool isolation_in_use() { return isolation_state().settings.isolate; }

bool is_worker() { return worker_pipes().has_value(); }

IoResult execute_isolated(const RunOptions& options, TestList tests, const EventHandler& handler) {
    std::vector<TestCase> selected = select_tests(options, tests);
    const std::size_t selected_count = selected.size();
    if (auto emitted = handler(FilteredOut{tests.size() - selected_count}); !emitted) return emitted;
    std::optional<std::uint64_t> seed = options.shuffle_seed;
    if (!seed && options.shuffle) {
        std::timespec now{};
        std::timespec_get(&now, TIME_UTC);
        if (now.tv_sec < 0)
            raise_failure(Payload::of_static("Failed to get system time: the wall clock reads before 1970"));
        seed = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
    }
    if (auto emitted = handler(RunStart{selected_count, seed}); !emitted) return emitted;
    const std::size_t thread_count = options.thread_count ? *options.thread_count : default_thread_count();

    std::vector<std::size_t> tests_order;
    std::vector<std::size_t> benchmarks;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (options.run_benchmarks && selected[i].is_benchmark()) benchmarks.push_back(i);
        else
            tests_order.push_back(i);
    }
    if (seed) {
        std::vector<std::string_view> names;
        for (std::size_t i : tests_order) names.push_back(selected[i].descriptor.name);
        std::vector<std::size_t> shuffled;
        for (std::size_t k : shuffle_permutation(*seed, names)) shuffled.push_back(tests_order[k]);
        tests_order = std::move(shuffled);
    }
    std::deque<std::size_t> order(tests_order.begin(), tests_order.end());
    order.insert(order.end(), benchmarks.begin(), benchmarks.end());
    if (order.empty()) return {};
    IsolatedRun run(options, std::move(selected), handler);
    return run.run(std::move(order), thread_count);
}

IoResult run_as_worker(const RunOptions& options, TestList tests) {
    const std::optional<std::pair<int, int>> pipes = worker_pipes();
    if (!pipes) return std::unexpected(IoError{EBADF});
    const auto [read_fd, write_fd] = *pipes;
    ::fcntl(read_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(write_fd, F_SETFD, FD_CLOEXEC);
    std::string list;
    if (auto read = read_all(read_fd, list); !read) return read;
    ::close(read_fd);
    if (list.size() < 16 || (list.size() - 16) % 8 != 0 || get_u64(list) == 0 ||
        (list.size() - 16) / 8 != get_u64(std::string_view(list).substr(8)))
        return std::unexpected(IoError{EINVAL});
    const auto thread_count = static_cast<std::size_t>(get_u64(list));
    std::vector<TestCase> selected = select_tests(options, tests);
    std::vector<std::size_t> order;
    for (std::size_t at = 16; at < list.size(); at += 8) {
        const std::uint64_t run_index = get_u64(std::string_view(list).substr(at));
        if (run_index >= selected.size()) return std::unexpected(IoError{EINVAL});
        order.push_back(static_cast<std::size_t>(run_index));
    }

    // Gathered as the in-process report gathers its lines: out when the
    // batch fills, when the run is about to wait a while for a result, and
    // before a test that runs alone starts; an ending of the process that it
    // sees (a crash, an exit, a signal it can catch) writes out what is
    // gathered first, so no finished test's result stays behind. A worker
    // killed outright loses what it gathered: the runner then runs again the
    // tests whose start it heard of and not their end, as it does for the
    // tests in flight. The first message goes out at once, so that the
    // runner knows the worker came as far as running tests.
    worker_write_fd_.store(write_fd, std::memory_order_release);
    const bool gathered = worker_messages_gathered(options) && start_report_batch(worker_message_descriptor);
    bool first = true;
    const auto write_message = [&](std::string_view bytes) -> IoResult {
        if (!gathered) return write_all(write_fd, bytes);
        if (auto written = write_to_report_batch(bytes); !written) return written;
        if (!std::exchange(first, false)) return {};
        return flush_report_batch();
    };
    const auto finish = [&](IoResult ran) -> IoResult {
        IoResult flushed = gathered ? stop_report_batch() : IoResult{};
        if (!ran) return ran;
        return flushed;
    };

    const EventHandler send = [&](RunEvent&& event) -> IoResult {
        WorkerMessage message = WorkerDone{};
        if (auto* started = std::get_if<TestStarted>(&event)) {
            message = WorkerStarted{started->run_index};
        } else if (auto* long_running = std::get_if<LongRunning>(&event)) {
            message = WorkerLongRunning{long_running->run_index};
        } else if (auto* finished = std::get_if<TestFinished>(&event)) {
            CapturedOutput& captured = finished->test.captured_output;
            // Every report shows what a passed test printed only with
            // --show-output: without it those bytes need not cross the pipe.
            if (!options.show_output && finished->test.verdict.kind == TestVerdict::Kind::Passed) captured.clear();
            // Beyond what the runner accepts in one message: the end is kept.
            if (captured.size() > max_worker_message - 4096) captured.keep_last(max_worker_message - 4096);
            const WorkerFinished result{finished->test.run_index, std::move(finished->test.verdict),
                                        finished->test.exec_time, std::move(captured)};
            // The output follows its head as it is, not copied into one message.
            if (auto written = write_message(encode_worker_finished_head(result)); !written) return written;
            return result.captured_output.for_each_chunk([&](std::string_view piece) { return write_message(piece); });
        } else {
            return {};
        }
        return write_message(encode_worker_message(message));
    };
    if (auto ran = execute_listed(options, selected, order, thread_count, send); !ran) return finish(ran);
    if (ending_handed_over()) {
        // The test that ends this process, after its result: the runner runs
        // the others that were in flight again, knowing none of them did it.
        const EndingNotice& ending = handed_over_ending();
        if (ending.kind == EndingKind::OutsideSignal || ending.test == 0 || ending.test > selected.size())
            return finish({});
        return finish(write_message(encode_worker_message(WorkerEnded{ending.test - 1})));
    }
    return finish(write_message(encode_worker_message(WorkerDone{})));
}

}  // namespace ryn::runner
