// Capture buffers, the per-thread capture target, and the standard streams
// that route each write by the writing thread's target.
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <utility>

#include "runner/capture/failure.hpp"
#include "runner/capture/failure_internal.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

namespace {

// Set the first time any thread gets a target. Until then the routed streams
// cost a thread exactly this one check per write.
std::atomic<bool> capture_used_{false};

// The target as the stream writers read it: a plain pointer needs no
// thread-local constructor and no reference count on every write.
// `TargetHolder` owns the target and clears the pointer before it lets go at
// thread exit, so a late write from another thread-local destructor goes to
// the real stream instead of freed memory.
constinit thread_local CaptureBuffer* target_raw_ = nullptr;

struct TargetHolder {
    std::shared_ptr<CaptureBuffer> target;
    ~TargetHolder() { target_raw_ = nullptr; }
};
thread_local TargetHolder target_holder_;

struct RoutedStream {
    int fd;
    FILE* routed = nullptr;    // the stdio stream that replaced the original
    FILE* original = nullptr;  // what stdout/stderr was before
};
RoutedStream routed_out_{STDOUT_FILENO};
RoutedStream routed_err_{STDERR_FILENO};

// The write function of both routed stdio streams. Unbuffered streams call it
// on the writing thread for every call, which is what makes routing per
// thread possible.
ssize_t write_routed(void* cookie, const char* data, std::size_t size) noexcept {
    auto* stream = static_cast<RoutedStream*>(cookie);
    std::string_view bytes(data, size);
    if (capture_used_.load(std::memory_order_relaxed)) {
        if (CaptureBuffer* target = target_raw_) {
            try {
                target->append(bytes);
                return static_cast<ssize_t>(size);
            } catch (...) {
                errno = ENOMEM;
                return -1;
            }
        }
    }
    IoResult written = write_all(stream->fd, bytes);
    if (!written) {
        errno = written.error().code != 0 ? written.error().code : EIO;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

// What std::cout, std::cerr and std::clog write through: straight into the
// routed stdio stream, without a buffer of its own (a buffer here would be
// shared by all threads and mix their text), so iostreams and stdio of one
// thread land in the same place in the order written.
class RoutedStreambuf final : public std::streambuf {
public:
    explicit RoutedStreambuf(FILE* file) : file_(file) {}

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        char c = traits_type::to_char_type(ch);
        return std::fwrite(&c, 1, 1, file_) == 1 ? ch : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n <= 0) return 0;
        return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), file_));
    }
    int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

private:
    FILE* file_;
};

void switch_standard_streams() {
    cookie_io_functions_t functions{};
    functions.write = write_routed;
    FILE* out = fopencookie(&routed_out_, "w", functions);
    FILE* err = fopencookie(&routed_err_, "w", functions);
    if (out == nullptr || err == nullptr) {
        // Without both streams nothing is switched: printing keeps working,
        // uncaptured.
        if (out != nullptr) std::fclose(out);
        if (err != nullptr) std::fclose(err);
        return;
    }
    std::setvbuf(out, nullptr, _IONBF, 0);
    std::setvbuf(err, nullptr, _IONBF, 0);

    // What is already buffered goes out first, so nothing is reordered.
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    routed_out_.original = stdout;
    routed_err_.original = stderr;
    // Code that kept the original FILE pointers still writes through them;
    // unbuffered, its text at least reaches the descriptor in order.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    routed_out_.routed = out;
    routed_err_.routed = err;
    stdout = out;
    stderr = err;

    // Never destroyed: the standard streams are flushed after every static
    // destructor has run.
    auto* out_buffer = new RoutedStreambuf(out);
    auto* err_buffer = new RoutedStreambuf(err);
    std::cout.rdbuf(out_buffer);
    std::cerr.rdbuf(err_buffer);
    std::clog.rdbuf(err_buffer);
}

}  // namespace

CaptureBuffer::Appender::Appender(CaptureBuffer& buffer)
    : buffer_(buffer), lock_(buffer.mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}

CaptureBuffer::Appender::~Appender() {
    // Unwinding through here means an append was cut short: the bytes may
    // end mid-write.
    if (std::uncaught_exceptions() > exceptions_at_start_) buffer_.abandoned_.store(true, std::memory_order_release);
}

void CaptureBuffer::Appender::append(std::string_view bytes) { buffer_.bytes_.append(bytes); }

void CaptureBuffer::append(std::string_view bytes) {
    Appender appender(*this);
    appender.append(bytes);
}

std::string CaptureBuffer::contents() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void install_capture_streams() {
    static std::once_flag once;
    std::call_once(once, switch_standard_streams);
}

std::shared_ptr<CaptureBuffer> set_capture_target(std::shared_ptr<CaptureBuffer> target) {
    install_capture_streams();
    if (target) capture_used_.store(true, std::memory_order_relaxed);
    TargetHolder& holder = target_holder_;
    target_raw_ = target.get();
    return std::exchange(holder.target, std::move(target));
}

std::shared_ptr<CaptureBuffer> current_capture_target() { return target_holder_.target; }

CaptureBuffer* detail::capture_target_raw() noexcept { return target_raw_; }

void detail::lock_standard_streams_for_good() noexcept {
    // Same order on every path (output before error) so two threads ending
    // the process at once cannot hold one each.
    for (FILE* file : {routed_out_.routed, routed_out_.original, stdout, routed_err_.routed, routed_err_.original,
                       stderr}) {
        if (file != nullptr) flockfile(file);
    }
    if (FILE* out = stdout) fflush_unlocked(out);
}

}  // namespace ryn::runner
