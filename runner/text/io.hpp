// Unbuffered output with explicit errors.
//
// Every report piece goes straight to a file descriptor with write(2): a write
// interrupted by a signal is repeated, a write that accepts no bytes is an
// error, and the first error is returned to the caller, which ends the run.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ryn::runner {

// An operating-system error (an errno value).
struct IoError {
    int code = 0;
    friend bool operator==(const IoError&, const IoError&) = default;
};

// The outcome of writing: nothing, or the first error. A result nobody looks
// at is output that silently stopped, so the compiler asks for each one to
// be handled, or dropped with a cast to void and the reason beside it.
class [[nodiscard]] IoResult : public std::expected<void, IoError> {
    using Base = std::expected<void, IoError>;

public:
    using Base::Base;
    IoResult() = default;
    // From a plain std::expected of the same kind.
    IoResult(const Base& result) noexcept : Base(copy_of(result)) {}
    // Copies read the error only when there is one: a plain copy of the
    // base copies its storage whole, which the compiler then warns reads an
    // error that was never set.
    IoResult(const IoResult& other) noexcept : Base(copy_of(other)) {}
    IoResult& operator=(const IoResult& other) noexcept {
        Base::operator=(copy_of(other));
        return *this;
    }

private:
    static Base copy_of(const Base& result) noexcept {
        if (result) return {};
        return std::unexpected(result.error());
    }
};

// Writes all of `bytes` to `fd`.
IoResult write_all(int fd, std::string_view bytes);

// Appends everything `fd` gives until its end to `out`.
IoResult read_all(int fd, std::string& out);

// "os error CODE (KIND): MESSAGE", e.g. "os error 32 (BrokenPipe): Broken pipe":
// the numeric code, a kind name, and the system's message.
std::string describe(const IoError& error);

// Fails with EBADF when `fd` is not open, or was closed at start and holds
// the placeholder of occupy_closed_standard_descriptors. Checked before a report opens its
// log file: with descriptor 1 closed the log file would get that number and
// the whole report would land in it while the run looked successful.
IoResult check_open(int fd);

// Whether a write to `fd` wakes a process or thread that waits to read it:
// true for a pipe, a socket and a terminal, false for a regular file, a
// device other than a terminal, and a descriptor that is not open.
bool writes_wake_a_reader(int fd) noexcept;

// A close-on-exec duplicate of descriptor 1 taken at the first call, for the
// report to keep writing to when a test points descriptor 1 at a file of its
// own (see report_output_descriptor); 1 itself when descriptor 1 was not open
// at that call. The first call must come before any test runs (the command
// line makes it at start-up). Thread-safe.
int standard_output_descriptor();

// Creates (or truncates) `path` for writing with permission bits 0666 before
// the umask. Returns the descriptor, owned by the caller.
[[nodiscard]] std::expected<int, IoError> create_log_file(const std::string& path);

// Creates `path` when it is missing (permission bits 0666 before the umask),
// without changing an existing file's contents, and sets its modification
// time to now, as touch(1) does.
IoResult touch_file(const std::string& path);

// An owned file descriptor, closed at the end of its scope.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

}  // namespace ryn::runner
