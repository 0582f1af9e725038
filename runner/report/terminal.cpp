// Reading color sequences from the system terminal database.
#include "runner/report/terminal.hpp"

#include <dlfcn.h>
#include <string>

// After our own header: term.h defines every capability name as a macro
// (`set_foreground`, `lines`, ...), which would rewrite our declarations.
#include <term.h>
#undef set_foreground

namespace ryn::runner {

namespace {

// The terminfo library, loaded the first time colors are asked for: most
// runs write into a pipe or a file and never need it, and loading it with
// the program cost every process a library to map and relocate. The same
// library the program may use itself (the one with this soname), so a
// program that set up a terminal of its own shares its current terminal
// with the runner, as a linked library would.
struct Terminfo {
    int (*setupterm)(const char*, int, int*);
    char* (*tigetstr)(const char*);
    int (*tigetnum)(const char*);
    char* (*tiparm)(const char*, ...);
    TERMINAL* (*set_curterm)(TERMINAL*);
    int (*del_curterm)(TERMINAL*);
    // The library's current terminal, where it is a variable (it is a
    // function in a thread-safe build of the library).
    TERMINAL** cur_term_variable;

    TERMINAL* current() const {
        if (cur_term_variable != nullptr) return *cur_term_variable;
        // Put straight back: set_curterm answers the terminal it replaces.
        TERMINAL* current = set_curterm(nullptr);
        set_curterm(current);
        return current;
    }
};

// The build names the library that its headers belong to.
#ifndef RYN_TERMINFO_LIBRARY
#define RYN_TERMINFO_LIBRARY "libtinfo.so.6"
#endif

template <class Fn>
bool look_up(void* library, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    return fn != nullptr;
}

// Nothing when the library or one of its functions cannot be found: the
// report then has no colors, as for a terminal without a description.
const Terminfo* terminfo() {
    static const std::optional<Terminfo> loaded = []() -> std::optional<Terminfo> {
        void* library = dlopen(RYN_TERMINFO_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr) return std::nullopt;
        Terminfo t{};
        if (!look_up(library, "setupterm", t.setupterm) || !look_up(library, "tigetstr", t.tigetstr) ||
            !look_up(library, "tigetnum", t.tigetnum) || !look_up(library, "tiparm", t.tiparm) ||
            !look_up(library, "set_curterm", t.set_curterm) || !look_up(library, "del_curterm", t.del_curterm))
            return std::nullopt;
        // The program's own copy first: a program that reads cur_term
        // itself holds the variable in its own data (the library then uses
        // that copy too), and the library's original is left unused.
        void* variable = dlsym(RTLD_DEFAULT, "cur_term");
        if (variable == nullptr) variable = dlsym(library, "cur_term");
        t.cur_term_variable = static_cast<TERMINAL**>(variable);
        return t;
    }();
    return loaded ? &*loaded : nullptr;
}

// tigetstr answers nullptr for an absent or cancelled capability and
// (char*)-1 for a name that is not a string capability.
const char* string_capability(const Terminfo& t, const char* name) {
    const char* value = t.tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return nullptr;
    return value;
}

// Drops "$<5>", "$<2*/>" and the like. Padding asks for a delay on slow
// serial lines; tputs would turn it into pad bytes or a sleep depending on
// the line speed, neither of which belongs in a report.
std::string without_padding(std::string_view sequence) {
    std::string out;
    std::size_t i = 0;
    while (i < sequence.size()) {
        if (sequence.substr(i, 2) == "$<") {
            std::size_t j = i + 2;
            bool digits = false;
            while (j < sequence.size() && ((sequence[j] >= '0' && sequence[j] <= '9') || sequence[j] == '.' ||
                                           sequence[j] == '*' || sequence[j] == '/')) {
                digits = digits || (sequence[j] >= '0' && sequence[j] <= '9');
                ++j;
            }
            if (digits && j < sequence.size() && sequence[j] == '>') {
                i = j + 1;
                continue;
            }
        }
        out.push_back(sequence[i]);
        ++i;
    }
    return out;
}

// A capability the report can expand: one whose parameters are all numbers
// (see capability_takes_numbers_only). Absent, cancelled and string-taking
// capabilities alike count as missing, so a broken description only loses
// colors.
const char* numeric_capability(const Terminfo& t, const char* name) {
    const char* value = string_capability(t, name);
    return value != nullptr && capability_takes_numbers_only(value) ? value : nullptr;
}

// Expands `capability` with `first` as its first parameter. tiparm reads as
// many arguments as the highest parameter the text names, up to nine, so all
// nine are always passed: a description that names more parameters than the
// capability normally takes reads zeros, never whatever lies beyond the
// arguments. tiparm formats into a buffer of the library's own, so the result
// is copied at once; a sequence it cannot expand counts as absent.
std::string expanded(const Terminfo& t, const char* capability, int first = 0) {
    const char* expansion = t.tiparm(capability, first, 0, 0, 0, 0, 0, 0, 0, 0);
    return expansion ? without_padding(expansion) : std::string();
}

TerminalColors colors_of_current_terminal(const Terminfo& t) {
    TerminalColors colors;
    const int color_count = t.tigetnum("colors");  // -1 absent, -2 not numeric
    if (const char* setaf = numeric_capability(t, "setaf")) {
        for (int number = 0; number < 8 && number < color_count; ++number)
            colors.set_foreground[number] = expanded(t, setaf, number);
    }
    // For sgr, all nine attributes off (the zeros) is exactly "reset every
    // attribute".
    for (const char* reset : {"sgr0", "sgr", "op"}) {
        if (const char* capability = numeric_capability(t, reset)) {
            colors.reset = expanded(t, capability);
            break;
        }
    }
    return colors;
}

}  // namespace

namespace {

// The end of the printf-like part of a "%" sequence that starts at `i`
// (just after the "%"): flags "#" and " ", a ":" that lets "-" be a flag
// rather than subtraction, width and precision digits. The character there
// is the sequence's operation.
std::size_t printf_part_end(std::string_view capability, std::size_t i) {
    bool minus_is_flag = false;
    for (; i < capability.size(); ++i) {
        const char c = capability[i];
        if (c == ':') {
            minus_is_flag = true;
        } else if (c == '-') {
            if (!minus_is_flag) break;
        } else if (!(c == '#' || c == ' ' || c == '.' || (c >= '0' && c <= '9'))) {
            break;
        }
    }
    return i;
}

}  // namespace

bool capability_takes_numbers_only(std::string_view capability) {
    // One pass over the text the way the terminfo library decides which
    // parameters are strings before it reads its arguments: a parameter
    // becomes a string when a "%s" or "%l" follows it, so a text with neither
    // has its parameters read as the numbers they are.
    const std::size_t size = capability.size();
    for (std::size_t i = 0; i < size; ++i) {
        if (capability[i] != '%') continue;
        i = printf_part_end(capability, i + 1);
        if (i >= size) break;
        switch (capability[i]) {
        case 'l':  // the length of a string parameter
        case 's':  // a string parameter
            return false;
        case 'p':  // %p1 .. %p9: push a parameter
        case 'P':  // %Pa: set a variable
        case 'g':  // %ga: get a variable
            ++i;
            break;
        case '\'':  // %'c': a character constant, which may be any byte
            // The library steps over the constant and its closing quote
            // without looking, so one cut off by the end of the text makes
            // it read past the text's end.
            if (size - i < 3) return false;
            i += 2;
            break;
        case '{':  // %{nn}: a number constant; the brace ends it
            ++i;
            while (i < size && capability[i] >= '0' && capability[i] <= '9') ++i;
            break;
        default:  // "%%", a number's format, an operator
            break;
        }
    }
    return true;
}

std::optional<TerminalColors> TerminalColors::load_from_environment() {
    // setupterm replaces the library's current terminal; the previous one is
    // put back and the loaded one freed, so repeated loads neither leak nor
    // disturb anyone else who set a terminal up.
    const Terminfo* library = terminfo();
    if (library == nullptr) return std::nullopt;
    const Terminfo& t = *library;
    TERMINAL* previous = t.current();
    int status = 0;  // with a status pointer setupterm never prints
    t.setupterm(nullptr, -1, &status);
    TERMINAL* loaded = t.current();
    std::optional<TerminalColors> colors;
    // Status 1 means the description was found. setupterm still answers ERR
    // for hardcopy and generic descriptions, which curses cannot drive; they
    // are loaded all the same, and their (usually absent) sequences are what
    // the terminal wants, so they count as loaded here.
    if (status == 1 && loaded != nullptr && loaded != previous) colors = colors_of_current_terminal(t);
    if (loaded != previous) {
        t.set_curterm(previous);
        if (loaded != nullptr) t.del_curterm(loaded);
    }
    return colors;
}

}  // namespace ryn::runner
