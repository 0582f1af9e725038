// The names that failure reports and fatal-signal reports give threads.
#pragma once

#include <optional>
#include <string_view>

#include "runner/text/number_text.hpp"

namespace ryn::runner {

// Names the current thread for failure reports (full name) and for the OS
// (first 15 bytes, the system's limit). Test threads are named after their test.
void set_current_thread_name(std::string_view full_name);
// The same for a name whose bytes live as long as the process (a test's
// name): kept as it is, without a copy.
void set_current_thread_name_for_good(std::string_view full_name);

namespace detail {
// For the reports; safe to call from a signal handler: no allocation, no lock.

// The name given to the calling thread with set_current_thread_name, if any.
std::optional<std::string_view> given_thread_name() noexcept;

// True on the process's initial thread (its thread id is the process id).
bool is_initial_thread() noexcept;

// The kernel's id of the calling thread.
long current_thread_id() noexcept;

// The calling thread's name in a report about it: the name it was given,
// "main" on the initial thread, and `unnamed` on any other.
std::string_view thread_name_in_reports(std::string_view unnamed) noexcept;

// How every report about a thread begins, handed to `out` in pieces: a line
// feed, then "thread 'NAME' (TID)" with the calling thread's id.
template <class Out>
void emit_thread_head(Out&& out, std::string_view name) noexcept {
    out("\nthread '");
    out(name);
    out("' (");
    out(NumberText(current_thread_id()).text());
    out(")");
}
}  // namespace detail

}  // namespace ryn::runner
