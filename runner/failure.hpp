// Raising failures, failure reports, and per-thread output capture.
//
// A failure carries a payload and the source location where it was raised.
// Raising writes the failure report at once, on the raising thread, into the
// thread's capture buffer when it has one and to standard error otherwise;
// then the failure unwinds as a `Failure` exception to the nearest
// `run_catching`. `Failure` deliberately does not derive from std::exception,
// so test code that catches std::exception does not swallow it.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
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
    static Payload of_static(std::string_view text) { return Payload(Static{text}); }

    // True for a static or owned text.
    bool is_text() const { return !std::holds_alternative<std::any>(value_); }
    // The text; empty for a non-text payload.
    std::string_view text() const;
    // A readable name of the payload's type, for messages about non-text payloads.
    std::string type_description() const;

private:
    std::variant<Static, std::string, std::any> value_;
};

// The exception that carries a raised failure up to `run_catching`.
struct Failure {
    Payload payload;
    std::source_location where;
};

// Writes the failure report for `payload` at `where` and unwinds. When the
// failure cannot be handed back (this thread is already unwinding from another
// failure), the process ends instead, as described in failure.cpp.
[[noreturn]] void raise_failure(Payload payload, std::source_location where = std::source_location::current());

// Runs `body`; returns nothing when it returns normally, else the payload of
// the failure it raised. A C++ exception of another type escaping the body is
// turned into a failure with its what() text (or a placeholder for non
// std::exception types) and reported at the point of catching.
template <class F>
std::optional<Payload> run_catching(F&& body);

// One test's captured bytes: what its threads print and its failure reports.
// Shared by the test's thread, the threads it starts and the runner, which
// copies it after the body. Stays usable when a thread failed while holding
// the lock (appends are done under the lock and cannot leave it held).
class CaptureBuffer {
public:
    void append(std::string_view bytes);
    std::string contents() const;

private:
    mutable std::mutex mutex_;
    std::string bytes_;  // guarded by mutex_
};

// Makes `target` (or none) the current thread's capture target and returns the
// previous one. The first call anywhere in the process switches the standard
// streams (stdio and iostreams) to capture-aware writers.
std::shared_ptr<CaptureBuffer> set_capture_target(std::shared_ptr<CaptureBuffer> target);
std::shared_ptr<CaptureBuffer> current_capture_target();

// Names the current thread for failure reports (full name) and for the OS
// (first 15 bytes). Test threads are named after their test.
void set_current_thread_name(std::string_view full_name);

// Installed by the command line before a run when capture is on:
// new threads inherit their creator's capture target (stays installed), and a
// failure that ends the process first dumps the failing thread's captured
// bytes to standard output (removed again after the run).
void install_capture_inheritance();
void install_abort_dump_hook();
void remove_abort_dump_hook();

// Name of the environment setting that selects backtraces.
inline constexpr std::string_view backtrace_setting = "RYN_BACKTRACE";

namespace detail {
// Reports and converts an exception that is not a `Failure` at the catching point.
Payload payload_from_foreign_exception(std::exception_ptr e, std::source_location where);
}  // namespace detail

template <class F>
std::optional<Payload> run_catching(F&& body) {
    try {
        body();
        return std::nullopt;
    } catch (Failure& f) {
        return std::move(f.payload);
    } catch (...) {
        return detail::payload_from_foreign_exception(std::current_exception(), std::source_location::current());
    }
}

}  // namespace ryn::runner
