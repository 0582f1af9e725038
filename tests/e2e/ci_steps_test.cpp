// The CI log's steps and its closing summary (.ci/steps.sh, which .ci/run
// uses), run through bash with stand-in steps: every step runs whatever the
// ones before it gave, the last line names every step with its outcome and
// time, and the status says whether all passed. Seconds are masked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>

#include "process.hpp"

namespace ryn::e2e {
namespace {

std::string mask_seconds(std::string_view text) {
    static const std::regex seconds(R"(\b[0-9]+ s\b)");
    return std::regex_replace(std::string(text), seconds, "<N> s");
}

Result run_steps(const std::string& steps) {
    Run invocation;
    invocation.program = "/bin/bash";
    invocation.args = {"-c", "set -uo pipefail; source .ci/steps.sh\n" + steps + "\nfinish_steps"};
    invocation.cwd = RYN_SOURCE_DIR;
    invocation.timeout_seconds = 60;
    return run(invocation);
}

TEST(CiSteps, EveryStepRunsAndTheLastLineSumsThemUp) {
    struct Row {
        const char* label;
        std::string steps;
        std::string out;
        std::string err;
        int exit_code;
    } rows[] = {
        {"all pass", "step true\nstep echo hello",
         "=== true\n"
         "=== true passed in <N> s\n"
         "=== echo hello\n"
         "hello\n"
         "=== echo hello passed in <N> s\n"
         "=== CI result: ok. 2 steps, 0 failed: true passed in <N> s; echo hello passed in <N> s; total <N> s\n",
         "", 0},
        {"a failing step does not stop the later ones",
         "step true\nstep sh -c 'echo broken >&2; exit 3'\nstep echo after",
         "=== true\n"
         "=== true passed in <N> s\n"
         "=== sh -c echo broken >&2; exit 3\n"
         "=== sh -c echo broken >&2; exit 3 FAILED (status 3) in <N> s\n"
         "=== echo after\n"
         "after\n"
         "=== echo after passed in <N> s\n"
         "=== CI result: FAILED. 3 steps, 1 failed: true passed in <N> s; sh -c echo broken >&2; exit 3 FAILED "
         "(status 3) in <N> s; echo after passed in <N> s; total <N> s\n",
         "broken\n", 1},
        {"the last step fails", "step true\nstep false",
         "=== true\n"
         "=== true passed in <N> s\n"
         "=== false\n"
         "=== false FAILED (status 1) in <N> s\n"
         "=== CI result: FAILED. 2 steps, 1 failed: true passed in <N> s; false FAILED (status 1) in <N> s; "
         "total <N> s\n",
         "", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Result result = run_steps(row.steps);
        EXPECT_EQ(mask_seconds(result.out), row.out);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.exit_code, row.exit_code);
    }
}

// .ci/run itself, in a scratch copy of its directory with stand-ins for the
// install step, apt-get and make (which fails the TSan step): every step runs, the
// summary is the last line, and the status is a failure.
TEST(CiSteps, TheCiScriptRunsEveryStepAndEndsWithTheSummary) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(::testing::TempDir()) / ("ryn_ci_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / ".ci");
    fs::create_directories(root / "bin");
    for (const char* name : {"run", "steps.sh"})
        fs::copy_file(fs::path(RYN_SOURCE_DIR) / ".ci" / name, root / ".ci" / name);
    auto stand_in = [](const fs::path& path, const std::string& body) {
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
    };
    stand_in(root / ".ci" / "install-deps", "echo installing\n");
    stand_in(root / "bin" / "make", "echo \"make $*\"\n[ \"$1\" != test-tsan ]\n");
    stand_in(root / "bin" / "apt-get", "echo \"apt-get $*\"\n");

    e2e::Run invocation;
    invocation.program = (root / ".ci" / "run").string();
    invocation.env = {{"PATH", (root / "bin").string() + ":/usr/bin:/bin"}};
    invocation.timeout_seconds = 60;
    Result result = run(invocation);
    fs::remove_all(root);

    // The steps are the script's `step` lines, read from it so that adding a
    // step does not mean editing this test; the stand-in make fails only the
    // TSan step, and all the others still run after it.
    std::ifstream script(fs::path(RYN_SOURCE_DIR) / ".ci" / "run");
    std::string line;
    std::string expected;
    std::string summary;
    int steps = 0;
    bool tsan_seen = false;
    while (std::getline(script, line)) {
        if (!line.starts_with("step ")) continue;
        const std::string command = line.substr(5);
        const bool fails = command == "make test-tsan";
        tsan_seen = tsan_seen || fails;
        const std::string outcome = command + (fails ? " FAILED (status 1) in <N> s" : " passed in <N> s");
        const std::string output = command == "./.ci/install-deps" ? "installing" : command;
        expected += "=== " + command + "\n" + output + "\n=== " + outcome + "\n";
        summary += outcome + "; ";
        ++steps;
    }
    ASSERT_TRUE(tsan_seen) << "the script has no TSan step to fail";
    ASSERT_GE(steps, 3);
    expected += "=== CI result: FAILED. " + std::to_string(steps) + " steps, 1 failed: " + summary + "total <N> s\n";
    EXPECT_EQ(mask_seconds(result.out), expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);
}

}  // namespace
}  // namespace ryn::e2e
