// Reading color sequences from the system terminal database.
#include <string>

#include "runner/report/report.hpp"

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
            while (j < sequence.size() &&
                   ((sequence[j] >= '0' && sequence[j] <= '9') || sequence[j] == '.' || sequence[j] == '*' ||
                    sequence[j] == '/')) {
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

// tiparm formats into a buffer of the library's own, so the result is copied
// at once. A sequence the library cannot expand counts as absent.
std::string expanded(const char* expansion) { return expansion ? without_padding(expansion) : std::string(); }

TerminalColors colors_of_current_terminal() {
    TerminalColors colors;
    const int color_count = tigetnum("colors");  // -1 absent, -2 not numeric
    if (const char* setaf = string_capability("setaf")) {
        for (int number = 0; number < 8 && number < color_count; ++number)
            colors.set_foreground[number] = expanded(tiparm(setaf, number));
    }
    if (const char* sgr0 = string_capability("sgr0")) {
        colors.reset = expanded(tiparm(sgr0));
    } else if (const char* sgr = string_capability("sgr")) {
        // All nine attributes off is exactly "reset every attribute".
        colors.reset = expanded(tiparm(sgr, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    } else if (const char* op = string_capability("op")) {
        colors.reset = expanded(tiparm(op));
    }
    return colors;
}

}  // namespace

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
