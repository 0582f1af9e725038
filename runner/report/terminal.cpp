// Reading color sequences from the system terminal database.
#include "runner/report/terminal.hpp"

#include <string>

// After our own header: term.h defines every capability name as a macro
// (`set_foreground`, `lines`, ...), which would rewrite our declarations.
#include <term.h>
#undef set_foreground

namespace ryn::runner {

namespace {

// tigetstr answers nullptr for an absent or cancelled capability and
// (char*)-1 for a name that is not a string capability.
const char* string_capability(const char* name) {
    const char* value = tigetstr(name);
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
const char* numeric_capability(const char* name) {
    const char* value = string_capability(name);
    return value != nullptr && capability_takes_numbers_only(value) ? value : nullptr;
}

// Expands `capability` with `first` as its first parameter. tiparm reads as
// many arguments as the highest parameter the text names, up to nine, so all
// nine are always passed: a description that names more parameters than the
// capability normally takes reads zeros, never whatever lies beyond the
// arguments. tiparm formats into a buffer of the library's own, so the result
// is copied at once; a sequence it cannot expand counts as absent.
std::string expanded(const char* capability, int first = 0) {
    const char* expansion = tiparm(capability, first, 0, 0, 0, 0, 0, 0, 0, 0);
    return expansion ? without_padding(expansion) : std::string();
}

TerminalColors colors_of_current_terminal() {
    TerminalColors colors;
    const int color_count = tigetnum("colors");  // -1 absent, -2 not numeric
    if (const char* setaf = numeric_capability("setaf")) {
        for (int number = 0; number < 8 && number < color_count; ++number)
            colors.set_foreground[number] = expanded(setaf, number);
    }
    // For sgr, all nine attributes off (the zeros) is exactly "reset every
    // attribute".
    for (const char* reset : {"sgr0", "sgr", "op"}) {
        if (const char* capability = numeric_capability(reset)) {
            colors.reset = expanded(capability);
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
    TERMINAL* previous = cur_term;
    int status = 0;  // with a status pointer setupterm never prints
    setupterm(nullptr, -1, &status);
    TERMINAL* loaded = cur_term;
    std::optional<TerminalColors> colors;
    // Status 1 means the description was found. setupterm still answers ERR
    // for hardcopy and generic descriptions, which curses cannot drive; they
    // are loaded all the same, and their (usually absent) sequences are what
    // the terminal wants, so they count as loaded here.
    if (status == 1 && loaded != nullptr && loaded != previous) colors = colors_of_current_terminal();
    if (loaded != previous) {
        set_curterm(previous);
        if (loaded != nullptr) del_curterm(loaded);
    }
    return colors;
}

}  // namespace ryn::runner
