// Terminal colors: the color sequences of the terminal description that
// TERM names, read through the terminfo library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ryn::runner {

enum class Color : std::uint8_t { Red = 1, Green = 2, Yellow = 3, Cyan = 6 };

// Color sequences of the terminal description that TERM names, expanded once
// into plain bytes (padding delays removed: they only matter on slow serial
// lines and would otherwise reach the output as text).
struct TerminalColors {
    // "setaf" expanded for each color number 0..7; empty when the description
    // has no "setaf" or offers no more colors than the number.
    std::string set_foreground[8];
    // "sgr0", else "sgr" (all attributes off), else "op", else empty.
    std::string reset;

    // Loads the description named by TERM from the terminal database, afresh
    // on every call (tests change TERM in-process); nothing when it cannot be
    // loaded. Never prints, and leaves the terminfo library's current terminal
    // as it found it. Main thread only: the terminfo library is not
    // thread-safe.
    static std::optional<TerminalColors> load_from_environment();
};

// True when expanding `capability` (a terminfo string capability) with
// numbers for all its parameters is safe: it neither prints a string (%s,
// with or without printf flags and width) nor takes a string's length (%l).
// The terminfo library reads a parameter that such a text uses as a pointer,
// so expanding it with a number crashes. The text is read the way the library
// reads it: character constants (%'s'), number constants and "%%" are not
// operations, and "%-" without ":" is subtraction, not a flag.
bool capability_takes_numbers_only(std::string_view capability);

}  // namespace ryn::runner
