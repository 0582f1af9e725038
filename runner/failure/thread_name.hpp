// The names that failure reports and fatal-signal reports give threads.
#pragma once

#include <optional>
#include <string_view>

namespace ryn::runner {

// Names the current thread for failure reports (full name) and for the OS
// (first 15 bytes, the system's limit). Test threads are named after their test.
void set_current_thread_name(std::string_view full_name);

namespace detail {
// For the reports; safe to call from a signal handler: no allocation, no lock.

// The name given to the calling thread with set_current_thread_name, if any.
std::optional<std::string_view> given_thread_name() noexcept;

// True on the process's initial thread (its thread id is the process id).
bool is_initial_thread() noexcept;

// The kernel's id of the calling thread.
long current_thread_id() noexcept;
}  // namespace detail

}  // namespace ryn::runner
