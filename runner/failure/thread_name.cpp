#include "runner/failure/thread_name.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace ryn::runner {

namespace {

// The thread's given name, readable from a signal handler: plain pointers
// need no thread-local constructor; `NameHolder` owns the bytes and clears
// the pointers before it frees them at thread exit.
constinit thread_local const char* name_data_ = nullptr;
constinit thread_local std::size_t name_size_ = 0;

struct NameHolder {
    std::string name;
    ~NameHolder() {
        name_data_ = nullptr;
        name_size_ = 0;
    }
};
thread_local NameHolder name_holder_;

// The kernel keeps 15 bytes and a terminator; longer names are refused
// outright, so cut them.
void set_system_thread_name(std::string_view full_name) {
    std::array<char, 16> os_name{};
    std::memcpy(os_name.data(), full_name.data(), std::min<std::size_t>(full_name.size(), 15));
    pthread_setname_np(pthread_self(), os_name.data());
}

}  // namespace

void set_current_thread_name(std::string_view full_name) {
    NameHolder& holder = name_holder_;
    name_data_ = nullptr;
    holder.name.assign(full_name);
    name_size_ = holder.name.size();
    name_data_ = holder.name.data();
    set_system_thread_name(full_name);
}

void set_current_thread_name_for_good(std::string_view full_name) {
    // The holder stays untouched: a thread that never names itself with a
    // copy registers no destructor for it.
    name_data_ = nullptr;
    name_size_ = full_name.size();
    name_data_ = full_name.data();
    set_system_thread_name(full_name);
}

std::optional<std::string_view> detail::given_thread_name() noexcept {
    if (name_data_ == nullptr) return std::nullopt;
    return std::string_view(name_data_, name_size_);
}

bool detail::is_initial_thread() noexcept { return gettid() == getpid(); }

long detail::current_thread_id() noexcept { return static_cast<long>(gettid()); }

std::string_view detail::thread_name_in_reports(std::string_view unnamed) noexcept {
    if (auto given = given_thread_name()) return *given;
    return is_initial_thread() ? std::string_view("main") : unnamed;
}

}  // namespace ryn::runner
