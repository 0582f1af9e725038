// The print entry points: the C library's output functions for streams,
// defined by the executable so that every call, from this program and from
// the C++ library alike, passes here first. A call from a thread with a
// capture target to stdout or stderr appends to the target; every other call
// goes on, unchanged, to the next definition in the lookup order (the C
// library's, or a sanitizer's that checks its arguments and then calls the C
// library). What is captured and what is not, and why:
// capture_stdio.hpp.
//
// Formatting is the C library's own: a captured printf formats into a stream
// of the calling thread's own (an unbuffered fopencookie stream that appends
// to the target), so every conversion, the return value and errno behave as
// on stdout. Wide output is formatted by the C library into wide text and
// converted to bytes here with the thread's locale, as a wide stream converts
// it. Plain byte output (fputs, fwrite, putc, ...) is appended directly.

// The fortified inline wrappers, and the inline putchar, vprintf and
// unlocked character functions that the C library's headers give optimized
// builds, would stand in for the definitions below.
#undef _FORTIFY_SOURCE
#ifndef __NO_INLINE__
#define __NO_INLINE__ 1
#endif

#include "runner/capture/capture_stdio.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dlfcn.h>
#include <ios>
#include <limits>
#include <memory>
#include <new>
#include <stdio_ext.h>
#include <string_view>
#include <utility>

#include "runner/capture/capture.hpp"
#include "runner/capture/capture_internal.hpp"

// The fortified forms, declared by the C library's headers only for
// _FORTIFY_SOURCE builds. `flag` above 0 asks for the extra checks.
extern "C" {
int __printf_chk(int flag, const char* format, ...);
int __fprintf_chk(FILE* stream, int flag, const char* format, ...);
int __vprintf_chk(int flag, const char* format, va_list arguments);
int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list arguments);
int __wprintf_chk(int flag, const wchar_t* format, ...);
int __fwprintf_chk(FILE* stream, int flag, const wchar_t* format, ...);
int __vwprintf_chk(int flag, const wchar_t* format, va_list arguments);
int __vfwprintf_chk(FILE* stream, int flag, const wchar_t* format, va_list arguments);
int __vswprintf_chk(wchar_t* buffer, std::size_t size, int flag, std::size_t buffer_size, const wchar_t* format,
                    va_list arguments);
}

namespace ryn::runner {

namespace {

// ---------------------------------------------------------------- forwarding

// The next definition of one function, looked up once. Relaxed atomics: a
// concurrent first lookup finds the same address.
template <class Fn>
class Next {
public:
    explicit constexpr Next(const char* name) : name_(name) {}
    Fn get() noexcept {
        void* found = address_.load(std::memory_order_relaxed);
        if (found == nullptr) {
            found = detail::next_definition(name_);
            address_.store(found, std::memory_order_relaxed);
        }
        return reinterpret_cast<Fn>(found);
    }

private:
    const char* name_;
    std::atomic<void*> address_{nullptr};
};

// One lookup for each entry point that forwards to its own next definition;
// the `...` forms use that of their va_list form.
#define RYN_NEXT(name, result, parameters) constinit Next<result(*) parameters> next_##name(#name);
#define RYN_NO_NEXT(name, result, parameters, via)
RYN_PRINT_ENTRY_POINTS(RYN_NEXT, RYN_NO_NEXT)
#undef RYN_NEXT
#undef RYN_NO_NEXT

// ---------------------------------------------------------------- appending

// Appends to `target`; false with errno set when the bytes could not be kept.
bool append_to(CaptureBuffer* target, std::string_view bytes) noexcept {
    try {
        target->append(bytes);
        return true;
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

int put_byte(CaptureBuffer* target, int ch) noexcept {
    const char byte = static_cast<char>(static_cast<unsigned char>(ch));
    return append_to(target, std::string_view(&byte, 1)) ? static_cast<unsigned char>(ch) : EOF;
}

std::size_t write_items(CaptureBuffer* target, const void* data, std::size_t size, std::size_t count) noexcept {
    std::size_t total = 0;
    if (size == 0 || count == 0) return 0;
    if (__builtin_mul_overflow(size, count, &total)) {
        errno = EOVERFLOW;
        return 0;
    }
    return append_to(target, std::string_view(static_cast<const char*>(data), total)) ? count : 0;
}

int put_line(CaptureBuffer* target, const char* text) noexcept {
    const std::size_t length = std::strlen(text);
    try {
        // One piece: another thread of the same test cannot split the line.
        CaptureBuffer::Appender appender(*target);
        appender.append(std::string_view(text, length));
        appender.append("\n");
    } catch (...) {
        errno = ENOMEM;
        return EOF;
    }
    return length < static_cast<std::size_t>(std::numeric_limits<int>::max()) ? static_cast<int>(length + 1)
                                                                              : std::numeric_limits<int>::max();
}

// ---------------------------------------------------------------- formatting

// Where the thread's own formatting stream appends while a captured call
// runs on the thread.
constinit thread_local CaptureBuffer* formatting_for_ = nullptr;

ssize_t append_formatted(void*, const char* data, std::size_t size) noexcept {
    CaptureBuffer* target = formatting_for_;
    if (target == nullptr) {
        errno = EIO;
        return -1;
    }
    return append_to(target, std::string_view(data, size)) ? static_cast<ssize_t>(size) : -1;
}

// The calling thread's formatting stream, opened at its first captured
// printf and closed when the thread ends. A plain pointer for the hot path;
// `OwnStream` closes it and marks it gone, so that a print from a later
// thread-local destructor fails cleanly instead of reopening it.
constinit thread_local FILE* own_stream_ = nullptr;
constinit thread_local bool own_stream_gone_ = false;

struct OwnStream {
    bool armed = false;
    ~OwnStream() {
        own_stream_gone_ = true;
        if (own_stream_ != nullptr) std::fclose(std::exchange(own_stream_, nullptr));
    }
};
thread_local OwnStream own_stream_closer_;

FILE* own_stream() noexcept {
    if (own_stream_ != nullptr) return own_stream_;
    if (own_stream_gone_) return nullptr;
    own_stream_closer_.armed = true;  // constructs the closer for this thread
    cookie_io_functions_t functions{};
    functions.write = append_formatted;
    FILE* stream = fopencookie(nullptr, "w", functions);
    if (stream == nullptr) return nullptr;
    // Unbuffered: each call's text is appended before the call returns, so
    // it stays in order with the thread's other prints. No locking: only
    // this thread uses the stream.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    __fsetlocking(stream, FSETLOCKING_BYCALLER);
    own_stream_ = stream;
    return stream;
}

int captured_vfprintf(CaptureBuffer* target, int flag, const char* format, va_list arguments) noexcept {
    FILE* own = own_stream();
    if (own == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    CaptureBuffer* previous = std::exchange(formatting_for_, target);
    int result = flag < 0 ? next_vfprintf.get()(own, format, arguments)
                          : next___vfprintf_chk.get()(own, flag, format, arguments);
    formatting_for_ = previous;
    // Ready for the next call even after this one failed.
    clearerr_unlocked(own);
    return result;
}

// ---------------------------------------------------------------- wide text

// The C library's streams convert wide text only in streams of its own
// making (a fopencookie stream is byte-oriented for good), so wide output
// is converted here, character by character with the thread's locale, as a
// wide stream does. One shift state per thread, as a stream keeps one.
constinit thread_local std::mbstate_t wide_state_{};

// Appends `text` converted to bytes; false with errno EILSEQ when a
// character has no byte form (what was converted before it is kept, as a
// stream would have written it).
bool append_wide(CaptureBuffer* target, std::wstring_view text) noexcept {
    std::array<char, 512> bytes;
    std::size_t used = 0;
    for (wchar_t ch : text) {
        if (bytes.size() - used < MB_LEN_MAX) {
            if (!append_to(target, std::string_view(bytes.data(), used))) return false;
            used = 0;
        }
        const std::size_t length = std::wcrtomb(bytes.data() + used, ch, &wide_state_);
        if (length == static_cast<std::size_t>(-1)) {
            wide_state_ = std::mbstate_t{};
            (void)append_to(target, std::string_view(bytes.data(), used));
            errno = EILSEQ;
            return false;
        }
        used += length;
    }
    return append_to(target, std::string_view(bytes.data(), used));
}

// Formats into a wide buffer that grows until the text fits, then converts.
int captured_vfwprintf(CaptureBuffer* target, int flag, const wchar_t* format, va_list arguments) noexcept {
    std::array<wchar_t, 256> small;
    std::unique_ptr<wchar_t[]> large;
    wchar_t* buffer = small.data();
    std::size_t size = small.size();
    const int saved_errno = errno;
    for (;;) {
        va_list copy;
        va_copy(copy, arguments);
        errno = 0;
        const int written = flag < 0 ? std::vswprintf(buffer, size, format, copy)
                                     : __vswprintf_chk(buffer, size, flag, size, format, copy);
        va_end(copy);
        if (written >= 0) {
            errno = saved_errno;
            return append_wide(target, std::wstring_view(buffer, static_cast<std::size_t>(written))) ? written : -1;
        }
        // -1 with errno untouched means only that the buffer was too small.
        if (errno != 0) return -1;
        if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) / 4) {
            errno = EOVERFLOW;
            return -1;
        }
        size *= 4;
        large.reset(new (std::nothrow) wchar_t[size]);
        if (!large) {
            errno = ENOMEM;
            return -1;
        }
        buffer = large.get();
    }
}

wint_t captured_putwc(CaptureBuffer* target, wchar_t ch) noexcept {
    return append_wide(target, std::wstring_view(&ch, 1)) ? static_cast<wint_t>(ch) : WEOF;
}

int captured_fputws(CaptureBuffer* target, const wchar_t* text) noexcept {
    return append_wide(target, std::wstring_view(text)) ? 1 : -1;
}

void captured_perror(CaptureBuffer* target, const char* prefix) noexcept {
    const int error = errno;
    char message[1024];
    const char* text = strerror_r(error, message, sizeof message);
    try {
        CaptureBuffer::Appender appender(*target);
        if (prefix != nullptr && *prefix != '\0') {
            appender.append(prefix);
            appender.append(": ");
        }
        appender.append(text);
        appender.append("\n");
    } catch (...) {
    }
    errno = error;
}

// A formatted print to `stream`: appended to the calling thread's target
// when it captures `stream`, else handed to the next vfprintf, or with a
// `flag` of 0 or more (the fortified forms) to the next __vfprintf_chk.
int print_formatted(FILE* stream, int flag, const char* format, va_list arguments) noexcept {
    if (auto* target = detail::capture_destination(stream)) return captured_vfprintf(target, flag, format, arguments);
    return flag < 0 ? next_vfprintf.get()(stream, format, arguments)
                    : next___vfprintf_chk.get()(stream, flag, format, arguments);
}

// The same for wide text, with vfwprintf and __vfwprintf_chk.
int print_formatted(FILE* stream, int flag, const wchar_t* format, va_list arguments) noexcept {
    if (auto* target = detail::capture_destination(stream)) return captured_vfwprintf(target, flag, format, arguments);
    return flag < 0 ? next_vfwprintf.get()(stream, format, arguments)
                    : next___vfwprintf_chk.get()(stream, flag, format, arguments);
}

}  // namespace

void* detail::next_definition(const char* name) noexcept {
    void* found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        // Nothing to forward to means the function cannot work at all: say
        // so on the descriptor and stop.
        write_ignoring_errors(2, "fatal runtime error: ");
        write_ignoring_errors(2, name);
        write_ignoring_errors(2, " was not found in the system libraries (is the program linked statically?)\n");
        std::abort();
    }
    return found;
}

void detail::resolve_print_entry_points() noexcept {
#define RYN_RESOLVE(name, result, parameters) (void)next_##name.get();
#define RYN_NO_NEXT(name, result, parameters, via)
    RYN_PRINT_ENTRY_POINTS(RYN_RESOLVE, RYN_NO_NEXT)
#undef RYN_RESOLVE
#undef RYN_NO_NEXT
}

}  // namespace ryn::runner

using ryn::runner::detail::capture_destination;
namespace capture = ryn::runner;

// ---------------------------------------------------------------- formatted, narrow

// Every formatted print, narrow or wide, goes through print_formatted: the
// forms without a stream print to stdout, and the `...` forms pass their
// va_list on.

extern "C" int vfprintf(FILE* stream, const char* format, va_list arguments) {
    return capture::print_formatted(stream, -1, format, arguments);
}

extern "C" int vprintf(const char* format, va_list arguments) {
    return capture::print_formatted(stdout, -1, format, arguments);
}

extern "C" int printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = capture::print_formatted(stdout, -1, format, arguments);
    va_end(arguments);
    return result;
}

extern "C" int fprintf(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = capture::print_formatted(stream, -1, format, arguments);
    va_end(arguments);
    return result;
}

extern "C" int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list arguments) {
    return capture::print_formatted(stream, flag, format, arguments);
}

extern "C" int __vprintf_chk(int flag, const char* format, va_list arguments) {
    return capture::print_formatted(stdout, flag, format, arguments);
}

extern "C" int __printf_chk(int flag, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = capture::print_formatted(stdout, flag, format, arguments);
    va_end(arguments);
    return result;
}

extern "C" int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = capture::print_formatted(stream, flag, format, arguments);
    va_end(arguments);
    return result;
}

// ---------------------------------------------------------------- bytes and lines

extern "C" int puts(const char* text) {
    if (auto* target = capture_destination(stdout)) return capture::put_line(target, text);
    return capture::next_puts.get()(text);
}

extern "C" int fputs(const char* text, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::append_to(target, std::string_view(text)) ? 1 : EOF;
    return capture::next_fputs.get()(text, stream);
}

extern "C" int fputs_unlocked(const char* text, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::append_to(target, std::string_view(text)) ? 1 : EOF;
    return capture::next_fputs_unlocked.get()(text, stream);
}

extern "C" std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::write_items(target, data, size, count);
    return capture::next_fwrite.get()(data, size, count, stream);
}

extern "C" std::size_t fwrite_unlocked(const void* data, std::size_t size, std::size_t count, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::write_items(target, data, size, count);
    return capture::next_fwrite_unlocked.get()(data, size, count, stream);
}

extern "C" int fputc(int ch, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::put_byte(target, ch);
    return capture::next_fputc.get()(ch, stream);
}

extern "C" int putc(int ch, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::put_byte(target, ch);
    return capture::next_putc.get()(ch, stream);
}

extern "C" int putchar(int ch) {
    if (auto* target = capture_destination(stdout)) return capture::put_byte(target, ch);
    return capture::next_putchar.get()(ch);
}

extern "C" int fputc_unlocked(int ch, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::put_byte(target, ch);
    return capture::next_fputc_unlocked.get()(ch, stream);
}

extern "C" int putc_unlocked(int ch, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::put_byte(target, ch);
    return capture::next_putc_unlocked.get()(ch, stream);
}

extern "C" int putchar_unlocked(int ch) {
    if (auto* target = capture_destination(stdout)) return capture::put_byte(target, ch);
    return capture::next_putchar_unlocked.get()(ch);
}

// The inline putc_unlocked and putchar_unlocked call this when the stream's
// buffer has no room, which for an unbuffered stream is every character.
extern "C" int __overflow(FILE* stream, int ch) {
    if (ch != EOF) {
        if (auto* target = capture_destination(stream)) return capture::put_byte(target, ch);
    }
    return capture::next___overflow.get()(stream, ch);
}

extern "C" void perror(const char* prefix) {
    if (auto* target = capture_destination(stderr)) return capture::captured_perror(target, prefix);
    capture::next_perror.get()(prefix);
}

// ---------------------------------------------------------------- reopening

extern "C" FILE* freopen(const char* path, const char* mode, FILE* stream) {
    FILE* reopened = capture::next_freopen.get()(path, mode, stream);
    if (reopened != nullptr) ryn::runner::detail::note_stream_reopened(reopened);
    return reopened;
}

extern "C" FILE* freopen64(const char* path, const char* mode, FILE* stream) {
    FILE* reopened = capture::next_freopen64.get()(path, mode, stream);
    if (reopened != nullptr) ryn::runner::detail::note_stream_reopened(reopened);
    return reopened;
}

// ---------------------------------------------------------------- wide

extern "C" int vfwprintf(FILE* stream, const wchar_t* format, va_list arguments) {
    return capture::print_formatted(stream, -1, format, arguments);
}

extern "C" int vwprintf(const wchar_t* format, va_list arguments) {
    return capture::print_formatted(stdout, -1, format, arguments);
}

extern "C" int wprintf(const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = capture::print_formatted(stdout, -1, format, arguments);
    va_end(arguments);
    return result;
}

extern "C" int fwprintf(FILE* stream, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = capture::print_formatted(stream, -1, format, arguments);
    va_end(arguments);
    return result;
}

extern "C" int __vfwprintf_chk(FILE* stream, int flag, const wchar_t* format, va_list arguments) {
    return capture::print_formatted(stream, flag, format, arguments);
}

extern "C" int __vwprintf_chk(int flag, const wchar_t* format, va_list arguments) {
    return capture::print_formatted(stdout, flag, format, arguments);
}

extern "C" int __wprintf_chk(int flag, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = capture::print_formatted(stdout, flag, format, arguments);
    va_end(arguments);
    return result;
}

extern "C" int __fwprintf_chk(FILE* stream, int flag, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = capture::print_formatted(stream, flag, format, arguments);
    va_end(arguments);
    return result;
}

extern "C" int fputws(const wchar_t* text, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::captured_fputws(target, text);
    return capture::next_fputws.get()(text, stream);
}

extern "C" int fputws_unlocked(const wchar_t* text, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::captured_fputws(target, text);
    return capture::next_fputws_unlocked.get()(text, stream);
}

extern "C" wint_t fputwc(wchar_t ch, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::captured_putwc(target, ch);
    return capture::next_fputwc.get()(ch, stream);
}

extern "C" wint_t putwc(wchar_t ch, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::captured_putwc(target, ch);
    return capture::next_putwc.get()(ch, stream);
}

extern "C" wint_t putwchar(wchar_t ch) {
    if (auto* target = capture_destination(stdout)) return capture::captured_putwc(target, ch);
    return capture::next_putwchar.get()(ch);
}

extern "C" wint_t fputwc_unlocked(wchar_t ch, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::captured_putwc(target, ch);
    return capture::next_fputwc_unlocked.get()(ch, stream);
}

extern "C" wint_t putwc_unlocked(wchar_t ch, FILE* stream) {
    if (auto* target = capture_destination(stream)) return capture::captured_putwc(target, ch);
    return capture::next_putwc_unlocked.get()(ch, stream);
}

extern "C" wint_t putwchar_unlocked(wchar_t ch) {
    if (auto* target = capture_destination(stdout)) return capture::captured_putwc(target, ch);
    return capture::next_putwchar_unlocked.get()(ch);
}

// ---------------------------------------------------------------- iostreams

namespace {
std::atomic<bool> iostreams_sync_requested_{true};
}  // namespace

// Stands in for the C++ library's definition (see capture_stdio.hpp): the standard
// iostreams stay synchronized, and so captured; the setting asked for is only
// remembered, for the return value of the next call. Weak, so that a program
// that links the C++ library statically keeps the library's own.
[[gnu::weak]] bool std::ios_base::sync_with_stdio(bool sync) {
    return iostreams_sync_requested_.exchange(sync, std::memory_order_acq_rel);
}

// Each definition has the type its entry in the list gives (a pointer of
// that type takes its address without any conversion but noexcept's).
#define RYN_SAME_TYPE(name, result, parameters, ...) \
    static_assert(static_cast<result(*) parameters>(&::name) == &::name, #name " is not as listed");
RYN_PRINT_ENTRY_POINTS(RYN_SAME_TYPE, RYN_SAME_TYPE)
#undef RYN_SAME_TYPE
