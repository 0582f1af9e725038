// A small, general command-line option parser: declarations, scanning, and
// the help layout rendered from the same declarations.
//
// It knows nothing about tests. A caller declares its options once, in a
// fixed order, as an `OptionSet`; `parse_arguments` scans an argument list
// into a `ParsedArgs` or stops at the first `ParseError`; `render_usage`
// renders the options block of the help from the same rows, so the help can
// never disagree with what the scanner accepts.
//
// Scanning rules, in short:
//   - an argument of at most one byte ("", "-") or one not starting with "-"
//     is a free argument; free arguments do not end option scanning;
//   - "--" ends scanning: everything after it is a free argument;
//   - "--name" and "--name=value" are long options, "-abc" a cluster of short
//     ones, where a value-taking option takes the rest of the cluster as its
//     value ("-Zvalue") or else the next argument, whatever it looks like;
//   - a name of exactly one byte is a short name, any other a long name, also
//     after "--": "--h" is "-h";
//   - after the scan, an option other than `Multi` given more than once is an
//     error, checked in declaration order.
//
// Everything here is single-threaded value code; nothing is shared.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ryn::runner {

enum class OptionKind : std::uint8_t {
    Flag,   // takes no value; at most one occurrence
    Value,  // takes exactly one value per occurrence; at most one occurrence
    Multi,  // takes exactly one value per occurrence; any number of occurrences
};

// One declared option.
struct OptionSpec {
    // Empty, or exactly one ASCII character: the option answers to "-X".
    std::string short_name{};
    // Empty, or at least two characters: the option answers to "--name".
    std::string long_name{};
    // Placeholder shown after a value-taking option in the help ("n_threads").
    std::string hint{};
    // Help text; may hold line breaks, which the help layout keeps.
    std::string description{};
    OptionKind kind = OptionKind::Flag;
};

// Why a scan failed. `name` is the name as the user typed it (without dashes)
// for the first three kinds, and the option's declared name for
// `RepeatedOption` (its long name, or its short name when it has none).
struct ParseError {
    enum class Kind : std::uint8_t { NoSuchOption, MissingValue, UnexpectedValue, RepeatedOption };
    Kind kind = Kind::NoSuchOption;
    std::string name{};

    // The message shown to the user, e.g. "Unrecognized option: 'colour'".
    std::string text() const;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The outcome of a successful scan: the occurrences of each declared option,
// in command-line order, and the free arguments.
//
// The lookups take a name under the same rule as the scanner (one byte: a
// short name, otherwise a long one). Asking for a name that was not declared
// is a programming error: it prints a message to standard error and aborts.
class ParsedArgs {
public:
    // True when the option occurred at least once.
    bool is_present(std::string_view name) const;
    // The value of the option's first occurrence; absent when it did not
    // occur or is a `Flag`.
    std::optional<std::string> first_value(std::string_view name) const;
    // The values of all occurrences, in order; empty when it did not occur.
    std::vector<std::string> all_values(std::string_view name) const;
    // Arguments that are not options, in order, including all after "--".
    const std::vector<std::string>& free_arguments() const { return free_; }

private:
    friend class OptionSet;

    struct Declared {
        std::string short_name;
        std::string long_name;
    };
    const std::vector<std::optional<std::string>>& occurrences_of(std::string_view name) const;

    // Names of the declarations, index for index with `occurrences_`; a copy,
    // so the result does not depend on the set outliving it.
    std::vector<Declared> declared_{};
    // Per declaration: one entry per occurrence, holding the value (none for a Flag).
    std::vector<std::vector<std::optional<std::string>>> occurrences_{};
    std::vector<std::string> free_{};
};

// The declared options, in declaration order: the order of the help rows and
// the order in which repeated options are detected.
class OptionSet {
public:
    // Appends `declaration`. A declaration that breaks the rules of `OptionSpec` (no
    // name at all, a short name that is not one ASCII character, a long name
    // of one character) or that reuses a name already declared is a
    // programming error: it prints a message to standard error and aborts.
    OptionSet& add_option(OptionSpec declaration);

    // Scans `args` (the command line without the program name). Returns every
    // occurrence and free argument, or the first error: scan errors for the
    // leftmost offending argument first, then the first repeated option in
    // declaration order. A failed scan yields no partial result.
    [[nodiscard]] std::expected<ParsedArgs, ParseError> parse_arguments(std::span<const std::string> args) const;

    // `brief`, "\n\nOptions:\n", one row per option joined by "\n", and a
    // final "\n". Each row is the option's names and hint, padded to 24 bytes
    // (or followed by a line break and 24 spaces when longer), then its
    // description with white space collapsed, filled into rows of at most 54
    // bytes; the description's own line breaks are kept. Defined in
    // help_layout.cpp.
    std::string render_usage(std::string_view brief) const;

    const std::vector<OptionSpec>& options() const { return options_; }

private:
    // Index of the declaration that `name` names under the byte-length rule.
    std::optional<std::size_t> find(std::string_view name) const;

    std::vector<OptionSpec> options_{};
};

}  // namespace ryn::runner
