#include "runner/text/standard_descriptors.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ryn::runner {

namespace {

std::atomic<bool> closed_at_start_[3]{};

}  // namespace

void occupy_closed_standard_descriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is `fd` itself: every lower one is open by
        // now (it was, or this loop just occupied it).
        const int flags = fd == 0 ? O_WRONLY : O_RDONLY;
        const int placeholder = ::open("/dev/null", flags | O_NOCTTY);
        if (placeholder < 0) continue;
        if (placeholder != fd) {
            // Only possible when another thread opened a file meanwhile; the
            // number is taken either way, so the placeholder is not needed.
            ::close(placeholder);
            continue;
        }
        closed_at_start_[fd].store(true, std::memory_order_release);
    }
}

bool standard_descriptor_was_closed(int fd) noexcept {
    return fd >= 0 && fd <= 2 && closed_at_start_[fd].load(std::memory_order_acquire);
}

}  // namespace ryn::runner
