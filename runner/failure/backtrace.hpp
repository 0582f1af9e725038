// Stack traces for failure reports: the backtrace setting, collecting the
// calling thread's frames with their symbols, and the short and full layouts.
//
// Frames are symbolized from the executable's debug information (function
// names demangled, file and line where debug information exists), falling
// back to the symbol table for code without it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ryn::runner {

// Name of the environment setting that selects backtraces.
inline constexpr std::string_view backtrace_setting = "RYN_BACKTRACE";

enum class BacktraceStyle : std::uint8_t { Off, Short, Full };

// The style a value of the backtrace setting selects: absent or "0", Off;
// "full", Full; anything else, the empty value included, Short.
BacktraceStyle backtrace_style_from(std::optional<std::string_view> value);

// The process's style: read from the environment by the first caller, the
// same for every caller after that (a concurrent first reader gets the same
// result); later changes to the environment have no effect.
BacktraceStyle backtrace_style();

// One frame, innermost first. An inlined call gets a frame of its own with
// the same `pc` as the frame it was inlined into.
struct StackFrame {
    std::uintptr_t pc = 0;
    std::string function{};  // demangled; empty when unknown
    std::string file{};      // empty without debug information
    int line = 0;            // 0 without debug information
};

// The calling thread's frames from the caller of this function outwards,
// minus the `skip` innermost of those. Allocates; never throws (on a memory
// shortage the list ends early).
std::vector<StackFrame> capture_stack(int skip = 0) noexcept;

// The frames a short trace shows: without the failure machinery at the top
// (raising, reporting, the assertion helpers) and without everything from the
// frame that started the body (or the thread) outwards.
std::span<const StackFrame> short_trace_frames(std::span<const StackFrame> frames);

// The readable form of a mangled C++ name; the name itself when it does not
// demangle.
std::string demangle(const char* name);

// The trace as a report writes it: "stack backtrace:\n", one entry per frame
// ("   N: FUNCTION\n" and, with debug information, "             at FILE:LINE\n";
// the full layout adds the frame's address), and for the short layout a
// final note on how to see the full one. `style` is Short or Full.
std::string format_backtrace(std::span<const StackFrame> frames, BacktraceStyle style);

// Writes the calling thread's trace to `fd` in the full layout of
// format_backtrace, from the frame at address `first_pc` outwards (every
// frame when none is there), at most 256 frames. Allocates nothing and
// takes no lock of its own, so that a signal handler may call it even when
// the signal interrupted malloc: libbacktrace keeps what it reads in memory
// it maps itself, and names are demangled through a callback. The first
// trace of a process reads the executable's debug information.
void write_full_backtrace_for_signal(int fd, std::uintptr_t first_pc) noexcept;

// The same in `style`: Full as above; otherwise the short form of a failure
// report's trace (format_backtrace): the frames from `first_pc` up to the
// start of the test's body or of the thread, without the runner's own frames
// around it and without addresses, then the note on how to see the full one.
// One caller at a time: the frames are gathered in one buffer of the process.
void write_backtrace_for_signal(int fd, std::uintptr_t first_pc, BacktraceStyle style) noexcept;

}  // namespace ryn::runner
