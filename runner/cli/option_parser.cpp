#include "runner/cli/option_parser.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ryn::runner {

namespace {

// Whether the option with these names is the one `name` means: a name of
// one byte is a short name, any other a long one. The emptiness test keeps
// "--=x" (an empty name) from matching an option that has no long name.
bool answers_to(std::string_view short_name, std::string_view long_name, std::string_view name) {
    return name.size() == 1 ? short_name == name : !long_name.empty() && long_name == name;
}

// A broken declaration or a lookup of an undeclared name is a bug in the
// caller, not bad user input: stop at once, loudly, before any option
// misbehaves quietly.
[[noreturn]] void programming_error(const std::string& message) {
    std::string line = "option parser: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

// Number of bytes of the UTF-8 character that starts at `pos`, so that an
// unknown non-ASCII character in a cluster is reported whole rather than as a
// stray byte. Malformed input counts one byte at a time.
std::size_t character_length(std::string_view text, std::size_t pos) {
    auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    }
    std::size_t available = text.size() - pos;
    if (length > available) return 1;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += character_length(text, pos)) ++count;
    return count;
}

std::string describe_names(const OptionSpec& declaration) {
    std::string text;
    if (!declaration.short_name.empty()) text += "-" + declaration.short_name;
    if (!declaration.short_name.empty() && !declaration.long_name.empty()) text += "/";
    if (!declaration.long_name.empty()) text += "--" + declaration.long_name;
    return text.empty() ? "(unnamed)" : text;
}

}  // namespace

std::string ParseError::text() const {
    switch (kind) {
    case Kind::NoSuchOption: return "Unrecognized option: '" + name + "'";
    case Kind::MissingValue: return "Argument to option '" + name + "' missing";
    case Kind::UnexpectedValue: return "Option '" + name + "' does not take an argument";
    case Kind::RepeatedOption: return "Option '" + name + "' given more than once";
    }
    return {};
}

OptionSet& OptionSet::add_option(OptionSpec declaration) {
    if (declaration.short_name.empty() && declaration.long_name.empty()) {
        programming_error("an option needs a short name or a long name");
    }
    if (!declaration.short_name.empty() &&
        (declaration.short_name.size() != 1 || static_cast<unsigned char>(declaration.short_name[0]) >= 0x80)) {
        programming_error("short name '" + declaration.short_name + "' must be exactly one ASCII character");
    }
    if (!declaration.long_name.empty() && count_characters(declaration.long_name) < 2) {
        programming_error("long name '" + declaration.long_name + "' must have at least two characters");
    }
    // Two declarations answering to one name would make the second unreachable
    // and the lookups ambiguous.
    for (const OptionSpec& other : options_) {
        bool same_short = !declaration.short_name.empty() && declaration.short_name == other.short_name;
        bool same_long = !declaration.long_name.empty() && declaration.long_name == other.long_name;
        if (same_short || same_long) {
            programming_error("option " + describe_names(declaration) + " is declared twice");
        }
    }
    options_.push_back(std::move(declaration));
    return *this;
}

std::optional<std::size_t> OptionSet::find(std::string_view name) const {
    for (std::size_t i = 0; i < options_.size(); ++i) {
        if (answers_to(options_[i].short_name, options_[i].long_name, name)) return i;
    }
    return std::nullopt;
}

std::expected<ParsedArgs, ParseError> OptionSet::parse_arguments(std::span<const std::string> args) const {
    ParsedArgs result;
    result.declared_.reserve(options_.size());
    for (const OptionSpec& declaration : options_)
        result.declared_.push_back({declaration.short_name, declaration.long_name});
    result.occurrences_.resize(options_.size());

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() <= 1 || arg[0] != '-') {
            result.free_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            result.free_.insert(result.free_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }

        std::string name;
        std::optional<std::string> attached;
        if (arg[1] == '-') {
            std::string_view body = std::string_view(arg).substr(2);
            std::size_t equals = body.find('=');
            if (equals == std::string_view::npos) {
                name = body;
            } else {
                name = body.substr(0, equals);
                attached = std::string(body.substr(equals + 1));
            }
        } else {
            // A cluster: flags record at once; the first value-taking option
            // ends the walk, taking the rest of the cluster as its value.
            bool pending = false;
            std::size_t pos = 1;
            while (pos < arg.size()) {
                std::size_t length = character_length(arg, pos);
                std::string character = arg.substr(pos, length);
                pos += length;
                std::optional<std::size_t> index;
                if (character.size() == 1) index = find(character);
                if (!index) return std::unexpected(ParseError{ParseError::Kind::NoSuchOption, character});
                if (options_[*index].kind == OptionKind::Flag) {
                    result.occurrences_[*index].emplace_back(std::nullopt);
                    continue;
                }
                name = character;
                if (pos < arg.size()) attached = arg.substr(pos);
                pending = true;
                break;
            }
            if (!pending) continue;
        }

        std::optional<std::size_t> index = find(name);
        if (!index) return std::unexpected(ParseError{ParseError::Kind::NoSuchOption, name});
        if (options_[*index].kind == OptionKind::Flag) {
            if (attached) return std::unexpected(ParseError{ParseError::Kind::UnexpectedValue, name});
            result.occurrences_[*index].emplace_back(std::nullopt);
            continue;
        }
        if (!attached) {
            // The next argument is the value whatever it looks like, so a
            // value may start with a dash or even be "--".
            if (i + 1 >= args.size()) return std::unexpected(ParseError{ParseError::Kind::MissingValue, name});
            attached = args[++i];
        }
        result.occurrences_[*index].emplace_back(std::move(attached));
    }

    for (std::size_t i = 0; i < options_.size(); ++i) {
        const OptionSpec& declaration = options_[i];
        if (declaration.kind != OptionKind::Multi && result.occurrences_[i].size() > 1) {
            return std::unexpected(ParseError{ParseError::Kind::RepeatedOption, declaration.long_name.empty()
                                                                                    ? declaration.short_name
                                                                                    : declaration.long_name});
        }
    }
    return result;
}

const std::vector<std::optional<std::string>>& ParsedArgs::occurrences_of(std::string_view name) const {
    for (std::size_t i = 0; i < declared_.size(); ++i) {
        if (answers_to(declared_[i].short_name, declared_[i].long_name, name)) return occurrences_[i];
    }
    programming_error("lookup of undeclared option '" + std::string(name) + "'");
}

bool ParsedArgs::is_present(std::string_view name) const { return !occurrences_of(name).empty(); }

std::optional<std::string> ParsedArgs::first_value(std::string_view name) const {
    const auto& occurrences = occurrences_of(name);
    if (occurrences.empty()) return std::nullopt;
    return occurrences.front();
}

std::vector<std::string> ParsedArgs::all_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& occurrence : occurrences_of(name)) {
        if (occurrence) values.push_back(*occurrence);
    }
    return values;
}

}  // namespace ryn::runner
