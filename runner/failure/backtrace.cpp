#include "runner/failure/backtrace.hpp"

#include <algorithm>
#include <array>
#include <backtrace.h>
#include <cstdlib>
#include <cstring>
#include <source_location>

#include "runner/capture/capture_internal.hpp"
#include "runner/failure/failure.hpp"
#include "runner/failure/failure_internal.hpp"
#include "runner/text/number_text.hpp"

// The C++ runtime's demangler without allocation: `callback` receives the
// readable name in pieces. Returns 0 when `mangled` demangled.
extern "C" int __gcclibcxx_demangle_callback(const char* mangled, void (*callback)(const char*, std::size_t, void*),
                                             void* opaque);

namespace ryn::runner {

namespace {

// Sources whose frames are the machinery of raising and reporting, not the
// code that failed. Matched at the end of the frame's file path.
constexpr std::array machinery_files{
    std::string_view("/runner/failure/failure.cpp"),    std::string_view("/runner/failure/failure.hpp"),
    std::string_view("/runner/failure/assertions.hpp"), std::string_view("/runner/failure/assertions.cpp"),
    std::string_view("/runner/failure/checks.hpp"),     std::string_view("/runner/failure/checks.cpp"),
    std::string_view("/runner/failure/backtrace.cpp"),
};

// The same machinery by function name, for builds without debug information.
constexpr std::array machinery_functions{
    std::string_view("ryn::runner::raise_failure("),
    std::string_view("ryn::runner::report_failure("),
    std::string_view("ryn::runner::fail_equality("),
    std::string_view("ryn::runner::fail_comparison("),
    // The check forms' failure paths (fail_check, fail_check_shown<...>,
    // fail_near<...>, finish_throws and the like).
    std::string_view("ryn::runner::detail::fail_"),
    std::string_view("ryn::runner::detail::finish_"),
    std::string_view("ryn::runner::detail::payload_from_foreign_exception("),
};

// Frames that start a body or a thread: a short trace ends just inside them.
constexpr std::array start_markers{
    std::string_view("ryn::runner::detail::begin_short_backtrace<"),
    std::string_view("ryn::runner::detail::run_thread_start_routine("),
    std::string_view("ryn::runner::detail::run_thread_routine_catching_failures("),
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
bool in_runner_sources(std::string_view path) {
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

// The directory that this build's source paths are relative to: the build
// passes -fmacro-prefix-map, so assertion failures and test positions read
// "tests/x.cpp", while debug information, which traces are read from, keeps
// the build machine's full paths. Read off this very function: its path as
// compiled in against its path in the debug information. Empty when the two
// do not differ that way (a build without the prefix map shows its paths as
// they are). Found the first time a trace is written, in a signal handler
// too: only libbacktrace, as the trace itself uses it, and fixed storage.
struct SourceRoot {
    std::array<char, 1024> bytes{};
    std::size_t size = 0;
    std::string_view text() const noexcept { return {bytes.data(), size}; }
};

int on_own_location(void* data, std::uintptr_t, const char* file, int, const char*) noexcept {
    if (file != nullptr && *static_cast<const char**>(data) == nullptr) *static_cast<const char**>(data) = file;
    return 0;
}

[[gnu::noinline]] const SourceRoot& source_root(backtrace_state* state) noexcept {
    static const SourceRoot root = [state]() noexcept {
        SourceRoot found;
        const std::string_view compiled = std::source_location::current().file_name();
        const char* recorded_text = nullptr;
        backtrace_pcinfo(state, reinterpret_cast<std::uintptr_t>(&source_root), on_own_location, ignore_error,
                         &recorded_text);
        if (recorded_text == nullptr || compiled.empty() || compiled.starts_with('/')) return found;
        const std::string_view recorded(recorded_text);
        if (recorded.size() <= compiled.size() || !recorded.ends_with(compiled)) return found;
        const std::string_view prefix = recorded.substr(0, recorded.size() - compiled.size());
        if (!prefix.ends_with('/') || prefix.size() > found.bytes.size()) return found;
        std::memcpy(found.bytes.data(), prefix.data(), prefix.size());
        found.size = prefix.size();
        return found;
    }();
    return root;
}

// `file` as the build named it: relative to the source root when it lies
// under it.
std::string_view shown_path(std::string_view file) noexcept {
    backtrace_state* state = process_state();
    if (state == nullptr || file.empty()) return file;
    const std::string_view root = source_root(state).text();
    if (!root.empty() && file.size() > root.size() && file.starts_with(root)) file.remove_prefix(root.size());
    return file;
}

// Text assembled in a fixed buffer; what does not fit is dropped.
template <std::size_t Size>
struct FixedText {
    std::array<char, Size> bytes;
    std::size_t used = 0;
    void add(std::string_view text) noexcept {
        const std::size_t n = std::min(text.size(), Size - used);
        std::memcpy(bytes.data() + used, text.data(), n);
        used += n;
    }
    std::string_view text() const noexcept { return {bytes.data(), used}; }
};

// The readable form of `mangled` handed to `out` in pieces as the demangler,
// which allocates nothing, makes them; false when it does not demangle (the
// pieces handed over before it gave up are then no name). `out` must not
// throw: the demangler is C code. The one demangler of both trace layouts
// and of `demangle`.
template <class Out>
bool demangle_into(const char* mangled, Out& out) noexcept {
    auto piece = [](const char* text, std::size_t size, void* opaque) noexcept {
        (*static_cast<Out*>(opaque))(std::string_view(text, size));
    };
    return __gcclibcxx_demangle_callback(mangled, piece, &out) == 0;
}

// One frame of a trace, in pieces to `out`: the frame's index right-aligned
// in four columns and ": "; in the full layout its address ("    0x", hex,
// " - "); what `function` hands to `out`; a line feed; and, where the file
// is known, "at FILE:LINE" on a line of its own, indented to stand under the
// function. The one layout of both traces.
template <class Out, class Function>
void emit_frame(Out&& out, bool full, std::uint64_t index, std::uintptr_t pc, Function&& function,
                std::string_view file, int line) {
    const NumberText number(index);
    for (std::size_t pad = number.text().size(); pad < 4; ++pad) out(" ");
    out(number.text());
    out(": ");
    if (full) {
        out("    0x");
        out(NumberText(pc, 16).text());
        out(" - ");
    }
    function(out);
    out("\n");
    if (!file.empty()) {
        out(full ? std::string_view("                               ") : std::string_view("             "));
        out("at ");
        out(shown_path(file));
        out(":");
        out(NumberText(std::max(line, 0)).text());
        out("\n");
    }
}

// The line after a short trace, in pieces to `out`.
template <class Out>
void emit_short_trace_note(Out&& out) {
    out("note: some details are omitted, run with `");
    out(backtrace_setting);
    out("=full` for a verbose backtrace.\n");
}

// Up to this many frames of one trace, and inlined calls per address.
constexpr std::size_t signal_trace_frames = 256;
constexpr std::size_t signal_trace_inlined = 16;

struct SignalPcs {
    std::array<std::uintptr_t, signal_trace_frames> pcs;
    std::size_t count = 0;
};

int on_signal_pc(void* data, std::uintptr_t pc) noexcept {
    auto* pcs = static_cast<SignalPcs*>(data);
    if (pcs->count == pcs->pcs.size()) return 1;
    pcs->pcs[pcs->count++] = pc;
    return 0;
}

// One address: its inlined calls, then the function that has the frame.
// The strings are libbacktrace's own and live as long as its state.
struct SignalGroup {
    struct Entry {
        const char* function;
        const char* file;
        int line;
    };
    std::array<Entry, signal_trace_inlined> entries;
    std::size_t count = 0;
    const char* symbol = nullptr;
};

int on_signal_location(void* data, std::uintptr_t, const char* file, int line, const char* function) noexcept {
    auto* group = static_cast<SignalGroup*>(data);
    if (group->count == group->entries.size()) return 1;
    group->entries[group->count++] = {function, file, line};
    return 0;
}

void on_signal_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) noexcept {
    static_cast<SignalGroup*>(data)->symbol = symbol;
}


// Every frame of one trace, inlined calls included; the handler that writes
// it runs one at a time (the crash report's own exclusion), so one buffer
// serves the process.
struct SignalEntry {
    std::uintptr_t pc;
    const char* function;
    const char* file;
    int line;
};
constexpr std::size_t signal_trace_entries = 1024;
std::array<SignalEntry, signal_trace_entries> signal_entries_;

// The readable name of `mangled`, or `mangled` itself when it does not
// demangle, "<unknown>" for none, handed to `out` without allocating.
template <class Out>
void emit_function_name(Out&& out, const char* mangled) noexcept {
    if (mangled == nullptr) {
        out("<unknown>");
        return;
    }
    // Collected apart, so that a name that fails halfway leaves no piece.
    FixedText<4096> readable;
    auto add = [&readable](std::string_view piece) noexcept { readable.add(piece); };
    out(demangle_into(mangled, add) ? readable.text() : std::string_view(mangled));
}

bool signal_entry_starts_body(const SignalEntry& entry) noexcept {
    if (entry.function == nullptr) return false;
    FixedText<4096> name;
    emit_function_name([&name](std::string_view piece) noexcept { name.add(piece); }, entry.function);
    return std::ranges::any_of(start_markers,
                               [&](std::string_view m) { return name.text().find(m) != std::string_view::npos; });
}

}  // namespace

void write_full_backtrace_for_signal(int fd, std::uintptr_t first_pc) noexcept {
    write_backtrace_for_signal(fd, first_pc, BacktraceStyle::Full);
}

void write_backtrace_for_signal(int fd, std::uintptr_t first_pc, BacktraceStyle style) noexcept {
    backtrace_state* state = process_state();
    if (state == nullptr) return;
    SignalPcs pcs;
    backtrace_simple(state, 0, on_signal_pc, ignore_error, &pcs);
    std::size_t first = 0;
    while (first < pcs.count && pcs.pcs[first] != first_pc) ++first;
    if (first == pcs.count) first = 0;

    std::size_t count = 0;
    for (std::size_t i = first; i < pcs.count && count < signal_entries_.size(); ++i) {
        const std::uintptr_t pc = pcs.pcs[i];
        // The unwinder's end-of-stack mark is no frame.
        if (pc == 0 || pc == UINTPTR_MAX) continue;
        SignalGroup group;
        backtrace_pcinfo(state, pc, on_signal_location, ignore_error, &group);
        if (group.count == 0) group.entries[group.count++] = {nullptr, nullptr, 0};
        // The symbol table names the function that has the frame with its
        // scope, which debug information leaves out for some (see
        // capture_stack).
        backtrace_syminfo(state, pc, on_signal_symbol, ignore_error, &group);
        if (group.symbol != nullptr) group.entries[group.count - 1].function = group.symbol;
        for (std::size_t e = 0; e < group.count && count < signal_entries_.size(); ++e) {
            const SignalGroup::Entry& entry = group.entries[e];
            signal_entries_[count++] = {pc, entry.function, entry.file, entry.line};
        }
    }

    // The short form, as failure reports have it: the frames from the fault
    // up to the start of the body, without the runner's own frames that call
    // it; the whole trace when no body start is on the stack.
    const bool full = style == BacktraceStyle::Full;
    std::size_t shown = count;
    if (!full) {
        std::size_t cut = 0;
        while (cut < count && !signal_entry_starts_body(signal_entries_[cut])) ++cut;
        if (cut < count) {
            while (cut > 0 && signal_entries_[cut - 1].file != nullptr &&
                   in_runner_sources(signal_entries_[cut - 1].file))
                --cut;
            shown = cut;
        }
    }

    detail::write_ignoring_errors(fd, "stack backtrace:\n");
    for (std::size_t index = 0; index < shown; ++index) {
        const SignalEntry& entry = signal_entries_[index];
        // Nor the runner's frames above the body (the terminate handler, the
        // throw hook): the short form shows the test's code and what it called.
        if (!full && entry.file != nullptr && in_runner_sources(entry.file)) continue;
        FixedText<4096> lines;
        auto add = [&lines](std::string_view piece) noexcept { lines.add(piece); };
        auto function = [&entry](auto& out) noexcept { emit_function_name(out, entry.function); };
        emit_frame(add, full, index, entry.pc, function, entry.file != nullptr ? entry.file : "", entry.line);
        detail::write_ignoring_errors(fd, lines.text());
    }
    if (!full)
        emit_short_trace_note([fd](std::string_view piece) noexcept { detail::write_ignoring_errors(fd, piece); });
}

std::string demangle(const char* name) {
    std::string readable;
    bool kept = true;
    auto append = [&readable, &kept](std::string_view piece) noexcept {
        try {
            readable += piece;
        } catch (...) {
            kept = false;
        }
    };
    if (!demangle_into(name, append) || !kept) return name;
    return readable;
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
        while (last != first && in_runner_sources(std::prev(last)->file)) --last;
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
    auto append = [&out](std::string_view piece) { out += piece; };
    for (const StackFrame& frame : shown) {
        auto function = [&frame](auto& to) { to(frame.function.empty() ? "<unknown>" : frame.function); };
        emit_frame(append, full, index++, frame.pc, function, frame.file, frame.line);
    }
    if (!full) emit_short_trace_note(append);
    return out;
}

}  // namespace ryn::runner
