/*
 * Checks the command-line scanner, its error reports and its help text through the public calls of
 * OptionSet and ParsedArgs. Options are declared with add_option, then parse_arguments turns a
 * command line into either a ParsedArgs or a ParseError. The scanning tests share one declared set
 * from sample_set and mostly run tables of rows against it, while the help tests declare small
 * sets of their own and compare render_usage byte for byte. Broken declarations and lookups of
 * undeclared names end the process instead of returning an error, so those cases run as death
 * tests.
 */
#include "runner/cli/option_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ryn::runner {
namespace {

using Kind = ParseError::Kind;

// A cut-down set with every shape the scanner distinguishes: flags with and
// without a short name, a short-only value option, value and multi options.
OptionSet sample_set() {
    // The order of these declarations is part of the fixture. Summaries list options in this
    // order, not in the order typed, and the repetition check follows it too, so moving a line can
    // change expected results below.
    OptionSet set;
    set.add_option({"", "include-ignored", "", "Run ignored and not ignored tests", OptionKind::Flag});
    set.add_option({"", "ignored", "", "Run only ignored tests", OptionKind::Flag});
    set.add_option({"", "list", "", "List all tests and benchmarks", OptionKind::Flag});
    set.add_option({"h", "help", "", "Display this message", OptionKind::Flag});
    set.add_option({"", "logfile", "PATH", "Write logs to the specified file (deprecated)", OptionKind::Value});
    set.add_option({"", "test-threads", "n_threads", "Number of threads", OptionKind::Value});
    set.add_option({"", "skip", "FILTER", "Skip tests", OptionKind::Multi});
    set.add_option({"q", "quiet", "", "Display one character per test", OptionKind::Flag});
    set.add_option({"", "color", "auto|always|never", "Configure coloring", OptionKind::Value});
    // With no long name, this option is looked up, summarized and named in errors as "Z".
    set.add_option({"Z", "", "unstable-options", "Unstable flags", OptionKind::Value});
    return set;
}

// What a scan found, in one comparable line: each option that occurred, in
// declaration order, with its values in brackets, then the free arguments.
// Built through the public lookups only.
std::string summarize(const OptionSet& set, const ParsedArgs& parsed) {
    std::string text;
    for (const OptionSpec& declaration : set.options()) {
        // The long name is the key when there is one. One of the two is non-empty, because
        // add_option stops the program on a declaration without any name.
        const std::string& key = declaration.long_name.empty() ? declaration.short_name : declaration.long_name;
        if (!parsed.is_present(key)) continue;
        text += key;
        // Brackets set an option that takes a value apart from a flag: "--list" gives "list",
        // while "--test-threads=" gives "test-threads[]".
        if (declaration.kind != OptionKind::Flag) {
            text += "[";
            // The separator depends on the position, not on the text so far, so empty values stay
            // visible: the values "a", "b" and "" come out as "a|b|".
            bool first = true;
            for (const std::string& value : parsed.all_values(key)) {
                if (!first) text += "|";
                text += value;
                first = false;
            }
            text += "]";
        }
        text += " ";
    }
    text += "free[";
    // Indexed for the same reason as the values above: "a", "-", "" and "b" give "free[a|-||b]",
    // where the doubled bar shows the empty argument.
    for (std::size_t i = 0; i < parsed.free_arguments().size(); ++i) {
        if (i > 0) text += "|";
        text += parsed.free_arguments()[i];
    }
    return text + "]";
}

// One command line, without a program name, and the summary it must produce.
struct ScanCase {
    std::vector<std::string> args;
    std::string expected;  // summary of a successful scan
};

// Each row checks the whole result, so an option recorded by mistake fails a row just as a lost
// one does. Take "-qZfoo": q is a flag, so the scan goes on to Z, which takes a value and claims
// the rest of the cluster, "foo". In "-Zq" the q is therefore a value and quiet stays absent.
TEST(OptionParser, ScansArgumentsAsDeclared) {
    const ScanCase cases[] = {
        {{}, "free[]"},
        // Short arguments and non-dash arguments are free, "" and "-" included.
        {{"a", "-", "", "b"}, "free[a|-||b]"},
        // Free arguments do not stop option scanning.
        {{"a", "--list", "b"}, "list free[a|b]"},
        // "--" ends scanning; everything after it is free, "--" itself too.
        {{"--", "--list"}, "free[--list]"},
        {{"x", "--", "-h", "--", "--bogus"}, "free[x|-h|--|--bogus]"},
        // Clusters record every flag.
        {{"-qh"}, "help quiet free[]"},
        // A one-byte name after two dashes is a short name.
        {{"--h"}, "help free[]"},
        {{"--q"}, "quiet free[]"},
        {{"--Z", "x"}, "Z[x] free[]"},
        // Values: separate, attached with "=", attached in a cluster.
        {{"-Z", "unstable-options"}, "Z[unstable-options] free[]"},
        {{"-Zunstable-options"}, "Z[unstable-options] free[]"},
        {{"-qZfoo"}, "quiet Z[foo] free[]"},
        {{"-Zq"}, "Z[q] free[]"},
        {{"-qZ", "val"}, "quiet Z[val] free[]"},
        {{"--test-threads=4"}, "test-threads[4] free[]"},
        {{"--test-threads="}, "test-threads[] free[]"},
        {{"--logfile=a=b"}, "logfile[a=b] free[]"},
        // The next argument is the value whatever it looks like.
        {{"--test-threads", "--list"}, "test-threads[--list] free[]"},
        {{"--skip", "--"}, "skip[--] free[]"},
        {{"-Z", "-h"}, "Z[-h] free[]"},
        {{"--logfile", ""}, "logfile[] free[]"},
        // Multi options collect every value in order.
        {{"--skip", "a", "--skip", "b"}, "skip[a|b] free[]"},
        {{"--skip=a", "f", "--skip", "b", "--skip="}, "skip[a|b|] free[f]"},
    };
    const OptionSet set = sample_set();
    // All rows use the same const set, so what one scan records must not leak into the next.
    for (const ScanCase& row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        auto parsed = set.parse_arguments(row.args);
        // A failed row has to leave the test here, because the line below dereferences the result.
        // The error text is evaluated only on failure, when there is an error to read.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
        EXPECT_EQ(summarize(set, *parsed), row.expected);
    }
}

// The error is checked twice: as a kind with the option name, which code can act on, and as the
// sentence a user reads.
struct ErrorCase {
    std::vector<std::string> args;
    ParseError expected;
    std::string text;
};

// One or two dashes decide how "=" is read. In "-h=1" the cluster records h and then meets "=",
// which is not a declared short name. In "--h=1" the name ends at "=", so the flag h is found and
// refused for having a value. "--list=" is refused too, since an attached value counts even when
// it is empty.
TEST(OptionParser, ReportsTheFirstError) {
    const ErrorCase cases[] = {
        {{"--colour"}, {Kind::NoSuchOption, "colour"}, "Unrecognized option: 'colour'"},
        {{"-x"}, {Kind::NoSuchOption, "x"}, "Unrecognized option: 'x'"},
        // A valid flag earlier in the cluster does not save an unknown one.
        {{"-hx"}, {Kind::NoSuchOption, "x"}, "Unrecognized option: 'x'"},
        {{"-h=1"}, {Kind::NoSuchOption, "="}, "Unrecognized option: '='"},
        {{"--x"}, {Kind::NoSuchOption, "x"}, "Unrecognized option: 'x'"},
        {{"--=x"}, {Kind::NoSuchOption, ""}, "Unrecognized option: ''"},
        // An unknown non-ASCII character is named whole.
        {{"-\xC3\xA9"}, {Kind::NoSuchOption, "\xC3\xA9"}, "Unrecognized option: '\xC3\xA9'"},
        {{"-Z"}, {Kind::MissingValue, "Z"}, "Argument to option 'Z' missing"},
        {{"-qZ"}, {Kind::MissingValue, "Z"}, "Argument to option 'Z' missing"},
        {{"--test-threads"}, {Kind::MissingValue, "test-threads"}, "Argument to option 'test-threads' missing"},
        {{"--h=1"}, {Kind::UnexpectedValue, "h"}, "Option 'h' does not take an argument"},
        {{"--list=1"}, {Kind::UnexpectedValue, "list"}, "Option 'list' does not take an argument"},
        {{"--list="}, {Kind::UnexpectedValue, "list"}, "Option 'list' does not take an argument"},
        {{"--color", "auto", "--color", "never"},
         {Kind::RepeatedOption, "color"},
         "Option 'color' given more than once"},
        // A repeated flag is named by its long name, however it was typed.
        {{"-q", "-q"}, {Kind::RepeatedOption, "quiet"}, "Option 'quiet' given more than once"},
        {{"-h", "--help"}, {Kind::RepeatedOption, "help"}, "Option 'help' given more than once"},
        {{"-hh"}, {Kind::RepeatedOption, "help"}, "Option 'help' given more than once"},
        // An option without a long name is named by its short name.
        {{"-Za", "-Zb"}, {Kind::RepeatedOption, "Z"}, "Option 'Z' given more than once"},
        // Scan errors win over repetitions, and the leftmost scan error wins.
        {{"-q", "-q", "--bogus"}, {Kind::NoSuchOption, "bogus"}, "Unrecognized option: 'bogus'"},
        {{"--bogus", "-x"}, {Kind::NoSuchOption, "bogus"}, "Unrecognized option: 'bogus'"},
        {{"--list=1", "--test-threads"}, {Kind::UnexpectedValue, "list"}, "Option 'list' does not take an argument"},
        // Repetitions are checked in declaration order, not command-line order.
        {{"--color", "a", "--color", "b", "-h", "-h"},
         {Kind::RepeatedOption, "help"},
         "Option 'help' given more than once"},
    };
    // The last row depends on the declaration order in sample_set: color is repeated first on the
    // command line, but help is declared before it and is the one reported.
    const OptionSet set = sample_set();
    for (const ErrorCase& row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        auto parsed = set.parse_arguments(row.args);
        // Reading error() from a successful result is not allowed, so the test stops here if the
        // scan was accepted.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), row.expected);
        EXPECT_EQ(parsed.error().text(), row.text);
    }
}

// An occurrence belongs to the option, not to the spelling used: "--help" must answer to "h" as
// well, and an absent option must be absent under both of its names.
TEST(OptionParser, LookupsAnswerToBothNames) {
    const OptionSet set = sample_set();
    const std::vector<std::string> args = {"--help", "--test-threads", "3", "-Zx"};
    auto parsed = set.parse_arguments(args);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->is_present("h"));
    EXPECT_TRUE(parsed->is_present("help"));
    EXPECT_FALSE(parsed->is_present("q"));
    EXPECT_FALSE(parsed->is_present("quiet"));
    // A flag has no value; an absent option has none either.
    EXPECT_EQ(parsed->first_value("help"), std::nullopt);
    // An absent value option gives nullopt, which differs from an option given with an empty
    // value.
    EXPECT_EQ(parsed->first_value("color"), std::nullopt);
    // For all_values absence is an empty vector, so callers can loop over it without asking
    // is_present first.
    EXPECT_TRUE(parsed->all_values("skip").empty());
    EXPECT_EQ(parsed->first_value("test-threads"), "3");
    EXPECT_EQ(parsed->first_value("Z"), "x");
    // all_values also works for an option that takes a single value and then holds that one value.
    EXPECT_EQ(parsed->all_values("Z"), std::vector<std::string>{"x"});
}

TEST(OptionParser, ResultDoesNotDependOnTheSet) {
    // The optional gives the result a place outside the block without needing a ParsedArgs before
    // the scan has run.
    std::optional<ParsedArgs> parsed;
    {
        const OptionSet set = sample_set();
        const std::vector<std::string> args = {"--skip", "a"};
        auto result = set.parse_arguments(args);
        ASSERT_TRUE(result.has_value());
        // Moved out because result ends with the block, together with set and args. The lookup
        // after the block works only if ParsedArgs keeps alive everything it reads, both the
        // declared names and the values. Views into the set or the arguments would dangle there.
        parsed = std::move(*result);
    }
    EXPECT_EQ(parsed->all_values("skip"), std::vector<std::string>{"a"});
}

// Declarations are fixed in the program, so a bad one is a programming error and not a ParseError.
// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(OptionParserDeathTest, InvalidDeclarationsStopTheProgram) {
    struct Row {
        const char* what;
        OptionSpec declaration;
        // A pattern searched for in what the dying process writes to stderr, so a distinctive part
        // of the message is enough.
        const char* message;
    };
    // The two bytes C3 A9 encode one character. That is too many bytes for a short name and too
    // few characters for a long one, so the first rule counts bytes and the second counts
    // characters. In the last row only "h" is taken: one clash is enough, even beside a new long
    // name.
    const Row rows[] = {
        {"no name", {"", "", "", "nothing", OptionKind::Flag}, "needs a short name or a long name"},
        {"two-byte short name", {"ab", "", "", "", OptionKind::Flag}, "short name 'ab' must be exactly one ASCII"},
        {"non-ASCII short name", {"\xC3\xA9", "", "", "", OptionKind::Flag}, "must be exactly one ASCII"},
        {"one-character long name", {"", "x", "", "", OptionKind::Flag}, "long name 'x' must have at least two"},
        {"one-character long name of two bytes", {"", "\xC3\xA9", "", "", OptionKind::Flag}, "must have at least two"},
        {"repeated long name", {"", "list", "", "", OptionKind::Flag}, "--list is declared twice"},
        {"repeated short name", {"h", "hilfe", "", "", OptionKind::Flag}, "-h/--hilfe is declared twice"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The statement runs in a child process, so the loop goes on after each death. Every row
        // starts from a fresh sample set, which the repeated-name rows need in order to have
        // something to clash with. A declaration that is accepted makes the row fail.
        EXPECT_DEATH(
            {
                OptionSet set = sample_set();
                set.add_option(row.declaration);
            },
            row.message);
    }
}

TEST(OptionParserDeathTest, LookupOfUndeclaredNameStopsTheProgram) {
    const OptionSet set = sample_set();
    // An empty command line is enough, because the deaths below depend on the declarations and not
    // on what was typed. A declared but absent option merely answers false or empty.
    auto parsed = set.parse_arguments(std::vector<std::string>{});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_DEATH((void)parsed->is_present("colour"), "lookup of undeclared option 'colour'");
    EXPECT_DEATH((void)parsed->first_value("x"), "lookup of undeclared option 'x'");
    // Many sample options have an empty short or long name. An empty lookup must not match one of
    // those.
    EXPECT_DEATH((void)parsed->all_values(""), "lookup of undeclared option ''");
}

// --- help layout -----------------------------------------------------------

const std::string indent(24, ' ');

// The rows of `usage` after the "Options:" line.
std::vector<std::string> option_lines(const std::string& usage) {
    std::vector<std::string> lines;
    std::size_t start = usage.find("Options:\n");
    // Without the heading the result is empty, which the caller's check on the number of lines
    // turns into a failure.
    if (start == std::string::npos) return lines;
    // Skips the nine bytes of "Options:" and its newline.
    start += 9;
    while (start < usage.size()) {
        std::size_t end = usage.find('\n', start);
        lines.push_back(usage.substr(start, end - start));
        // Steps over the newline. The last row needs one as well, and then start reaches the end
        // of the text and the loop stops.
        start = end + 1;
    }
    return lines;
}

// The layout in one piece: brief, blank line, heading, then rows in declaration order. "-h, "
// takes four bytes, so a row without a short name starts four bytes further right and the long
// names line up. Descriptions start after 24 bytes.
TEST(HelpLayout, RendersBriefHeaderAndRows) {
    OptionSet set;
    set.add_option({"h", "help", "", "Display this message", OptionKind::Flag});
    set.add_option({"", "ignored", "", "Run only ignored tests", OptionKind::Flag});
    EXPECT_EQ(set.render_usage("Usage: prog [OPTIONS]"),
              "Usage: prog [OPTIONS]\n\nOptions:\n"
              "    -h, --help          Display this message\n"
              "        --ignored       Run only ignored tests\n");
}

TEST(HelpLayout, NamesColumnRows) {
    struct Row {
        const char* what;
        OptionSpec declaration;
        std::string expected;
    };
    // A name is counted with the space after it, while a hint follows that space and adds none.
    // "--abcdefghijklm" makes 8 + 15 + 1 = 24 bytes and moves its description down; one letter
    // less makes 23 and stays. "-Z unstable-options" makes 4 + 2 + 1 + 16 = 23 and stays as well.
    const Row rows[] = {
        {"short and long name",
         {"h", "help", "", "Display this message", OptionKind::Flag},
         "    -h, --help          Display this message"},
        {"long name lined up under short names",
         {"", "ignored", "", "Run only ignored tests", OptionKind::Flag},
         "        --ignored       Run only ignored tests"},
        {"hint after a long name",
         {"", "logfile", "PATH", "Write logs to the specified file (deprecated)", OptionKind::Value},
         "        --logfile PATH  Write logs to the specified file (deprecated)"},
        // Short name, single space and hint make 23 bytes: one space pads to 24.
        {"short name only",
         {"Z", "", "unstable-options", "Allow use of experimental features", OptionKind::Value},
         "    -Z unstable-options Allow use of experimental features"},
        // 26 bytes: the trailing space stays and the description moves down.
        {"names longer than the column",
         {"", "include-ignored", "", "Run ignored and not ignored tests", OptionKind::Flag},
         "        --include-ignored \n" + indent + "Run ignored and not ignored tests"},
        // Exactly 24 bytes also moves the description down.
        {"names exactly as wide as the column",
         {"", "abcdefghijklm", "", "Desc", OptionKind::Flag},
         "        --abcdefghijklm \n" + indent + "Desc"},
        {"23 bytes of names", {"", "abcdefghijkl", "", "Desc", OptionKind::Flag}, "        --abcdefghijkl  Desc"},
        {"hint of a flag is not shown",
         {"", "list", "IGNORED", "List", OptionKind::Flag},
         "        --list          List"},
        {"multi option shows its hint",
         {"", "skip", "FILTER", "Skip", OptionKind::Multi},
         "        --skip FILTER   Skip"},
        {"empty description leaves the padded names",
         {"", "bare", "", "", OptionKind::Flag},
         "        --bare          "},
        // The first row stops at 47 bytes: "printing" would pass 54.
        {"wrapped description",
         {"", "no-capture", "", "don't capture stdout/stderr of each task, allow printing directly", OptionKind::Flag},
         "        --no-capture    don't capture stdout/stderr of each task, allow\n" + indent + "printing directly"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OptionSet set;
        // Without this option the rows with only a long name would start at four spaces instead of
        // eight.
        set.add_option({"x", "", "", "", OptionKind::Flag});  // the set has short names
        set.add_option(row.declaration);
        std::string usage = set.render_usage("U");
        std::string prefix = "U\n\nOptions:\n    -x                  \n";
        // Checked before the cut below, since substr throws when the text is shorter than the
        // prefix.
        ASSERT_TRUE(usage.starts_with(prefix)) << usage;
        EXPECT_EQ(usage.substr(prefix.size()), row.expected + "\n");
    }
}

// The room for "-h, " is kept only when some option in the set has a short name. Here none has, so
// "--list" starts at four spaces, yet the description still begins after 24 bytes.
TEST(HelpLayout, NoIndentWithoutShortNames) {
    OptionSet set;
    set.add_option({"", "list", "", "List all tests and benchmarks", OptionKind::Flag});
    EXPECT_EQ(set.render_usage("U"), "U\n\nOptions:\n    --list              List all tests and benchmarks\n");
}

TEST(HelpLayout, FillsDescriptionRows) {
    struct Row {
        const char* what;
        std::string description;
        std::vector<std::string> rows;  // description rows, without the indent
    };
    const std::string w54(54, 'a');
    const std::string w60(60, 'b');
    // A row holds 54 bytes: 50 + 1 + 3 fits, 50 + 1 + 4 does not. Longer words are never split,
    // but nothing joins them on their row. A line break in the description always ends a row: in
    // the last case 40 + 1 + 10 = 51 bytes would fit together and still stay apart.
    const Row rows[] = {
        {"exactly 54 bytes stay on one row", std::string(50, 'c') + " ddd", {std::string(50, 'c') + " ddd"}},
        {"55 bytes wrap", std::string(50, 'c') + " dddd", {std::string(50, 'c'), "dddd"}},
        {"a word of 54 bytes fills a row", w54 + " x", {w54, "x"}},
        {"an overlong word stands alone", "x " + w60 + " y", {"x", w60, "y"}},
        {"an overlong first word", w60, {w60}},
        {"runs of spaces and tabs collapse", "  one   two\t\tthree  ", {"one two three"}},
        {"line breaks are kept", "first line\nsecond line", {"first line", "second line"}},
        {"indentation disappears",
         "Configure:\n    auto = yes;\n    never  = no;",
         {"Configure:", "auto = yes;", "never = no;"}},
        {"carriage returns before line breaks are dropped", "one\r\ntwo\r\n", {"one", "two"}},
        {"blank lines vanish", "\n\none\n\n   \n\ntwo\n\n", {"one", "two"}},
        {"each line is filled on its own",
         std::string(40, 'e') + "\n" + std::string(10, 'f') + " g",
         {std::string(40, 'e'), std::string(10, 'f') + " g"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OptionSet set;
        set.add_option({"", "option", "", row.description, OptionKind::Flag});
        std::string expected = "U\n\nOptions:\n    --option            ";
        for (std::size_t i = 0; i < row.rows.size(); ++i) {
            // The first description row shares its line with the names, so only later rows get the
            // indent.
            if (i > 0) expected += "\n" + indent;
            expected += row.rows[i];
        }
        EXPECT_EQ(set.render_usage("U"), expected + "\n");
    }
}

TEST(HelpLayout, RowsNeverPassTheWidthUnlessAWordDoes) {
    // A long, varied description: every description row is at most 54 bytes
    // after the 24-byte indent, and words come out in their order.
    std::string description;
    std::vector<std::string> words;
    for (int i = 0; i < 60; ++i) {
        // Lengths run 1, 8, 2, 9 and so on through every value from 1 to 13, because 7 and 13
        // share no factor. No word comes near 54 bytes, so the limit must hold for every row here.
        std::string word(static_cast<std::size_t>(1 + (i * 7) % 13), static_cast<char>('a' + i % 26));
        words.push_back(word);
        // Every fifth gap is three spaces wide, so collapsing is tested too, and the text ends in
        // a space that must not reach the last row.
        description += word + (i % 5 == 0 ? "   " : " ");
    }
    OptionSet set;
    // The name is wide enough to stand alone, so lines[0] holds no description and every later
    // line starts with the indent.
    set.add_option({"", "long-enough-to-move-down", "", description, OptionKind::Flag});
    std::vector<std::string> lines = option_lines(set.render_usage("U"));
    // Three lines mean at least two description rows, so the greedy check below runs at least
    // once.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "    --long-enough-to-move-down ");
    std::vector<std::string> seen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_TRUE(lines[i].starts_with(indent));
        std::string row = lines[i].substr(24);
        EXPECT_LE(row.size(), 54u);
        EXPECT_FALSE(row.starts_with(" "));
        EXPECT_FALSE(row.ends_with(" "));
        std::size_t pos = 0;
        // After the last word pos is one past the size, which ends the loop. Two spaces in a row
        // would add an empty word to seen and fail the final comparison.
        while (pos <= row.size()) {
            std::size_t end = row.find(' ', pos);
            if (end == std::string::npos) end = row.size();
            seen.push_back(row.substr(pos, end - pos));
            pos = end + 1;
        }
        // Greedy: the first word of the next row would not have fitted.
        if (i + 1 < lines.size()) {
            std::string next = lines[i + 1].substr(24);
            // With a row of 50 bytes and a next word of 3, the sum is 54: the word would have
            // fitted, so the check fails. When the next row is a single word, find returns npos
            // and substr takes all of it.
            EXPECT_GT(row.size() + 1 + next.substr(0, next.find(' ')).size(), 54u);
        }
    }
    // Equality shows that no word was lost, split, doubled or moved.
    EXPECT_EQ(seen, words);
}

}  // namespace
}  // namespace ryn::runner
