#include "runner/report/machine_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "runner/report/text.hpp"
#include "tests/e2e/support/machine_check.hpp"

namespace ryn::runner {
namespace {

using namespace std::chrono_literals;
using ryn::e2e::machine::junit_schema_errors;
using ryn::e2e::machine::parse_json_lines;

// The append forms skip the copies for plain ASCII; for every text they
// give exactly the bytes of the escaping functions, after what was there.
TEST(MachineText, AppendFormsGiveTheEscapingFunctionsBytes) {
    const std::string inputs[] = {
        "tests::plain_name_0042",
        "",
        "say \"hi\"",
        "C:\\dir",
        "a & b < c > d",
        "tab\there",
        "line\nfeed",
        std::string("nul\0byte", 8),
        "\x7f",
        "caf\xc3\xa9",
        "bad \xff byte",
        "cut \xe2\x82",
        "\xef\xbf\xbe",
        "~ ` ! @ # $ % ^ * ( ) _ + = { } [ ] | ; : ' , . / ?",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        std::string json = "{ ";
        append_lossy_json_text(json, input);
        EXPECT_EQ(json, "{ " + escape_json_text(text::lossy_utf8(input)));
        std::string xml = "name=\"";
        append_xml_attribute(xml, input);
        EXPECT_EQ(xml, "name=\"" + escape_xml_attribute(input));
    }
    for (const std::chrono::nanoseconds duration : {0ns, 1ns, 2'000'000ns, 1'500'000'000ns, 86'400'000'000'123ns}) {
        std::string out = "t=";
        append_json_duration(out, duration);
        EXPECT_EQ(out, "t=" + json_duration(duration));
    }
}

TEST(MachineText, ClassNameViewsAreTheSplitsParts) {
    struct Row {
        std::string_view name;
        TestKind kind;
    };
    const Row rows[] = {
        {"a::b::c", TestKind::Unit},
        {"plain", TestKind::Unit},
        {"a::::b", TestKind::Unit},
        {"x", TestKind::Integration},
        {" src/a.rs - f (line 3) ", TestKind::Doc},
        {"no separator", TestKind::Doc},
        {"u", TestKind::Unclassified},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JunitNameView view = split_class_name_view(row.name, row.kind);
        const JunitName owned = split_class_name(row.name, row.kind);
        EXPECT_EQ(view.class_name, owned.class_name);
        EXPECT_EQ(view.name, owned.name);
    }
}

TEST(MachineText, EscapesJsonTextByteByByte) {
    struct Row {
        std::string input;
        std::string escaped;
    };
    const Row rows[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir", "C:\\\\dir"},
        {"a/b", "a/b"},  // the solidus is left alone
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x00\x01\x07", 3), "\\u0000\\u0001\\u0007"},
        {"\x0b\x0e\x1b\x1f", "\\u000b\\u000e\\u001b\\u001f"},
        {"\x7f", "\\u007f"},
        {" ~", " ~"},  // 0x20 and 0x7E are ordinary
        {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
        {"\xFF", "\xFF"},  // not validated: callers decode first
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.input));
        EXPECT_EQ(escape_json_text(row.input), row.escaped);
    }
}

TEST(MachineText, EveryAsciiByteRoundTripsThroughAJsonParser) {
    // One line holding each byte 0x00..0x7F as a separate member, read back
    // by a real JSON parser: every escape must decode to the byte it stands for.
    std::string line = "{";
    for (int byte = 0; byte < 0x80; ++byte) {
        line += byte == 0 ? " \"" : ", \"";
        line += std::to_string(byte) + "\": \"" + escape_json_text(std::string(1, static_cast<char>(byte))) + "\"";
    }
    line += " }\n";
    auto parsed = parse_json_lines(line);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);
    const auto& members = parsed->front();
    ASSERT_EQ(members.size(), 0x80u);
    for (int byte = 0; byte < 0x80; ++byte) {
        SCOPED_TRACE(byte);
        EXPECT_EQ(members[byte].type, "str");
        EXPECT_EQ(members[byte].value, std::string(1, static_cast<char>(byte)));
    }
}

TEST(MachineText, WritesDurationsAsShortestDecimalsWithoutExponent) {
    struct Row {
        std::chrono::nanoseconds duration;
        std::string text;
    };
    const Row rows[] = {
        {0ns, "0"},
        {1s, "1"},
        {1500ms, "1.5"},
        {2ms, "0.002"},
        {1ns, "0.000000001"},
        {3s + 141592653ns, "3.141592653"},
        {100ns, "0.0000001"},
        // The largest duration: more digits than a double holds, shortest form.
        {std::chrono::nanoseconds::max(), "9223372036.854776"},
        // A nanosecond past a century is below double resolution: whole again.
        {std::chrono::seconds(3153600000) + 1ns, "3153600000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const std::string text = json_duration(row.duration);
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(text.find_first_of("eE+"), std::string::npos);
    }
}

TEST(MachineText, SecondsReadBackAsTheSameDouble) {
    const double values[] = {0.1 + 0.2, 1e-9, 1.7e-9, 12345.678901234, 0.5, 1e15, 123456789.000001};
    const std::string expected[] = {"0.30000000000000004", "0.000000001",     "0.0000000017", "12345.678901234", "0.5",
                                    "1000000000000000",    "123456789.000001"};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(expected[i]);
        const std::string text = json_seconds(values[i]);
        EXPECT_EQ(text, expected[i]);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), values[i]);
    }
}

TEST(MachineText, EscapesXmlAttributes) {
    struct Row {
        std::string input;
        std::string escaped;
    };
    const Row rows[] = {
        {"tests", "tests"},
        {"a&b", "a&#x26;b"},
        {"a<b>c", "a&#x3C;b>c"},
        {"say \"hi\"", "say &#x22;hi&#x22;"},
        {"one\ntwo", "one&#xA;two"},
        {"it's", "it's"},
        {"tab\there\r", "tab\there\r"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"&#x26;", "&#x26;#x26;"},  // already escaped text is escaped again
        // Invalid UTF-8 and characters XML forbids would make the document
        // unreadable; they become U+FFFD.
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\x1b[31m", "\xEF\xBF\xBD[31m"},
        {std::string("\x00", 1), "\xEF\xBF\xBD"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\x7f", "\x7f"},  // allowed by XML 1.0
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.input));
        EXPECT_EQ(escape_xml_attribute(row.input), row.escaped);
    }
}

TEST(MachineText, TurnsCapturedOutputIntoCdataSections) {
    struct Row {
        std::string output;
        std::string cdata;
    };
    const Row rows[] = {
        {"hello", "<![CDATA[hello]]>"},
        {"", "<![CDATA[]]>"},
        {"hello\n", "<![CDATA[hello]]>&#xA;<![CDATA[]]>"},
        {"a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>"},
        {"\n", "<![CDATA[]]>&#xA;<![CDATA[]]>"},
        {"\n\n\n", "<![CDATA[]]>&#xA;&#xA;&#xA;<![CDATA[]]>"},
        {"]]>", "<![CDATA[]]]]><![CDATA[>]]>"},
        {"<?x", "<![CDATA[<]]><![CDATA[?x]]>"},
        {"]]]>>", "<![CDATA[]]]]]><![CDATA[>>]]>"},
        {"a]]>\n<?b", "<![CDATA[a]]]]><![CDATA[>]]>&#xA;<![CDATA[<]]><![CDATA[?b]]>"},
        {"<tag attr=\"&\"/>", "<![CDATA[<tag attr=\"&\"/>]]>"},
        {"bad \xC3 byte", "<![CDATA[bad \xEF\xBF\xBD byte]]>"},
        {"\x1b[1mbold\x1b[0m", "<![CDATA[\xEF\xBF\xBD[1mbold\xEF\xBF\xBD[0m]]>"},
        // A section opener the test printed itself is text like any other,
        // also right before a line feed.
        {"<![CDATA[\nx", "<![CDATA[<![CDATA[]]>&#xA;<![CDATA[x]]>"},
        {"a<![CDATA[\n\nb", "<![CDATA[a<![CDATA[]]>&#xA;&#xA;<![CDATA[b]]>"},
        {"<![CDATA[]]>\n", "<![CDATA[<![CDATA[]]]]><![CDATA[>]]>&#xA;<![CDATA[]]>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.output));
        const std::string cdata = to_cdata(row.output);
        EXPECT_EQ(cdata, row.cdata);
        EXPECT_EQ(cdata.find('\n'), std::string::npos);
    }
}

// The JUnit and JSON writers read captured output chunk by chunk: a sequence
// that must be split ("]]>", "<?"), a run of line feeds, a character and a
// character XML forbids (U+FFFE) across a chunk edge come out as they do
// from the whole text.
TEST(MachineText, ChunkedOutputGivesTheBytesOfTheWholeText) {
    const std::string special = "]]>\n\n<?\xE2\x82\xAC\xEF\xBF\xBE\xFF]]\n<";
    std::size_t across_an_edge = 0;
    for (std::size_t lead = 0; lead < 320; ++lead) {
        const std::string text = std::string(lead, 'a') + special + "z";
        CapturedOutput output;
        for (char c : text) output.append(std::string_view(&c, 1));
        std::size_t at = 0;
        output.for_each_chunk([&](std::string_view chunk) {
            at += chunk.size();
            if (at > lead && at < lead + special.size()) ++across_an_edge;
        });
        SCOPED_TRACE(lead);
        std::string cdata = "<x>";
        append_cdata(cdata, output);
        EXPECT_EQ(cdata, "<x>" + to_cdata(text));
        std::string json = "\"";
        append_json_text(json, output);
        EXPECT_EQ(json, "\"" + escape_json_text(text::lossy_utf8(text)));
    }
    EXPECT_GE(across_an_edge, special.size() - 1) << "no chunk edge fell inside the special bytes";
}

TEST(MachineText, SpilledFormsAddUpToTheWholeAndStopAtAnError) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += (i % 7 == 0 ? "]]>\n<?" : "ab\xE2\x82\xAC\xFF\"");
    CapturedOutput output;
    for (std::size_t at = 0; at < text.size(); at += 333) output.append(std::string_view(text).substr(at, 333));
    std::string whole_cdata;
    append_cdata(whole_cdata, output);
    std::string whole_json;
    append_json_text(whole_json, output);
    for (const bool cdata : {true, false}) {
        SCOPED_TRACE(cdata ? "cdata" : "json");
        std::string spilled;
        std::size_t calls = 0;
        const Spill spill{1000, [&](std::string& part) {
                              EXPECT_GE(part.size(), 1000u);
                              spilled += part;
                              part.clear();
                              ++calls;
                              return IoResult{};
                          }};
        std::string out = "head";
        const IoResult written = cdata ? append_cdata(out, output, spill) : append_json_text(out, output, spill);
        ASSERT_TRUE(written);
        EXPECT_GT(calls, 3u);
        EXPECT_EQ(spilled + out, "head" + (cdata ? whole_cdata : whole_json));

        std::size_t failing_calls = 0;
        const Spill failing{1000, [&](std::string&) {
                                ++failing_calls;
                                return IoResult(std::unexpected(IoError{EPIPE}));
                            }};
        std::string ignored;
        const IoResult failed = cdata ? append_cdata(ignored, output, failing)
                                      : append_json_text(ignored, output, failing);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), IoError{EPIPE});
        EXPECT_EQ(failing_calls, 1u);
    }
}

TEST(MachineText, CdataAndAttributesStayValidJunit) {
    // Whatever a test prints or is called, the document must stay readable.
    const std::string nasty = "]]><?xml \"&<\n\x1b\x01\x7f\xFF\xC3\xA9\r\t]]";
    const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"" +
                                 escape_xml_attribute(nasty) + "\" tests=\"1\" failures=\"0\" errors=\"0\">" +
                                 "<testcase name=\"" + escape_xml_attribute(nasty) + "\"><system-out>" +
                                 to_cdata(nasty) + "</system-out></testcase></testsuite></testsuites>\n";
    EXPECT_EQ(junit_schema_errors(document), std::nullopt) << document;
}

// The readers the report tests rely on must be able to say no; otherwise
// every check made with them would pass whatever the reports wrote.
TEST(MachineText, ReadersRejectWhatConsumersWouldReject) {
    const std::string bad_lines[] = {
        "{ \"a\": 1, }\n",           // trailing comma
        "{ \"a\": \"x\ty\" }\n",     // raw control character in a string
        "{ \"a\": \"\xFF\" }\n",     // not UTF-8
        "{ \"a\": 1 }",              // no final line feed
        "{ \"a\": 1, \"a\": 2 }\n",  // duplicate key
        "[1]\n",                     // not an object
        "{ \"a\": NaN }\n",
    };
    for (const std::string& line : bad_lines) {
        SCOPED_TRACE(testing::PrintToString(line));
        EXPECT_FALSE(parse_json_lines(line));
    }
    const std::string bad_documents[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite tests=\"0\" failures=\"0\" "
        "errors=\"0\"/></testsuites>\n",  // no name
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"\x1b\" tests=\"0\" "
        "failures=\"0\" errors=\"0\"/></testsuites>\n",  // a character XML forbids
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites>\n",
    };
    for (const std::string& document : bad_documents) {
        SCOPED_TRACE(document);
        EXPECT_NE(junit_schema_errors(document), std::nullopt);
    }
}

TEST(MachineText, SplitsJunitClassNames) {
    struct Row {
        std::string name;
        TestKind kind;
        JunitName expected;
    };
    const Row rows[] = {
        {"tests::framing_marks_final_packet", TestKind::Unit, {"tests", "framing_marks_final_packet"}},
        {"a::b::c", TestKind::Unit, {"a::b", "c"}},
        {"a::::b", TestKind::Unit, {"a::", "b"}},
        // Separators are found left to right: ":b" is the last part.
        {"a:::b", TestKind::Unit, {"a", ":b"}},
        {"::x", TestKind::Unit, {"", "x"}},
        {"x::", TestKind::Unit, {"x", ""}},
        {"standalone", TestKind::Unit, {"ryn_driver", "standalone"}},
        {"a:b", TestKind::Unit, {"ryn_driver", "a:b"}},
        {"suite::case", TestKind::Integration, {"integration", "suite::case"}},
        {"src/lib.cpp - frame (line 12)", TestKind::Doc, {"src/lib.cpp", "frame (line 12)"}},
        {"  a  -  b  ", TestKind::Doc, {"a", "b"}},
        {"a - b - c", TestKind::Doc, {"a", "b - c"}},
        {"no separator", TestKind::Doc, {"unknown", "no separator"}},
        {"a::b", TestKind::Unclassified, {"unknown", "a::b"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JunitName got = split_class_name(row.name, row.kind);
        EXPECT_EQ(got.class_name, row.expected.class_name);
        EXPECT_EQ(got.name, row.expected.name);
    }
}

}  // namespace
}  // namespace ryn::runner
