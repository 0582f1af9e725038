#include "runner/capture/backtrace.hpp"

#include <algorithm>
#include <array>
#include <backtrace.h>
#include <charconv>
#include <cstdlib>
#include <cxxabi.h>

#include "runner/capture/failure.hpp"

namespace ryn::runner {

namespace {

// Sources whose frames are the machinery of raising and reporting, not the
// code that failed. Matched at the end of the frame's file path.
constexpr std::array machinery_files{
    std::string_view("/runner/capture/failure.cpp"),
    std::string_view("/runner/capture/failure.hpp"),
    std::string_view("/runner/capture/assertions.hpp"),
    std::string_view("/runner/capture/assertions.cpp"),
    std::string_view("/runner/capture/backtrace.cpp"),
};

// The same machinery by function name, for builds without debug information.
constexpr std::array machinery_functions{
    std::string_view("ryn::runner::raise_failure("),
    std::string_view("ryn::runner::fail_equality("),
    std::string_view("ryn::runner::fail_comparison("),
    std::string_view("ryn::runner::detail::payload_from_foreign_exception("),
};

// Frames that start a body or a thread: a short trace ends just inside them.
constexpr std::array start_markers{
    std::string_view("ryn::runner::detail::begin_short_backtrace<"),
    std::string_view("ryn::runner::detail::run_thread_start_routine("),
};

void ignore_error(void*, const char*, int) {}

// One state for the whole process: libbacktrace caches the parsed debug
// information in it, and with `threaded` set it is safe to share.
backtrace_state* process_state() {
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
    return state;
}


struct Collection {
    std::vector<std::uintptr_t>* pcs;
};

// libbacktrace calls back from C: nothing may escape, and a non-zero result
// stops the walk (used when memory runs out).
int on_pc(void* data, std::uintptr_t pc) noexcept {
    try {
        static_cast<Collection*>(data)->pcs->push_back(pc);
        return 0;
    } catch (...) {
        return 1;
    }
}

// All the frames of one address: the inlined calls first, the function that
// really has the frame last.
struct Group {
    std::vector<StackFrame>* frames;
    std::uintptr_t pc;
};

int on_location(void* data, std::uintptr_t, const char* file, int line, const char* function) noexcept {
    auto* group = static_cast<Group*>(data);
    try {
        StackFrame frame;
        frame.pc = group->pc;
        if (function != nullptr) frame.function = demangle(function);
        if (file != nullptr) frame.file = file;
        frame.line = line;
        group->frames->push_back(std::move(frame));
        return 0;
    } catch (...) {
        return 1;
    }
}

void on_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) noexcept {
    if (symbol == nullptr) return;
    try {
        static_cast<StackFrame*>(data)->function = demangle(symbol);
    } catch (...) {
    }
}

bool is_machinery(const StackFrame& frame) {
    bool by_file = std::ranges::any_of(machinery_files, [&](std::string_view f) { return frame.file.ends_with(f); });
    bool by_name = std::ranges::any_of(machinery_functions,
                                       [&](std::string_view f) { return frame.function.find(f) != std::string::npos; });
    return by_file || by_name;
}

// A frame of the runner's own sources (runner/LAYER/FILE): the code that
// calls a body (a lambda in the execution layer, say) lies between the start
// marker and the body.
bool in_runner_sources(const StackFrame& frame) {
    std::string_view path = frame.file;
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    std::string_view layer_dir = path.substr(0, slash);
    slash = layer_dir.rfind('/');
    if (slash == std::string_view::npos) return false;
    std::string_view dir = layer_dir.substr(0, slash);
    return dir == "runner" || dir.ends_with("/runner");
}

bool starts_body(const StackFrame& frame) {
    return std::ranges::any_of(start_markers,
                               [&](std::string_view m) { return frame.function.find(m) != std::string::npos; });
}

void append_number(std::string& out, std::uint64_t value, int base = 10) {
    std::array<char, 24> digits{};
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, base).ptr;
    out.append(digits.data(), end);
}

}  // namespace

std::string demangle(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string result(plain);
    std::free(plain);
    return result;
}

BacktraceStyle backtrace_style_from(std::optional<std::string_view> value) {
    if (!value || *value == "0") return BacktraceStyle::Off;
    if (*value == "full") return BacktraceStyle::Full;
    return BacktraceStyle::Short;
}

BacktraceStyle backtrace_style() {
    // A literal, so data() is NUL-terminated. Later changes to the
    // environment have no effect.
    static const BacktraceStyle style = [] {
        const char* raw = std::getenv(backtrace_setting.data());
        return backtrace_style_from(raw != nullptr ? std::optional<std::string_view>(raw) : std::nullopt);
    }();
    return style;
}

[[gnu::noinline]] std::vector<StackFrame> capture_stack(int skip) noexcept {
    std::vector<StackFrame> frames;
    try {
        backtrace_state* state = process_state();
        if (state == nullptr) return frames;
        std::vector<std::uintptr_t> pcs;
        Collection collection{&pcs};
        // One more than asked: the first frame libbacktrace reports is this one.
        backtrace_simple(state, skip + 1, on_pc, ignore_error, &collection);
        for (std::uintptr_t pc : pcs) {
            // The unwinder's end-of-stack mark is no frame.
            if (pc == 0 || pc == UINTPTR_MAX) continue;
            std::size_t first = frames.size();
            Group group{&frames, pc};
            backtrace_pcinfo(state, pc, on_location, ignore_error, &group);
            if (frames.size() == first) frames.push_back(StackFrame{pc, {}, {}, 0});
            // Debug information names a function without its scope when it
            // has no linkage name (anything in an anonymous namespace); the
            // symbol table has the full name of the function the frame
            // belongs to, which is the last of the group.
            backtrace_syminfo(state, pc, on_symbol, ignore_error, &frames.back());
        }
    } catch (...) {
    }
    return frames;
}

std::span<const StackFrame> short_trace_frames(std::span<const StackFrame> frames) {
    auto first = std::ranges::find_if_not(frames, is_machinery);
    auto last = std::find_if(first, frames.end(), starts_body);
    // Only a cut at a start marker trims: without one the whole rest is shown.
    if (last != frames.end()) {
        while (last != first && in_runner_sources(*std::prev(last))) --last;
    }
    return {first, last};
}

std::string format_backtrace(std::span<const StackFrame> frames, BacktraceStyle style) {
    const bool full = style == BacktraceStyle::Full;
    std::span<const StackFrame> shown = full ? frames : short_trace_frames(frames);
    // Frames keep their position in the whole stack, so a short trace can be
    // matched against a full one of the same failure.
    std::size_t index = static_cast<std::size_t>(shown.data() - frames.data());
    std::string out = "stack backtrace:\n";
    for (const StackFrame& frame : shown) {
        std::string number;
        append_number(number, index++);
        out.append(number.size() < 4 ? 4 - number.size() : 0, ' ');
        out += number;
        out += ": ";
        if (full) {
            out += "    0x";
            append_number(out, frame.pc, 16);
            out += " - ";
        }
        out += frame.function.empty() ? "<unknown>" : frame.function;
        out += '\n';
        if (!frame.file.empty()) {
            out.append(full ? 31 : 13, ' ');
            out += "at ";
            out += frame.file;
            out += ':';
            append_number(out, static_cast<std::uint64_t>(std::max(frame.line, 0)));
            out += '\n';
        }
    }
    if (!full) {
        out += "note: some details are omitted, run with `";
        out += backtrace_setting;
        out += "=full` for a verbose backtrace.\n";
    }
    return out;
}

}  // namespace ryn::runner
