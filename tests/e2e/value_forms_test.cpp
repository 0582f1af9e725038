// How failure messages show values, end to end: the value_forms fixture
// shows the same values from a file that includes no stream header and from
// one that includes <ostream>; its output is compared byte for byte (thread
// ids and durations masked). Report locations are looked up in the fixture's
// files by their "// @NAME" markers.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace ryn::e2e {
namespace {

const std::string note = "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n";

// "FILE:LINE:COLUMN" of the check macro on the line of `file` marked "// @MARKER".
std::string marked(const std::string& file, const std::string& marker) {
    std::ifstream in(std::string(RYN_SOURCE_DIR) + "/" + file);
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        const std::size_t at = text.find("// @" + marker);
        if (at == std::string::npos || at + 4 + marker.size() != text.size()) continue;
        const std::size_t macro = text.find("RYN_");
        if (macro != std::string::npos) return file + ":" + std::to_string(number) + ":" + std::to_string(macro + 1);
    }
    ADD_FAILURE() << "no marker @" << marker << " in " << file;
    return {};
}

struct Shown {
    const char* marker;
    std::string without_stream;  // the message in the file without <ostream>
    std::string with_stream;     // and in the file with it
};

std::string truth(const std::string& value) { return "check failed: false: " + value; }

const std::vector<Shown>& shown() {
    static const std::vector<Shown> rows = {
        // Operators written for std::ostream itself count either way.
        {"point", truth("Point(1, 2)"), truth("Point(1, 2)")},
        {"tagged", truth("#7"), truth("#7")},
        // A template over the stream, and a conversion a stream takes,
        // need the stream's definition; without it the type is shown.
        {"wide", truth("<forms::Wide: 1 byte>"), truth("wide")},
        {"flag", truth("<forms::Flag: 1 byte>"), truth("true")},
        {"opaque", truth("<forms::Opaque: 4 bytes>"), truth("<forms::Opaque: 4 bytes>")},
        // Enumerations as a stream shows them: a character underneath is
        // shown as one, a scoped enumeration by its number.
        {"letter", truth("a"), truth("a")},
        {"level", truth("104"), truth("104")},
        {"switch", truth("1"), truth("1")},
        {"strings", truth("[\"x\", \"y z\"]"), truth("[\"x\", \"y z\"]")},
        {"optional", truth("optional(5) nullopt"), truth("optional(5) nullopt")},
        {"pair", truth("(1, \"a\")"), truth("(1, \"a\")")},
        {"map", truth("[(1, Point(3, 4))]"), truth("[(1, Point(3, 4))]")},
        {"numbers", truth("200 x true 2.5 nullptr"), truth("200 x true 2.5 nullptr")},
        {"function", truth("true"), truth("true")},
        {"bytes", truth("hi"), truth("hi")},
        {"wide_char", truth("<wchar_t: 4 bytes>"), truth("<wchar_t: 4 bytes>")},
        {"texts", truth("abc sv"), truth("abc sv")},
        {"compared", "check `Tagged{1}.tag == (Point{2, 3}.x)` failed\n  left: 1\n right: 2",
         "check `Tagged{1}.tag == (Point{2, 3}.x)` failed\n  left: 1\n right: 2"},
    };
    return rows;
}

std::string expected_run(const std::string& name, const std::string& file, bool with_stream) {
    std::string captured;
    for (const Shown& row : shown()) {
        captured += "\nthread '" + name + "' (TID) panicked at " + marked(file, row.marker) + ":\n" +
                    (with_stream ? row.with_stream : row.without_stream) + "\n";
        if (&row == &shown().front()) captured += note;
    }
    return "\nrunning 1 test\ntest " + name + " ... FAILED\n\nfailures:\n\n---- " + name + " stdout ----\n" + captured +
           "\n\nfailures:\n    " + name +
           "\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 1 filtered out; finished in <T>s\n\n";
}

TEST(ValueFormsEndToEnd, ValuesShowTheSameWithAndWithoutTheStreamDefinitionButForStreamTemplates) {
    const struct {
        std::string name;
        std::string file;
        bool with_stream;
    } runs[] = {
        {"without_stream::values", "tests/fixtures/value_forms.cpp", false},
        {"with_stream::values", "tests/fixtures/value_forms_streamed.cc", true},
    };
    for (const auto& one : runs) {
        SCOPED_TRACE(one.name);
        e2e::Run invocation{fixture("value_forms")};
        invocation.args = {"--exact", one.name};
        invocation.timeout_seconds = 60;
        const Result result = run(invocation);
        EXPECT_EQ(mask_thread_ids(mask_durations(result.out)), expected_run(one.name, one.file, one.with_stream));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_EQ(result.signal, 0);
    }
}

}  // namespace
}  // namespace ryn::e2e
