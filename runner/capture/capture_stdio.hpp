// internal: not for suites to include.
//
// The print entry points: the C library's output functions for streams that
// the executable defines in place of the library's (capture_stdio.cpp), and
// the lookup of the definitions that they and the other functions the
// runner defines in place of a library's forward to.
//
// stdout and stderr stay the C library's own streams on descriptors 1 and 2:
// fileno, isatty, freopen, setvbuf, fflush, fork and exec keep their meaning
// in a test body. Capture happens one step earlier, at the print entry points
// themselves. The executable defines the C library's output functions for
// streams (printf, vprintf, fprintf, vfprintf, puts, fputs, fputc, putc,
// putchar, fwrite, perror, their _unlocked forms, the __*printf_chk forms
// that _FORTIFY_SOURCE builds call, __overflow, which the inline
// putc_unlocked and putchar_unlocked call, and the wide forms wprintf,
// vwprintf, fwprintf, vfwprintf, fputws, fputwc, putwc, putwchar with their
// _chk and _unlocked forms). Each decides at the moment of the call, on the
// calling thread: when the thread has a capture target and the stream is
// stdout or stderr, the text is formatted by the C library into a stream of
// the thread's own and appended to the target; otherwise the call goes on
// to the next definition (the C library's, or a sanitizer's that forwards
// to it). The C++ library's calls reach these definitions too, since the
// executable exports them, so std::cout, std::cerr and std::clog (which
// write through putc and fwrite while synchronized with stdio) and their
// wide forms are captured in order with stdio. Each print appends to the
// target of the thread that makes it, so threads never wait on a lock that
// another test holds, and whatever buffering a test gives stdout, captured
// text never sits in the stream's buffer.
//
// Not captured, by design: writes to descriptors (write(1, ...), dprintf,
// a dup of descriptor 1), output of child processes (system, posix_spawn,
// the child of a fork: its inherited target is dropped in the child, and
// the C library resets its stream locks there), and text written by a test
// whose own freopen pointed stdout or stderr at another file: that goes to
// the file, as in any program, while other tests keep capturing; once the
// descriptor is back on the original file its prints are captured again.
// Also not captured: the C library's own messages that it writes without
// calling these entry points (assert, err, warn, error, psignal), and the
// inline putc_unlocked / putchar_unlocked while a test has given stdout a
// full buffer of its own (they then write into that buffer without a call).
//
// std::ios::sync_with_stdio(false) is recorded (later calls return it) but
// leaves the standard iostreams synchronized with stdio, so they stay
// captured: unsynchronized, they would write past capture into one buffer
// shared by every test, and a failed run ends before that buffer is flushed.
//
// A static link cannot work this way (nothing to forward to), and the build
// refuses one.
#pragma once

namespace ryn::runner::detail {

// Looks up the C library's print functions that the entry points forward to,
// so that no print has to; aborts with a message when one is missing (a
// static link). Not signal-safe.
void resolve_print_entry_points() noexcept;

// The next definition of `name` in the lookup order after this program's
// own: the C library's, or a sanitizer's that checks its arguments and then
// calls the library's. Used by each function that the program defines in
// place of a library's (the print entry points, pthread_create, __cxa_throw)
// to go on to the real one. Without one the program cannot go on: it says
// so on standard error and aborts. Thread-safe; the caller keeps the address.
void* next_definition(const char* name) noexcept;

}  // namespace ryn::runner::detail

// Every print entry point, listed once. Each is defined in capture_stdio.cpp
// with exactly this type, appends to the calling thread's capture target
// when its stream is stdout or stderr and the thread has one, and otherwise
// hands its arguments to the next definition:
//   OWN(name, result, parameters): of itself;
//   VIA(name, result, parameters, via): of `via`, the form with a stream and
//     a va_list, for the formatted prints that take their arguments as `...`
//     or print to stdout.
// The forwarding lookups are made from this list, and a unit test calls
// every entry of it.
#define RYN_PRINT_ENTRY_POINTS(OWN, VIA) \
    /* formatted, narrow */ \
    VIA(printf, int, (const char*, ...), vfprintf) \
    VIA(vprintf, int, (const char*, va_list), vfprintf) \
    VIA(fprintf, int, (FILE*, const char*, ...), vfprintf) \
    OWN(vfprintf, int, (FILE*, const char*, va_list)) \
    VIA(__printf_chk, int, (int, const char*, ...), __vfprintf_chk) \
    VIA(__vprintf_chk, int, (int, const char*, va_list), __vfprintf_chk) \
    VIA(__fprintf_chk, int, (FILE*, int, const char*, ...), __vfprintf_chk) \
    OWN(__vfprintf_chk, int, (FILE*, int, const char*, va_list)) \
    /* bytes and lines */ \
    OWN(puts, int, (const char*)) \
    OWN(fputs, int, (const char*, FILE*)) \
    OWN(fputs_unlocked, int, (const char*, FILE*)) \
    OWN(fwrite, std::size_t, (const void*, std::size_t, std::size_t, FILE*)) \
    OWN(fwrite_unlocked, std::size_t, (const void*, std::size_t, std::size_t, FILE*)) \
    OWN(fputc, int, (int, FILE*)) \
    OWN(putc, int, (int, FILE*)) \
    OWN(putchar, int, (int)) \
    OWN(fputc_unlocked, int, (int, FILE*)) \
    OWN(putc_unlocked, int, (int, FILE*)) \
    OWN(putchar_unlocked, int, (int)) \
    OWN(__overflow, int, (FILE*, int)) \
    OWN(perror, void, (const char*)) \
    /* reopening: never captures, notes where the standard streams went */ \
    OWN(freopen, FILE*, (const char*, const char*, FILE*)) \
    OWN(freopen64, FILE*, (const char*, const char*, FILE*)) \
    /* wide */ \
    VIA(wprintf, int, (const wchar_t*, ...), vfwprintf) \
    VIA(vwprintf, int, (const wchar_t*, va_list), vfwprintf) \
    VIA(fwprintf, int, (FILE*, const wchar_t*, ...), vfwprintf) \
    OWN(vfwprintf, int, (FILE*, const wchar_t*, va_list)) \
    VIA(__wprintf_chk, int, (int, const wchar_t*, ...), __vfwprintf_chk) \
    VIA(__vwprintf_chk, int, (int, const wchar_t*, va_list), __vfwprintf_chk) \
    VIA(__fwprintf_chk, int, (FILE*, int, const wchar_t*, ...), __vfwprintf_chk) \
    OWN(__vfwprintf_chk, int, (FILE*, int, const wchar_t*, va_list)) \
    OWN(fputws, int, (const wchar_t*, FILE*)) \
    OWN(fputws_unlocked, int, (const wchar_t*, FILE*)) \
    OWN(fputwc, wint_t, (wchar_t, FILE*)) \
    OWN(putwc, wint_t, (wchar_t, FILE*)) \
    OWN(putwchar, wint_t, (wchar_t)) \
    OWN(fputwc_unlocked, wint_t, (wchar_t, FILE*)) \
    OWN(putwc_unlocked, wint_t, (wchar_t, FILE*)) \
    OWN(putwchar_unlocked, wint_t, (wchar_t))
