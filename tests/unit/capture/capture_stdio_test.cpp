// Every print entry point of capture_stdio.cpp, called through a pointer so
// that the call reaches the definition itself (no inline form, no compiler
// rewrite of one function into another), with capture on and with capture
// off, checking where the bytes went.
#include "runner/capture/capture_stdio.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <set>
#include <string>

#include "failure_fd_capture.hpp"
#include "runner/capture/capture.hpp"
#include "tests/e2e/support/scratch_files.hpp"

// The fortified forms, declared by the C library's headers only for
// _FORTIFY_SOURCE builds.
extern "C" {
// Declared by hand so that their addresses can be taken in the table below. Calls in this program
// pass 1 as `flag`, straight from a row or through one of the via_..._chk helpers.
int __printf_chk(int flag, const char* format, ...);
int __fprintf_chk(FILE* stream, int flag, const char* format, ...);
int __vprintf_chk(int flag, const char* format, va_list arguments);
int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list arguments);
int __wprintf_chk(int flag, const wchar_t* format, ...);
int __fwprintf_chk(FILE* stream, int flag, const wchar_t* format, ...);
int __vwprintf_chk(int flag, const wchar_t* format, va_list arguments);
int __vfwprintf_chk(FILE* stream, int flag, const wchar_t* format, va_list arguments);
// The C library's slow path behind the putc family: it is entered when a stream's buffer has no
// room for the next byte, and `ch` is that byte. Code compiled with putc expanded in place reaches
// it without calling putc, so it needs a row of its own.
int __overflow(FILE* stream, int ch);
}

namespace ryn::runner {
namespace {

using failure_test::bytes_written_to;

// A pointer the compiler cannot see through: the call goes to whatever
// definition the symbol has, as a call from a library would.
template <class Fn>
Fn through_pointer(Fn fn) {
    // The read of a volatile object has to happen at run time, so the compiler may not assume that
    // the value is still `fn`. Without it a call such as printf with a plain text could be turned
    // into puts, and the row would check the wrong definition.
    Fn volatile pointer = fn;
    return pointer;
}

// The va_list forms, called from a variadic function of the test's own.
int via_vprintf(int (*fn)(const char*, va_list), const char* format, ...) {
    // A va_list can only be started inside a variadic function, which is why a row cannot call
    // vprintf directly. The list serves for one pass: once `fn` has consumed it, only va_end may
    // follow. The seven helpers after this one follow the same pattern for the other signatures.
    va_list arguments;
    va_start(arguments, format);
    const int result = fn(format, arguments);
    va_end(arguments);
    return result;
}
int via_vfprintf(int (*fn)(FILE*, const char*, va_list), FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = fn(stream, format, arguments);
    va_end(arguments);
    return result;
}
int via_vprintf_chk(int (*fn)(int, const char*, va_list), const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The 1 is the fortify flag, placed before the format; in the stream forms it stands between
    // the stream and the format.
    const int result = fn(1, format, arguments);
    va_end(arguments);
    return result;
}
int via_vfprintf_chk(int (*fn)(FILE*, int, const char*, va_list), FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = fn(stream, 1, format, arguments);
    va_end(arguments);
    return result;
}
int via_vwprintf(int (*fn)(const wchar_t*, va_list), const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = fn(format, arguments);
    va_end(arguments);
    return result;
}
int via_vfwprintf(int (*fn)(FILE*, const wchar_t*, va_list), FILE* stream, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = fn(stream, format, arguments);
    va_end(arguments);
    return result;
}
int via_vwprintf_chk(int (*fn)(int, const wchar_t*, va_list), const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = fn(1, format, arguments);
    va_end(arguments);
    return result;
}
int via_vfwprintf_chk(int (*fn)(FILE*, int, const wchar_t*, va_list), FILE* stream, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = fn(stream, 1, format, arguments);
    va_end(arguments);
    return result;
}

// Reopens a stream of the test's own onto `path` and prints into it.
void reopen_and_print(FILE* (*reopen)(const char*, const char*, FILE*), const std::string& path) {
    // Mode "w" creates the file, empty, before `reopen` is called on it. The append mode used next
    // therefore starts at offset 0, and the file ends up holding just the text printed here.
    FILE* own = std::fopen(path.c_str(), "w");
    ASSERT_NE(own, nullptr);
    FILE* reopened = reopen(path.c_str(), "a", own);
    // freopen hands back the very FILE object it was given, so another pointer, or null on
    // failure, ends the helper here. A fatal assertion returns from this function only; the caller
    // goes on and finds the file's contents wrong.
    ASSERT_EQ(reopened, own);
    std::fputs("reopened", reopened);
    // Closing flushes, so the text is in the file by the time the caller reads it back by path.
    std::fclose(reopened);
}

// Where a row's bytes belong when capture is off: Out is descriptor 1, Err is descriptor 2, and
// File is the file at the row's path, with nothing on either descriptor. With capture on, Out and
// Err rows both land in the one buffer, while File rows still go to their file.
enum class Where { Out, Err, File };

// One call and the bytes it must produce. `call` is a plain function pointer, so a row's lambda
// can capture nothing and gets the path as its argument; the two freopen rows are the ones that
// use it.
struct Row {
    // Must be spelled as in RYN_PRINT_ENTRY_POINTS, because the first test compares the two sets
    // of names. It also forms the scratch file's name, with ".on" or ".off" added.
    const char* name;
    Where where;
    void (*call)(const std::string& path);
    // A std::string and not a C string, since the fwrite row expects four bytes with a zero among
    // them: 'f', 'w', 0, 'x'.
    std::string bytes;
};

// One row per entry point, named as the entry point. The texts differ, so a
// call that reached another definition shows.
const Row rows[] = {
    {"printf", Where::Out, [](const std::string&) { through_pointer (&printf)("%s %d", "printf", 1); }, "printf 1"},
    {"vprintf", Where::Out, [](const std::string&) { via_vprintf(through_pointer(&vprintf), "v%s", "printf"); },
     "vprintf"},
    {"fprintf", Where::Err, [](const std::string&) { through_pointer (&fprintf)(stderr, "f%c", 'p'); }, "fp"},
    {"vfprintf", Where::Err, [](const std::string&) { via_vfprintf(through_pointer(&vfprintf), stderr, "vf%d", 2); },
     "vf2"},
    {"__printf_chk", Where::Out, [](const std::string&) { through_pointer (&__printf_chk)(1, "chk%d", 3); }, "chk3"},
    {"__vprintf_chk", Where::Out,
     [](const std::string&) { via_vprintf_chk(through_pointer(&__vprintf_chk), "vchk%d", 4); }, "vchk4"},
    {"__fprintf_chk", Where::Err, [](const std::string&) { through_pointer (&__fprintf_chk)(stderr, 1, "fchk"); },
     "fchk"},
    {"__vfprintf_chk", Where::Err,
     [](const std::string&) { via_vfprintf_chk(through_pointer(&__vfprintf_chk), stderr, "vfchk%c", '!'); }, "vfchk!"},
    {"puts", Where::Out, [](const std::string&) { through_pointer (&puts)("puts"); }, "puts\n"},
    {"fputs", Where::Err, [](const std::string&) { through_pointer (&fputs)("fputs", stderr); }, "fputs"},
    {"fputs_unlocked", Where::Out, [](const std::string&) { through_pointer (&fputs_unlocked)("fpu", stdout); }, "fpu"},
    {"fwrite", Where::Out, [](const std::string&) { through_pointer (&fwrite)("fw\0x", 1, 4, stdout); },
     std::string("fw\0x", 4)},
    {"fwrite_unlocked", Where::Err,
     [](const std::string&) { through_pointer (&fwrite_unlocked)("abcdef", 3, 2, stderr); }, "abcdef"},
    {"fputc", Where::Err, [](const std::string&) { through_pointer (&fputc)('c', stderr); }, "c"},
    {"putc", Where::Out, [](const std::string&) { through_pointer (&putc)('p', stdout); }, "p"},
    {"putchar", Where::Out, [](const std::string&) { through_pointer (&putchar)('h'); }, "h"},
    {"fputc_unlocked", Where::Err, [](const std::string&) { through_pointer (&fputc_unlocked)('u', stderr); }, "u"},
    {"putc_unlocked", Where::Out, [](const std::string&) { through_pointer (&putc_unlocked)('k', stdout); }, "k"},
    {"putchar_unlocked", Where::Out, [](const std::string&) { through_pointer (&putchar_unlocked)('q'); }, "q"},
    {"__overflow", Where::Out, [](const std::string&) { through_pointer (&__overflow)(stdout, 'o'); }, "o"},
    {"perror", Where::Err,
     [](const std::string&) {
         // perror takes its message from errno, so it is set right before the call, where nothing
         // can change it in between.
         errno = ENOENT;
         through_pointer (&perror)("open");
     },
     "open: No such file or directory\n"},
    {"freopen", Where::File, [](const std::string& path) { reopen_and_print(through_pointer(&freopen), path); },
     "reopened"},
    {"freopen64", Where::File, [](const std::string& path) { reopen_and_print(through_pointer(&freopen64), path); },
     "reopened"},
    {"wprintf", Where::Out, [](const std::string&) { through_pointer (&wprintf)(L"w%d", 1); }, "w1"},
    {"vwprintf", Where::Out, [](const std::string&) { via_vwprintf(through_pointer(&vwprintf), L"vw%ls", L"!"); },
     "vw!"},
    {"fwprintf", Where::Err, [](const std::string&) { through_pointer (&fwprintf)(stderr, L"fw%lc", L'p'); }, "fwp"},
    {"vfwprintf", Where::Err,
     [](const std::string&) { via_vfwprintf(through_pointer(&vfwprintf), stderr, L"vfw%d", 5); }, "vfw5"},
    {"__wprintf_chk", Where::Out, [](const std::string&) { through_pointer (&__wprintf_chk)(1, L"wchk%d", 6); },
     "wchk6"},
    {"__vwprintf_chk", Where::Out,
     [](const std::string&) { via_vwprintf_chk(through_pointer(&__vwprintf_chk), L"vwchk%d", 7); }, "vwchk7"},
    {"__fwprintf_chk", Where::Err, [](const std::string&) { through_pointer (&__fwprintf_chk)(stderr, 1, L"fwchk"); },
     "fwchk"},
    {"__vfwprintf_chk", Where::Err,
     [](const std::string&) { via_vfwprintf_chk(through_pointer(&__vfwprintf_chk), stderr, L"vfwchk%d", 8); },
     "vfwchk8"},
    {"fputws", Where::Out, [](const std::string&) { through_pointer (&fputws)(L"fputws", stdout); }, "fputws"},
    {"fputws_unlocked", Where::Err, [](const std::string&) { through_pointer (&fputws_unlocked)(L"fwsu", stderr); },
     "fwsu"},
    {"fputwc", Where::Err, [](const std::string&) { through_pointer (&fputwc)(L'a', stderr); }, "a"},
    {"putwc", Where::Out, [](const std::string&) { through_pointer (&putwc)(L'b', stdout); }, "b"},
    {"putwchar", Where::Out, [](const std::string&) { through_pointer (&putwchar)(L'd'); }, "d"},
    {"fputwc_unlocked", Where::Err, [](const std::string&) { through_pointer (&fputwc_unlocked)(L'e', stderr); }, "e"},
    {"putwc_unlocked", Where::Out, [](const std::string&) { through_pointer (&putwc_unlocked)(L'f', stdout); }, "f"},
    {"putwchar_unlocked", Where::Out, [](const std::string&) { through_pointer (&putwchar_unlocked)(L'g'); }, "g"},
};

// File rows watch descriptor 1 as well: their expected output there is empty, so a reopened stream
// that printed to stdout would show.
int fd_of(Where where) { return where == Where::Err ? 2 : 1; }

// What a forked child's call puts on its descriptor 1 or 2 (a pipe), capture
// off. A child of its own per call: a print orients the standard stream for
// good (a wide one cannot follow a narrow one), and the parent's streams stay
// as they were.
std::string bytes_from_child_without_capture(const Row& row, const std::string& path) {
    int pipe_ends[2];
    // The marker text equals no row's bytes and is not empty either, so a missing pipe fails the
    // row whatever it expects.
    if (pipe(pipe_ends) != 0) return "<no pipe>";
    // fork copies unflushed stdio buffers. Left full, they would be written a second time by the
    // child and mix with the bytes under test.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a child that hangs ends, and the parent reads an end
        // From here the tested descriptor is the pipe. Both original ends are closed after it, so
        // that the duplicate is the write end the child keeps.
        dup2(pipe_ends[1], fd_of(row.where));
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        // The test program's own narrow prints have oriented its standard
        // streams, and a wide print into a narrow stream fails: reopened,
        // the stream has no orientation until the call gives it one.
        if (row.where != Where::File) std::freopen(nullptr, "w", row.where == Where::Err ? stderr : stdout);
        row.call(path);
        // _exit does not flush stdio, so bytes still buffered would be lost without this. _exit is
        // used because a normal exit would run the exit handlers copied from the test program.
        std::fflush(nullptr);
        _exit(0);
    }
    // The parent's own write end has to go before the loop: while it is open, read would never
    // report the end and the parent would wait for ever.
    close(pipe_ends[1]);
    std::string bytes;
    char chunk[4096];
    // Reading goes on until the child's end closes and read gives 0. It comes before waitpid, so a
    // child with more output than the pipe holds is drained rather than left blocked.
    for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal, the alarm's included, or ending with another status makes the
    // comparison fail even if its bytes were right: "fp" becomes "fp<child did not exit cleanly>".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bytes += "<child did not exit cleanly>";
    return bytes;
}

// Guards the table against the list of entry points: a function added to the list without a row,
// or a row for a name that is not listed, makes the sets differ.
TEST(PrintEntryPoints, TheTableNamesEveryEntryPointOnce) {
#define RYN_NAME_OF(name, ...) #name,
    // The list macro takes two macros and gets the same one twice, so both kinds of entry become
    // plain names in one set. Arguments after the name are dropped.
    const std::set<std::string> defined = {RYN_PRINT_ENTRY_POINTS(RYN_NAME_OF, RYN_NAME_OF)};
#undef RYN_NAME_OF
    std::set<std::string> tested;
    // insert reports false for a name that is already there; the set comparison alone would not
    // notice a doubled row.
    for (const Row& row : rows) EXPECT_TRUE(tested.insert(row.name).second) << row.name << " twice";
    EXPECT_EQ(tested, defined);
}

// Runs the rows in this process, each with a fresh buffer. The target is set inside both
// descriptor captures, so a byte that misses the buffer ends up in one of the two leak strings.
TEST(PrintEntryPoints, WithCaptureTheBytesGoToTheTargetAndNowhereElse) {
    test_files::TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir / (std::string(row.name) + ".on");
        auto buffer = std::make_shared<CaptureBuffer>();
        std::string leaked_out;
        const std::string leaked_err = bytes_written_to(2, [&] {
            leaked_out = bytes_written_to(1, [&] {
                ScopedCaptureTarget scope(buffer);
                row.call(path);
            });
        });
        EXPECT_EQ(leaked_out, "");
        EXPECT_EQ(leaked_err, "");
        if (row.where == Where::File) {
            // The reopened stream is neither stdout nor stderr, so an active target must leave it
            // alone.
            EXPECT_EQ(buffer->contents(), "");
            EXPECT_EQ(test_files::read_file(path), row.bytes);
        } else {
            EXPECT_EQ(buffer->contents(), row.bytes);
        }
    }
}

TEST(PrintEntryPoints, WithoutCaptureTheBytesReachTheirStream) {
    test_files::TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir / (std::string(row.name) + ".off");
        // A target left on this thread by an earlier test would make the capture-off case
        // meaningless, so the test stops at once.
        ASSERT_EQ(current_capture_target(), nullptr);
        const std::string bytes = bytes_from_child_without_capture(row, path);
        if (row.where == Where::File) {
            EXPECT_EQ(bytes, "");
            EXPECT_EQ(test_files::read_file(path), row.bytes);
        } else {
            EXPECT_EQ(bytes, row.bytes);
        }
    }
}

}  // namespace
}  // namespace ryn::runner
