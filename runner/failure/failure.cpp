#include "runner/failure/failure.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "runner/capture/capture.hpp"
#include "runner/capture/capture_internal.hpp"
#include "runner/capture/test_record.hpp"
#include "runner/capture/thread_start.hpp"
#include "runner/failure/backtrace.hpp"
#include "runner/failure/check_context.hpp"
#include "runner/failure/failure_internal.hpp"
#include "runner/failure/thread_name.hpp"
#include "runner/failure/throw_sites.hpp"
#include "runner/text/report_batch.hpp"

namespace ryn::runner {

namespace {

// The one lock that keeps reports (and the trace after each) in one piece.
std::mutex report_lock_;
std::atomic<bool> note_written_{false};
std::atomic<bool> abort_dump_installed_{false};

constexpr std::string_view unnamed_in_reports = "<unnamed>";
constexpr std::string_view non_unwinding_line = "thread caused non-unwinding panic. aborting.\n";
// Head of a report: assembled here, without allocation, and written in one
// call so that on standard error it cannot interleave with other output.
constexpr std::size_t head_buffer_size = 512;

// Where one report goes: the failing thread's buffer, holding its lock for
// the whole report, or standard error. Never throws.
class ReportSink {
public:
    explicit ReportSink(CaptureBuffer* buffer) noexcept {
        if (buffer == nullptr) return;
        try {
            appender_.emplace(*buffer);
        } catch (...) {
            // Locking failed; standard error still gets the report.
        }
    }
    void write(std::string_view bytes) noexcept {
        if (appender_) {
            try {
                appender_->append(bytes);
            } catch (...) {
            }
        } else {
            detail::write_ignoring_errors(STDERR_FILENO, bytes);
        }
    }

private:
    std::optional<CaptureBuffer::Appender> appender_;
};

// Fixed-size text assembly; remembers when something did not fit.
class HeadBuffer {
public:
    void add(std::string_view text) noexcept {
        if (text.size() > bytes_.size() - used_) {
            overflowed_ = true;
            return;
        }
        std::memcpy(bytes_.data() + used_, text.data(), text.size());
        used_ += text.size();
    }
    bool fits() const noexcept { return !overflowed_; }
    std::string_view text() const noexcept { return {bytes_.data(), used_}; }

private:
    std::array<char, head_buffer_size> bytes_;
    std::size_t used_ = 0;
    bool overflowed_ = false;
};

// The head of a report: the thread, where it failed and the message, as
// pieces in order.
template <class Out>
void emit_head(Out&& out, std::string_view name, ReportPosition where, std::string_view message) noexcept {
    detail::emit_thread_head(out, name);
    out(" panicked at ");
    out(where.file);
    out(":");
    out(NumberText(where.line).text());
    out(":");
    out(NumberText(where.column).text());
    out(":\n");
    out(message);
    out("\n");
}

enum class TraceChoice : std::uint8_t { BySetting, AlwaysFull };

// Writes one whole report to `destination` (the capture buffer, or standard
// error when null). The only place that takes the report lock.
void write_report(std::string_view message, ReportPosition where, CaptureBuffer* destination,
                  TraceChoice choice) noexcept {
    const BacktraceStyle style = choice == TraceChoice::AlwaysFull ? BacktraceStyle::Full : backtrace_style();
    // Collected before taking the lock: symbolizing is slow, and the frames
    // are this thread's alone.
    std::string trace;
    if (style != BacktraceStyle::Off) {
        try {
            trace = format_backtrace(capture_stack(), style);
        } catch (...) {
        }
    }
    std::string_view name = detail::thread_name_in_reports(unnamed_in_reports);
    // A failure on the runner's own thread goes to standard error after the
    // report lines that came before it, as a reader of both expects. An error
    // of this write stays with the batch, whose next write returns it.
    if (destination == nullptr && report_batch_owned_here()) (void)flush_report_batch();

    std::lock_guard lock(report_lock_);
    ReportSink sink(destination);
    HeadBuffer head;
    emit_head([&](std::string_view piece) noexcept { head.add(piece); }, name, where, message);
    if (head.fits()) {
        sink.write(head.text());
    } else {
        emit_head([&](std::string_view piece) noexcept { sink.write(piece); }, name, where, message);
    }
    if (style == BacktraceStyle::Off) {
        if (!note_written_.exchange(true, std::memory_order_acq_rel)) {
            sink.write("note: run with `");
            sink.write(backtrace_setting);
            sink.write("=1` environment variable to display a backtrace\n");
        }
    } else {
        sink.write(trace);
    }
}

// The ending for a failure that cannot be handed back. See raise_failure.
[[noreturn]] void end_process(std::string_view message, ReportPosition where) noexcept {
    detail::dump_captured_output_for_ending();
    write_report(message, where, nullptr, TraceChoice::AlwaysFull);
    detail::write_ignoring_errors(STDERR_FILENO, non_unwinding_line);
    detail::abort_quietly();
}

std::terminate_handler previous_terminate_ = nullptr;

// A Failure reaching std::terminate has nobody left to hand it to (a noexcept
// boundary, or no catch at all): end the process the same way as for a
// failure during unwinding. Everything else is the previous handler's.
[[noreturn]] void on_terminate() {
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const Failure& failure) {
            end_process(cannot_unwind_message, ReportPosition::of(failure.where));
        } catch (...) {
        }
    }
    // The previous handler (the C++ library's says what was thrown) ends
    // with abort(), whose report names the thread.
    if (previous_terminate_ != nullptr) previous_terminate_();
    std::abort();
}

void install_terminate_handler() {
    static std::once_flag once;
    std::call_once(once, [] { previous_terminate_ = std::set_terminate(on_terminate); });
}

// Before any ordinary static constructor of the program runs (the lowest
// priority number that the toolchain leaves to programs), so that no thread
// can start without the failure runner, and no fork can come between a
// report taking its lock and the fork handlers that keep it.
[[gnu::constructor(101)]] void install_thread_start_steps() {
    set_thread_runner(detail::run_thread_routine_catching_failures);
    // A child that fails must be able to write its report, though another
    // thread of the parent may have been writing one at the fork.
    pthread_atfork([] { report_lock_.lock(); }, [] { report_lock_.unlock(); }, [] { report_lock_.unlock(); });
}

}  // namespace

std::string_view Payload::text() const {
    if (const auto* s = std::get_if<Static>(&value_)) return s->text;
    if (const auto* owned = std::get_if<std::string>(&value_)) return *owned;
    return {};
}

std::string Payload::type_description() const {
    if (std::holds_alternative<Static>(value_)) return "std::string_view";
    if (std::holds_alternative<std::string>(value_)) return "std::string";
    const std::any& other = std::get<std::any>(value_);
    const std::type_info* type = &other.type();
    // A foreign exception travels as its exception_ptr; the interesting type
    // is that of the object thrown.
    if (const auto* thrown = std::any_cast<std::exception_ptr>(&other)) {
        if (const std::type_info* inner = thrown->__cxa_exception_type()) type = inner;
    }
    return demangle(type->name());
}

std::string_view Payload::report_message() const { return is_text() ? text() : non_text_payload_message; }

[[noreturn]] void raise_failure(Payload payload, std::source_location where) {
    install_terminate_handler();
    // The RYN_INFO texts of the scopes it leaves belong to its message.
    if (payload.is_text() && detail::has_check_context()) payload = Payload(detail::with_check_context(payload.text()));
    // Already unwinding: throwing now would end in std::terminate anyway, so
    // end the process here, where the trace still shows the second failure.
    if (std::uncaught_exceptions() > 0) end_process(payload.report_message(), ReportPosition::of(where));
    write_report(payload.report_message(), ReportPosition::of(where), detail::capture_target_raw(),
                 TraceChoice::BySetting);
    // Noted when raised, so that a body which catches the failure still fails.
    if (TestRecord* record = detail::test_record_raw()) record->note_failure(payload.report_message());
    throw Failure{std::move(payload), where};
}

Payload report_failure(Payload payload, ReportPosition where) {
    write_report(payload.report_message(), where, detail::capture_target_raw(), TraceChoice::BySetting);
    return payload;
}

Payload detail::payload_from_foreign_exception(std::exception_ptr e, ReportPosition fallback) {
    // Looked up before the report lock is taken: reading debug information
    // is slow, and the records are this thread's alone.
    std::optional<SourceLine> site;
    try {
        site = throw_site_of(e);
    } catch (...) {
    }
    const ReportPosition where = site ? ReportPosition{site->file, site->line, site->column} : fallback;
    Payload payload = [&]() -> Payload {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& error) {
            return Payload(std::string(error.what()));
        } catch (...) {
            return Payload(std::any(e));
        }
    }();
    write_report(payload.report_message(), where, detail::capture_target_raw(), TraceChoice::BySetting);
    return payload;
}

void* detail::run_thread_routine_catching_failures(const ThreadRoutine& routine) {
    try {
        return routine();
    } catch (Failure&) {
        // Its report was written when it was raised; only this thread ends.
        return routine.failed_exit_value();
    }
}

void install_abort_dump_hook() {
    install_terminate_handler();
    abort_dump_installed_.store(true, std::memory_order_release);
}

void remove_abort_dump_hook() { abort_dump_installed_.store(false, std::memory_order_release); }

void detail::dump_captured_output_for_ending() noexcept {
    // The report's lines so far come first: they tell what ran before.
    flush_report_batch_for_ending();
    lock_standard_streams_for_good();
    CaptureBuffer* target = take_capture_target_for_ending();
    // The process is ending: a dump that cannot be written has nowhere else
    // to go.
    if (target != nullptr && abort_dump_installed_.load(std::memory_order_acquire) && !target->abandoned())
        (void)target->write_to_for_ending(report_output_descriptor());
}

[[noreturn]] void detail::abort_quietly() noexcept {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(SIGABRT, &plain, nullptr);
    std::abort();
}

}  // namespace ryn::runner
