/*
 * Checks a report that writes a JUnit document to a file while passing the run's events to a
 * second report, the one shown on standard output. In these tests the shown report also writes
 * JUnit, into an in-memory log, so the finished file can be compared with that log byte for byte.
 * Opening clears an earlier document and starts a partial file beside the target; finishing the
 * run puts it in the target's place. Further cases drop the report before the finish, name targets
 * that cannot be opened, write through a symbolic link, and make the shown report fail.
 */
#include "runner/report/junit_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/support/scratch_files.hpp"
#include "tests/unit/report/report_sinks.hpp"

namespace ryn::runner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::unit_test;

// A fresh directory for one test, removed with everything in it.
struct TempDir : test_files::TempDir {
    TempDir() : test_files::TempDir("junit_file") {}
};
using test_files::read_file;

// Replaces whatever the path held. Binary mode keeps the bytes as given, and the stream closes on
// return, so the text can be read back at once.
void write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The report standard output shows in these tests: a JUnit report too, over
// a recording sink, so the file can be compared with what it wrote.
struct Shown {
    // Shared with the sink inside the report that make() builds, so the bytes stay readable after
    // that report is moved away or destroyed.
    std::shared_ptr<testing::SinkLog> log = std::make_shared<testing::SinkLog>();
    // The 1-based number of the write that fails; left empty, no failure is requested.
    std::optional<std::size_t> fail_at{};
    std::unique_ptr<ReportFormatter> make() const {
        return std::make_unique<JunitReport>(testing::recording_output(log, false, fail_at));
    }
};

// Returns null after recording a test failure, since ASSERT macros cannot be used in a function
// that returns a value. Callers must check the pointer before using it.
std::unique_ptr<JunitFileReport> open_report(const std::string& path, const Shown& shown) {
    auto report = JunitFileReport::open(path, shown.make());
    if (!report) {
        ADD_FAILURE() << "open failed: " << describe(report.error());
        return nullptr;
    }
    return std::move(*report);
}

// A passed and a failed test with output, as the console run hands them over.
void report_two_tests(ReportFormatter& report, ReportState& state) {
    state.total = 2;
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(report.on_run_start(2, std::nullopt));
    const TestDescriptor ok = unit_test("tests::a");
    const TestDescriptor bad = unit_test("tests::b");
    ASSERT_TRUE(report.on_test_start(ok));
    ASSERT_TRUE(report.on_result(ok, TestVerdict::passed(), ExecTime{2ms}, "", state));
    // Counted after on_result, so the report sees the state as it was before this test.
    ++state.passed;
    ASSERT_TRUE(report.on_test_start(bad));
    ASSERT_TRUE(report.on_timeout(bad));
    ASSERT_TRUE(report.on_result(bad, TestVerdict::failed_with("boom"), ExecTime{1500ms}, "printed\n", state));
    ++state.failed;
    state.exec_time = 3ms;
}

TEST(JunitFileReport, DocumentTakesItsPlaceOnlyWhenTheRunFinishes) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir / "test.xml";
    write_file(path, "<stale document of an earlier run/>");

    Shown shown;
    std::unique_ptr<JunitFileReport> report = open_report(path, shown);
    ASSERT_TRUE(report);
    // The earlier document is gone at once; a run that dies now leaves nothing.
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(report->partial_path(), path + ".partial-" + std::to_string(::getpid()));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{fs::path(report->partial_path()).filename()});

    ReportState state;
    report_two_tests(*report, state);
    EXPECT_FALSE(exists(path)) << "a half document took the target's place";
    // Before the finish the partial file holds just the XML declaration, even though two results
    // have already been reported.
    EXPECT_EQ(read_file(report->partial_path()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");

    auto finished = report->on_run_finish(state);
    // The result has two layers: whether the writes succeeded, and inside it whether the run
    // passed.
    ASSERT_TRUE(finished);
    EXPECT_FALSE(*finished) << "a failed test makes the run fail";
    // The very bytes the report on standard output wrote, and nothing else left.
    EXPECT_EQ(read_file(path), shown.log->bytes);
    EXPECT_NE(shown.log->bytes.find("<failure message=\"boom\" type=\"assert\"/>"), std::string::npos);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"test.xml"});

    report.reset();
    EXPECT_EQ(read_file(path), shown.log->bytes) << "the finished document must survive the report";
}

TEST(JunitFileReport, AnAbandonedRunLeavesNoFileBehind) {
    TempDir dir;
    const std::string path = dir / "test.xml";
    write_file(path, "<stale/>");
    Shown shown;
    {
        std::unique_ptr<JunitFileReport> report = open_report(path, shown);
        ASSERT_TRUE(report);
        ReportState state;
        report_two_tests(*report, state);
    }
    // Leaving the scope destroys the report without on_run_finish. The partial file must go with
    // it, and the stale target was already removed on opening.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(JunitFileReport, FilePermissionsAreThoseOfTheLogFile) {
    TempDir dir;
    const std::string path = dir / "test.xml";
    // The mask belongs to the whole process, so it is put back right after opening and before any
    // ASSERT can leave the test. The mode must therefore be settled when the file is created: 0666
    // without the bits of 027 is 0640.
    const mode_t old_mask = ::umask(027);
    Shown shown;
    std::unique_ptr<JunitFileReport> report = open_report(path, shown);
    ::umask(old_mask);
    ASSERT_TRUE(report);
    ReportState state;
    ASSERT_TRUE(report->on_run_start(0, std::nullopt));
    state.exec_time = 1ms;
    ASSERT_TRUE(report->on_run_finish(state));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(JunitFileReport, TargetsThatCannotTakeADocumentFailAtOnce) {
    TempDir dir;
    // Made before the loop, so it is the one entry expected after each failed open.
    ASSERT_EQ(::mkdir((dir / "a_directory").c_str(), 0755), 0);
    struct Row {
        const char* what;
        std::string path;
        int error;
    } rows[] = {
        {"missing directory", dir / "missing/test.xml", ENOENT},
        {"a directory", dir / "a_directory", EISDIR},
        {"empty path", "", ENOENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Shown shown;
        auto report = JunitFileReport::open(row.path, shown.make());
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), IoError{row.error});
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"a_directory"}) << "something was left behind";
        // The shown report has been built by now but must not have written: opening fails before
        // any run event.
        EXPECT_EQ(shown.log->bytes, "");
    }
}

TEST(JunitFileReport, ALinkIsWrittenThroughAndStaysALink) {
    TempDir dir;
    const std::string real = dir / "real.xml";
    const std::string link = dir / "link.xml";
    write_file(real, "<stale/>");
    // The link text is relative and resolves against the link's own directory, so it points at the
    // file written above.
    ASSERT_EQ(::symlink("real.xml", link.c_str()), 0);

    Shown shown;
    std::unique_ptr<JunitFileReport> report = open_report(link, shown);
    ASSERT_TRUE(report);
    // An empty partial path means there is no file beside the target. Renaming one over the link
    // would replace the link itself.
    EXPECT_EQ(report->partial_path(), "");
    ReportState state;
    report_two_tests(*report, state);
    ASSERT_TRUE(report->on_run_finish(state));
    // Destroyed before the checks, so they also cover what the destructor does.
    report.reset();

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), shown.log->bytes);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.xml", "real.xml"}));
}

TEST(JunitFileReport, DocumentIsKeptWhenStandardOutputFailsAtTheEnd) {
    TempDir dir;
    const std::string path = dir / "test.xml";
    Shown shown;
    shown.fail_at = 2;  // the declaration gets through, the rest does not
    std::unique_ptr<JunitFileReport> report = open_report(path, shown);
    ASSERT_TRUE(report);
    ReportState state;
    report_two_tests(*report, state);
    auto finished = report->on_run_finish(state);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), IoError{EPIPE});
    // Read while the report is still alive, which shows that on_run_finish itself put the document
    // in place despite returning an error.
    const std::string document = read_file(path);
    EXPECT_TRUE(document.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites>")) << document;
    EXPECT_TRUE(document.ends_with("</testsuites>\n")) << document;
}

TEST(JunitFileReport, ErrorsOfTheShownReportComeFirstAndTheFileStillGetsItsPart) {
    TempDir dir;
    const std::string path = dir / "test.xml";
    Shown shown;
    // Even the shown report's declaration fails, so the error comes back from on_run_start.
    shown.fail_at = 1;
    std::unique_ptr<JunitFileReport> report = open_report(path, shown);
    ASSERT_TRUE(report);
    auto started = report->on_run_start(0, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), IoError{EPIPE});
    EXPECT_EQ(read_file(report->partial_path()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

TEST(WithJunitFile, WrapsOnlyWhenAFileIsNamed) {
    TempDir dir;
    Shown shown;
    RunOptions options;
    auto plain = with_junit_file(options, shown.make());
    ASSERT_TRUE(plain);
    // The cast tells the two outcomes apart: null means the report came back without the file
    // wrapper.
    EXPECT_EQ(dynamic_cast<JunitFileReport*>(plain->get()), nullptr);

    options.xml_output_file = dir / "test.xml";
    auto wrapped = with_junit_file(options, shown.make());
    ASSERT_TRUE(wrapped);
    EXPECT_NE(dynamic_cast<JunitFileReport*>(wrapped->get()), nullptr);

    options.xml_output_file = dir / "missing/test.xml";
    // The error from opening the file must come through unchanged, with no fallback to the plain
    // report.
    auto failed = with_junit_file(options, shown.make());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), IoError{ENOENT});
}

}  // namespace
}  // namespace ryn::runner
