// The assertion forms: how values are shown (with a fallback for types that
// have no operator<<), the messages of the truth, equality and inequality
// forms with and without a formatted message, and where they fail.
#include "runner/capture/capture.hpp"
#include "runner/failure/assertions.hpp"
#include "runner/failure/failure.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace fallback_sample {

// Has == but no operator<<, so it can be compared yet falls back to its type and size: two 4-byte
// ints make the 8 bytes expected below.
struct Point {
    int x;
    int y;
    friend bool operator==(const Point&, const Point&) = default;
};

// An object without members still has size 1, which brings out the singular "1 byte".
struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

// With a one-byte underlying type, printing the converted value directly would give a character;
// the tests expect the number 2 for Exchange.
enum class Channel : std::uint8_t { Host = 0, Exchange = 2 };
// A negative enumerator checks that the sign of the underlying type is kept.
enum class Offset : int { Behind = -1 };

// A range with an operator<< of its own: the operator wins.
struct Word {
    std::vector<char> letters;
    // begin and end make this a range, so the element-by-element form would fit it too. Without
    // that rivalry the row for it would not prove that operator<< comes first.
    auto begin() const { return letters.begin(); }
    auto end() const { return letters.end(); }
    friend std::ostream& operator<<(std::ostream& out, const Word& w) { return out << "word of " << w.letters.size(); }
};

}  // namespace fallback_sample

namespace ryn::runner {
namespace {

using fallback_sample::Channel;
using fallback_sample::Empty;
using fallback_sample::Offset;
using fallback_sample::Point;
using fallback_sample::Word;

TEST(MessageForm, ShowsEveryKindOfValue) {
    // Typed as const char* so that the char pointer form is tested; a bare nullptr would have a
    // type of its own.
    const char* const no_text = nullptr;
    struct Row {
        const char* what;
        std::string shown;
        std::string_view expected;
    };
    // Each shown text is built while the table is initialised. The expected texts are views of
    // literals, which live as long as the program.
    const Row rows[] = {
        // Types with an operator<< keep it; flags read true/false.
        {"int", message_form(42), "42"},
        {"bool", message_form(true), "true"},
        {"double", message_form(2.5), "2.5"},
        {"string", message_form(std::string("raw \"text\"")), "raw \"text\""},
        {"literal", message_form("abc"), "abc"},
        {"null char pointer", message_form(no_text), "nullptr"},
        {"char", message_form('x'), "x"},
        {"range with operator<<", message_form(Word{{'a', 'b'}}), "word of 2"},
        // Bytes are numbers, not characters.
        {"uint8_t", message_form(std::uint8_t{7}), "7"},
        {"int8_t", message_form(std::int8_t{-3}), "-3"},
        // Ranges, element by element; texts inside them quoted and escaped.
        {"vector<int>", message_form(std::vector<int>{1, 2, 3}), "[1, 2, 3]"},
        {"empty vector", message_form(std::vector<int>{}), "[]"},
        {"vector<string>", message_form(std::vector<std::string>{"a", "b\n\"c\"\x01"}), R"(["a", "b\n\"c\"\x01"])"},
        {"nested vectors", message_form(std::vector<std::vector<int>>{{1}, {}}), "[[1], []]"},
        {"array<uint8_t>", message_form(std::array<std::uint8_t, 2>{1, 255}), "[1, 255]"},
        {"list<bool>", message_form(std::list<bool>{true, false}), "[true, false]"},
        {"vector<bool>", message_form(std::vector<bool>{false, true}), "[false, true]"},
        {"map", message_form(std::map<int, std::string>{{1, "x"}, {2, "y"}}), R"([(1, "x"), (2, "y")])"},
        // Tuples and pairs.
        {"tuple", message_form(std::tuple<int, std::string, bool>{1, "s", false}), R"((1, "s", false))"},
        {"pair", message_form(std::pair<int, double>{1, 0.5}), "(1, 0.5)"},
        {"empty tuple", message_form(std::tuple<>{}), "()"},
        // Optionals.
        {"empty optional", message_form(std::optional<int>{}), "nullopt"},
        {"optional", message_form(std::optional<int>{5}), "optional(5)"},
        {"optional text", message_form(std::optional<std::string>{"x"}), R"(optional("x"))"},
        {"vector of optionals", message_form(std::vector<std::optional<int>>{1, std::nullopt}),
         "[optional(1), nullopt]"},
        // Enumerations by their number.
        {"enum over uint8_t", message_form(Channel::Exchange), "2"},
        {"negative enum", message_form(Offset::Behind), "-1"},
        {"vector of enums", message_form(std::vector<Channel>{Channel::Host, Channel::Exchange}), "[0, 2]"},
        // Anything else by its type and size.
        {"struct", message_form(Point{1, 2}), "<fallback_sample::Point: 8 bytes>"},
        {"empty struct", message_form(Empty{}), "<fallback_sample::Empty: 1 byte>"},
        {"optional struct", message_form(std::optional<Point>{Point{}}), "optional(<fallback_sample::Point: 8 bytes>)"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.shown, row.expected) << row.what;
}

// The text of the failure that `body` raises.
template <class F>
std::string failure_text(F body) {
    // Declared before the body runs and destroyed after it, so the fresh buffer is the capture
    // target for the whole call.
    ScopedCaptureTarget quiet(std::make_shared<CaptureBuffer>());
    std::optional<Payload> failure = run_catching(body);
    // A body that raises nothing gives a text no row expects, so the row fails with a readable
    // difference and the empty optional is never dereferenced.
    if (!failure) return "(no failure)";
    // The text is copied because failure is destroyed on return.
    return std::string(failure->text());
}

TEST(Assertions, MessagesOfEveryForm) {
    struct Row {
        const char* what;
        std::string text;
        std::string_view expected;
    };
    // n makes the truth conditions false and is also a message argument; frame serves as an
    // operand and as an argument, so both places must show a vector alike, as [1, 2].
    const int n = -1;
    const std::vector<int> frame{1, 2};
    // Each lambda holds one failing assertion, and failure_text turns it into the full message.
    // The doubled braces in the plain message come out single, so a message without arguments is
    // still treated as a format string.
    const Row rows[] = {
        {"truth", failure_text([&] { RYN_ASSERT(n > 0); }), "assertion failed: n > 0"},
        {"truth with message", failure_text([&] { RYN_ASSERT(n > 0, "n is {} of {}", n, frame); }),
         "assertion failed: n > 0: n is -1 of [1, 2]"},
        {"truth with plain message", failure_text([&] { RYN_ASSERT(n > 0, "no {{placeholders}}"); }),
         "assertion failed: n > 0: no {placeholders}"},
        {"equality", failure_text([&] {
             // The extra parentheses are needed because the preprocessor does not treat braces as
             // grouping: the comma in {1, 3} would otherwise split the operand into two macro
             // arguments.
             RYN_ASSERT_EQ(frame, (std::vector<int>{1, 3}));
         }),
         "assertion `left == right` failed\n  left: [1, 2]\n right: [1, 3]"},
        {"equality with message", failure_text([&] {
             // The two points differ but are shown alike, since the fallback gives no member
             // values; here only the message tells the reader more.
             RYN_ASSERT_EQ((Point{1, 2}), (Point{2, 1}), "at {}", "start");
         }),
         "assertion `left == right` failed: at start\n"
         "  left: <fallback_sample::Point: 8 bytes>\n right: <fallback_sample::Point: 8 bytes>"},
        {"inequality", failure_text([&] { RYN_ASSERT_NE(std::optional<int>{3}, 3); }),
         "assertion `left != right` failed\n  left: optional(3)\n right: 3"},
        {"inequality with message", failure_text([&] { RYN_ASSERT_NE(n, -1, "{} == {}", n, -1); }),
         "assertion `left != right` failed: -1 == -1\n  left: -1\n right: -1"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.text, row.expected) << row.what;
}

TEST(Assertions, PassingFormsRaiseNothingAndEvaluateOnce) {
    // Counts the calls of count(), which returns 1, 2, 3 and so on. The operands below rely on
    // that sequence, so their order must not change.
    int evaluations = 0;
    auto count = [&] { return ++evaluations; };
    const auto failure = run_catching([&] {
        RYN_ASSERT(count() == 1, "never built {}", count());
        RYN_ASSERT_EQ(count(), 2, "never built {}", count());
        // The third call returns 3. The operand 4 is what it would return after one surplus
        // evaluation earlier, so a repeated operand or a message built too soon makes this line
        // fail.
        RYN_ASSERT_NE(count(), 4);
        // Equality must also compile and pass for elements that have no operator<<.
        RYN_ASSERT_EQ((std::vector<Point>{Point{1, 2}}), (std::vector<Point>{Point{1, 2}}));
    });
    EXPECT_FALSE(failure);
    // Each operand once; the message arguments of passing assertions never.
    EXPECT_EQ(evaluations, 3);
}

TEST(Assertions, FailAtTheMacrosPosition) {
    // This test catches the Failure itself and does not go through failure_text, because it needs
    // the recorded position and not the text.
    ScopedCaptureTarget quiet(std::make_shared<CaptureBuffer>());
    // Declared outside the try block so that the handler can read it. The line is taken on the
    // same source line as the assertion, which is why formatting is switched off there: splitting
    // the two statements would make the numbers differ.
    std::uint_least32_t line = 0;
    try {
        // clang-format off
        line = std::source_location::current().line(); RYN_ASSERT_NE(1, 1, "same");
        // clang-format on
        FAIL() << "no failure raised";
    } catch (const Failure& failure) {
        // The position must be that of the macro's use; one taken inside a helper function would
        // name another line, and perhaps another file.
        EXPECT_EQ(failure.where.line(), line);
        // source_location reports the name under which the compiler knows the file, so this holds
        // only if the build gives it exactly this relative path. Moving the file means changing
        // the text here.
        EXPECT_EQ(std::string_view(failure.where.file_name()), "tests/unit/failure/assertions_test.cpp");
    }
}

}  // namespace
}  // namespace ryn::runner
