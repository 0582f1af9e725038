#include "runner/text/io.hpp"

#include "runner/text/standard_descriptors.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ryn::runner {

namespace {

// Kind names for the errors a report or a log file can meet; others are "Other".
std::string_view kind_name(int code) {
    switch (code) {
    case EPIPE: return "BrokenPipe";
    case ENOSPC: return "StorageFull";
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case EEXIST: return "AlreadyExists";
    case EBADF: return "BadFileDescriptor";
    case EINTR: return "Interrupted";
    case EAGAIN: return "WouldBlock";
    case EIO: return "InputOutput";
    case EFBIG: return "FileTooLarge";
    case EINVAL: return "InvalidInput";
    case 0: return "WriteZero";
    default: return "Other";
    }
}

}  // namespace

IoResult write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted write reports an error only when it transferred nothing, so repeating
            // it duplicates no output.
            if (errno == EINTR) continue;
            return std::unexpected(IoError{errno});
        }
        // Without this exit a zero count would leave bytes unchanged and the loop would never end.
        if (n == 0) return std::unexpected(IoError{0});
        // A write may take only part: if 4 of 10 bytes went out, the next round offers the
        // remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads straight into the string's own storage, in pieces that grow up to
// 64 KiB. A 64 KiB buffer on the stack instead had every page of it touched
// on entry (the compiler probes a frame that large page by page), which cost
// a start-up about a dozen page faults for the few hundred bytes of the
// /proc and cgroup files read there.
IoResult read_all(int fd, std::string& out) {
    std::size_t piece = 1024;
    while (true) {
        const std::size_t used = out.size();
        out.resize(used + piece);
        const ssize_t n = ::read(fd, out.data() + used, piece);
        const int error = errno;
        out.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0 && error == EINTR) continue;
        if (n < 0) return std::unexpected(IoError{error});
        if (n == 0) return {};
        piece = std::min<std::size_t>(piece * 2, 65536);
    }
}

std::string describe(const IoError& error) {
    std::string text = "os error " + std::to_string(error.code) + " (";
    text += kind_name(error.code);
    text += "): ";
    // strerror(0) would describe success, hence the fixed text.
    text += error.code == 0 ? "failed to write whole buffer" : std::strerror(error.code);
    return text;
}

IoResult check_open(int fd) {
    // A placeholder on /dev/null stands for a descriptor that was closed.
    if (standard_descriptor_was_closed(fd)) return std::unexpected(IoError{EBADF});
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) return std::unexpected(IoError{EBADF});
    return {};
}

bool writes_wake_a_reader(int fd) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return true;
    return S_ISCHR(status.st_mode) && ::isatty(fd) == 1;
}

int standard_output_descriptor() {
    // Above the three standard numbers, so that a test that closes and
    // reopens one of them does not get this one.
    static const int fd = [] {
        // F_DUPFD_CLOEXEC picks the lowest free number that is at least 3.
        int copy = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        return copy >= 0 ? copy : 1;
    }();
    return fd;
}

std::expected<int, IoError> create_log_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(IoError{errno});
    return fd;
}

IoResult touch_file(const std::string& path) {
    // Without O_TRUNC existing contents survive, and O_NOCTTY keeps a terminal path from becoming
    // the controlling terminal.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return std::unexpected(IoError{errno});
    // Owning fd from here closes it on both returns; the error return copies errno before the
    // destructor runs.
    FileHandle file(fd);
    if (::futimens(file.get(), nullptr) != 0) return std::unexpected(IoError{errno});
    return {};
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Self-assignment would otherwise close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace ryn::runner
