// Text forms shared by the JSON and JUnit reports: escaping, durations and
// the JUnit class names.
//
// These are free functions without state, safe to call from any thread. Other
// programs parse what they produce, so each one's output is fixed to the byte.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "runner/capture/captured_output.hpp"
#include "runner/execution/test_case.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

// Class name of a unit test whose name has no module path: the top module of
// the library under test.
inline constexpr std::string_view unit_class_word = "ryn_driver";

// Escapes `text` byte by byte for a JSON string without the enclosing quotes:
// quote, backslash, \b \t \n \f \r by name, every other byte below 0x20 and
// 0x7F as \u00xx (lower-case hex); everything else, solidus and every byte of
// a multi-byte character included, is copied. Does not validate UTF-8.
std::string escape_json_text(std::string_view text);

// Appends `text` read as UTF-8 (invalid sequences become U+FFFD, as
// text::lossy_utf8 makes them) and escaped as escape_json_text does, to
// `out`: the JSON report's text members. Plain printable ASCII, which most
// test names are, is copied as it is, without a copy of its own first.
void append_lossy_json_text(std::string& out, std::string_view text);

// `seconds` in the shortest decimal that reads back as the same double, never
// with an exponent, without a fraction when whole ("1", "1.5", "0.002", "0").
// `seconds` must be finite and not negative.
std::string json_seconds(double seconds);

// `duration` as seconds (whole seconds plus nanoseconds / 10^9, in double
// precision) in the json_seconds form. `duration` must not be negative.
std::string json_duration(std::chrono::nanoseconds duration);
// The same, appended to `out`.
void append_json_duration(std::string& out, std::chrono::nanoseconds duration);

// `text` read as UTF-8 (invalid sequences become U+FFFD) and made safe for a
// quoted XML attribute value: "&", "<", quote and line feed become "&#x26;",
// "&#x3C;", "&#x22;" and "&#xA;"; characters XML 1.0 forbids in a document
// (control characters other than tab, line feed and carriage return, U+FFFE,
// U+FFFF) become U+FFFD; everything else is copied.
std::string escape_xml_attribute(std::string_view text);
// The same, appended to `out`; plain printable ASCII without "&", "<" and
// quote is copied as it is.
void append_xml_attribute(std::string& out, std::string_view text);

// Captured output as one or more CDATA sections with no line feed in them:
// the bytes read as UTF-8 (invalid sequences and characters XML 1.0 forbids
// become U+FFFD), then "]]>" -> "]]]]><![CDATA[>", "<?" -> "<]]><![CDATA[?",
// line feed -> "]]>&#xA;<![CDATA[", empty sections removed, and the result
// wrapped in "<![CDATA[" ... "]]>". "hello\n" gives
// "<![CDATA[hello]]>&#xA;<![CDATA[]]>".
std::string to_cdata(std::string_view captured_output);

// The same as to_cdata's result, appended to `out`, read chunk by chunk.
void append_cdata(std::string& out, const CapturedOutput& captured_output);

// escape_json_text of the output read as UTF-8 (invalid sequences become
// U+FFFD), appended to `out`, read chunk by chunk.
void append_json_text(std::string& out, const CapturedOutput& captured_output);

// Hands text on once it has gathered: called with the text so far whenever it
// holds `at` bytes or more, it writes and empties it and returns the write's
// result. The writers below stop at its first error.
struct Spill {
    std::size_t at;
    std::function<IoResult(std::string&)> write;
};

// The same two, with `out` handed to `spill` on the way: a very large output
// never sits in `out` whole (the bytes are those of the forms above).
IoResult append_cdata(std::string& out, const CapturedOutput& captured_output, const Spill& spill);
IoResult append_json_text(std::string& out, const CapturedOutput& captured_output, const Spill& spill);

// The JUnit classname and name attributes of a test, before escaping.
struct JunitName {
    std::string class_name;
    std::string name;
    friend bool operator==(const JunitName&, const JunitName&) = default;
};

// Splits `test_name` by `kind`: a unit test at its last "::" separator (found
// left to right, empty parts count: "a::::b" gives "a::" and "b"), or
// `unit_class_word` and the whole name without one; an integration test is
// "integration" and the whole name; a documentation test is split at its
// first " - " with white space trimmed around both halves ("unknown" and the
// whole name without one); an unclassified test is "unknown" and the whole name.
JunitName split_class_name(std::string_view test_name, TestKind kind);

// The same two parts as views: of `test_name`, or of this program's own
// words ("ryn_driver", "integration", "unknown").
struct JunitNameView {
    std::string_view class_name;
    std::string_view name;
};
JunitNameView split_class_name_view(std::string_view test_name, TestKind kind);

}  // namespace ryn::runner
