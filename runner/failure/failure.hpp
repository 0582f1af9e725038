// Raising failures and failure reports.
//
// A failure carries a payload and the source location where it was raised.
// Raising writes the failure report at once, on the raising thread, before any
// clean-up of the failing code runs: into the thread's capture buffer when it
// has one, to standard error otherwise. Then the failure unwinds as a
// `Failure` exception to the nearest `run_catching`. `Failure` deliberately
// does not derive from std::exception, so test code that catches
// std::exception does not swallow it.
//
// The report, byte for byte:
//   "\nthread 'NAME' (TID) panicked at FILE:LINE:COLUMN:\nMESSAGE\n"
// NAME is the name given with set_current_thread_name (thread_name.hpp), else
// "main" on the process's initial thread, else "<unnamed>"; TID is the
// kernel's thread id. Then, by RYN_BACKTRACE (backtrace.hpp; read once, at
// the first report): absent or "0", backtraces are off and the first report
// of the process, only that one, ends with the note line naming the setting;
// "full", a full stack trace; any other value, the empty one included, a
// short trace that leaves out the runner's frames outside the body. One
// process-wide lock keeps concurrent reports apart; writing a report never
// raises and drops its write errors.
//
// Threading: every operation may be called from any thread unless its comment
// says otherwise.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>

namespace ryn::runner {

// What a failure carries: a static text, an owned text, or any other value.
class Payload {
public:
    struct Static {
        std::string_view text;
    };
    Payload(Static s) : value_(s) {}
    Payload(std::string owned) : value_(std::move(owned)) {}
    Payload(std::any other) : value_(std::move(other)) {}
    // A bare pointer or view does not say how long its text lives, and would
    // otherwise quietly become an opaque std::any: say of_static or pass a
    // std::string.
    Payload(const char*) = delete;
    Payload(std::string_view) = delete;
    static Payload of_static(std::string_view text) { return Payload(Static{text}); }

    // True for a static or owned text.
    bool is_text() const { return !std::holds_alternative<std::any>(value_); }
    // The text; empty for a non-text payload.
    std::string_view text() const;
    // A readable name of the payload's type, for messages about non-text
    // payloads: the demangled type of the held value ("int"), the type of the
    // thrown object for a foreign exception that is not a std::exception,
    // "std::string_view" / "std::string" for the two text forms.
    std::string type_description() const;
    // The message a failure report shows: the text, or
    // `non_text_payload_message`.
    std::string_view report_message() const;

private:
    std::variant<Static, std::string, std::any> value_;
};

// The message of a report whose payload is not text.
inline constexpr std::string_view non_text_payload_message = "non-text failure payload";

// A place in the source that a failure report names: where a failure was
// raised (std::source_location), the source position of a test, or a throw
// site read from debug information. The file text must outlive the report.
struct ReportPosition {
    std::string_view file;
    std::uint_least32_t line = 0;
    std::uint_least32_t column = 0;

    static ReportPosition of(const std::source_location& where) noexcept {
        return {where.file_name(), where.line(), where.column()};
    }
};

// The exception that carries a raised failure up to `run_catching`.
struct Failure {
    Payload payload;
    std::source_location where;
};

// Writes the failure report for `payload` at `where` and unwinds.
//
// When the failure cannot be handed back because this thread is already
// unwinding from another exception (std::uncaught_exceptions() > 0), the
// process ends instead: standard output and standard error are locked for
// good, the thread's capture target is removed and, with the abort-dump hook
// installed, its bytes are written to standard output; then the report with a
// full trace and "thread caused non-unwinding panic. aborting.\n" go to
// standard error, and the process aborts (SIGABRT).
//
// The same ending applies when a `Failure` reaches std::terminate, as it does
// at a noexcept boundary. Its report was already written when it was raised
// (so, with capture on, the dump carries it); the report that follows on
// standard error names the same location with the message
// `cannot_unwind_message` and a full trace of where terminate was called.
//
// A failure that nothing catches on a thread started through pthread_create
// (std::thread, std::jthread, std::async and direct calls alike) or
// thrd_create ends that thread only: the thread-start wrapper catches it, its
// report is already written, and the thread's exit value is
// `failed_thread_exit_value()` (runner/capture/capture.hpp; thrd_error for a
// thrd_create thread). On the initial thread the command line catches it
// around everything and exits with status 101.
[[noreturn]] void raise_failure(Payload payload, std::source_location where = std::source_location::current());

// Writes the failure report for a failure that is handed back instead of
// raised (a test body that returns an error text) naming `where`, as raising
// it would; returns the payload.
Payload report_failure(Payload payload, ReportPosition where);

// The message of the second report when a failure reaches std::terminate.
inline constexpr std::string_view cannot_unwind_message = "failure cannot unwind out of a noexcept function";

namespace detail {
// Reports and converts an exception that is not a `Failure`: a std::exception
// gives an owned text payload with its what() text; anything else a non-text
// payload holding the exception. The report names the throw expression when
// it can be found (throw_sites.hpp), else `fallback`.
Payload payload_from_foreign_exception(std::exception_ptr e, ReportPosition fallback);

// The frame where a body starts. Short traces stop below it, so this must stay
// a real call with a frame of its own: never inlined, never a tail call.
template <class F>
[[gnu::noinline]] void begin_short_backtrace(F& body) {
    body();
    asm volatile("" ::: "memory");
}
}  // namespace detail

// Runs `body`; returns nothing when it returns normally, else the payload of
// the failure it raised. Any other C++ exception escaping the body becomes a
// failure too: its report is written here, at the moment it is caught, naming
// the throw expression when it can be found, else `fallback` (by default the
// caller of run_catching), and its payload is what
// payload_from_foreign_exception makes of it. Thread cancellation
// (abi::__forced_unwind) and exceptions that are not C++ ones are never
// swallowed: they pass on.
template <class F>
std::optional<Payload> run_catching(F&& body, ReportPosition fallback);
template <class F>
std::optional<Payload> run_catching(F&& body, std::source_location catcher = std::source_location::current()) {
    return run_catching(std::forward<F>(body), ReportPosition::of(catcher));
}

// Installed by the command line before a run when capture is on, removed
// again after it: a failure that ends the process first dumps the failing
// thread's captured bytes to standard output.
void install_abort_dump_hook();
void remove_abort_dump_hook();

template <class F>
std::optional<Payload> run_catching(F&& body, ReportPosition fallback) {
    try {
        detail::begin_short_backtrace(body);
        return std::nullopt;
    } catch (Failure& f) {
        return std::move(f.payload);
    } catch (...) {
        // Thread cancellation (a forced unwind) carries no C++ exception
        // object, and neither does an exception of another language: for
        // both std::current_exception() is empty, and both must pass on.
        // Catching abi::__forced_unwind& instead would bind a reference to
        // no object, which UndefinedBehaviorSanitizer rightly reports.
        std::exception_ptr current = std::current_exception();
        if (!current) throw;
        return detail::payload_from_foreign_exception(std::move(current), fallback);
    }
}

}  // namespace ryn::runner
