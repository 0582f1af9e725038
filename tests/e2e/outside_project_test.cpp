// The runner as another project uses it: tests/e2e/outside/ is configured,
// built and run taking this repository in with add_subdirectory, finding the
// package that `cmake --install` of this build made, and finding it in the
// Debian package that CPack makes, unpacked into a scratch root. Each way its
// suites' output, the CTest tests that ryn_discover_tests registered and one
// ctest run are compared. Its plain Makefile builds the suite from the
// pkg-config files of a moved install tree and of the unpacked package. And
// the self-test's own checks, as this build registers them with CTest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "expected_output.hpp"
#include "process.hpp"
#include "scratch_files.hpp"

#if !defined(RYN_BUILD_DIR) || !defined(RYN_CMAKE) || !defined(RYN_CTEST) || !defined(RYN_CXX_COMPILER) || \
    !defined(RYN_SANITIZE) || !defined(RYN_PYTHON3) || !defined(RYN_CPACK) || !defined(RYN_MAKE) || \
    !defined(RYN_PKG_CONFIG) || !defined(RYN_DPKG) || !defined(RYN_DPKG_DEB)
#error \
    "RYN_BUILD_DIR, RYN_CMAKE, RYN_CTEST, RYN_CPACK, RYN_MAKE, RYN_PKG_CONFIG, RYN_DPKG, RYN_DPKG_DEB, \
RYN_CXX_COMPILER, RYN_SANITIZE and RYN_PYTHON3 must be defined"
#endif

namespace ryn::e2e {
namespace {

namespace fs = std::filesystem;

const std::string outside_source = std::string(RYN_SOURCE_DIR) + "/tests/e2e/outside";

// Runs a tool of the build (cmake, ctest, the built suites). The make that
// runs this test must not leak its job server into the builds started here.
Result tool(std::string program, std::vector<std::string> args, std::string cwd = {}, int timeout = 600,
            const Env& env = {}) {
    Run invocation{std::move(program)};
    invocation.args = std::move(args);
    invocation.cwd = std::move(cwd);
    invocation.env = {{"MAKEFLAGS", std::nullopt}, {"MFLAGS", std::nullopt}, {"MAKELEVEL", std::nullopt}};
    invocation.env.insert(invocation.env.end(), env.begin(), env.end());
    invocation.timeout_seconds = timeout;
    return run(invocation);
}

// A sharded job's settings, with a name filter that matches none of the
// checks: a build or a ctest run inside such a job must still register and
// run every check.
const Env sharded_job = {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "2"}, {"TESTBRIDGE_TEST_ONLY", "nothing"}};

std::string describe(const Result& r) { return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err; }

// A fresh directory for one way in, under this build's own tree.
std::string scratch(std::string_view name) {
    const fs::path dir = fs::path(RYN_BUILD_DIR) / "outside_project" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// Every CTest test of the build in `dir`, one line each: name, arguments,
// the source position CTest keeps for it, whether it is disabled, and its
// labels.
std::string ctest_tests(const std::string& dir) {
    const Result listing = tool(RYN_CTEST, {"--show-only=json-v1"}, dir, 60);
    EXPECT_EQ(listing.exit_code, 0) << describe(listing);
    Run reader{RYN_PYTHON3};
    reader.args = {"-c",
                   "import json, sys\n"
                   "d = json.load(sys.stdin); g = d['backtraceGraph']\n"
                   "for t in d['tests']:\n"
                   "    props = {p['name']: p['value'] for p in t.get('properties', [])}\n"
                   "    where = '-'\n"
                   "    if 'backtrace' in t:\n"
                   "        n = g['nodes'][t['backtrace']]\n"
                   "        where = '%s:%d' % (g['files'][n['file']], n['line'])\n"
                   "    state = 'disabled' if props.get('DISABLED') else 'enabled'\n"
                   "    labels = ','.join(props.get('LABELS', [])) or '-'\n"
                   "    print(t['name'], '|', ' '.join(t['command'][1:]), '|', where, '|', state, '|', labels)\n"};
    reader.stdin_data = listing.out;
    reader.timeout_seconds = 60;
    const Result read = run(reader);
    EXPECT_EQ(read.exit_code, 0) << describe(read);
    return read.out;
}

const std::string suite_file = "tests/e2e/outside/suite.cpp";
const std::string listed_file = "tests/e2e/outside/listed.cpp";

std::string suite_run() {
    const MarkedLine assertion = marked_line(suite_file, "lists_differ");
    return "\nrunning 4 tests\n"
           "test outside::adds ... ok\n"
           "test outside::compares_lists ... FAILED\n"
           "test outside::rejects_empty_name - should panic ... ok\n"
           "test outside::waits_for_hardware ... ignored, no board here\n"
           "\nfailures:\n\n"
           "---- outside::compares_lists stdout ----\n"
           // The outside project's own root-relative path.
           "\nthread 'outside::compares_lists' (TID) panicked at suite.cpp:" +
           std::to_string(assertion.number) + ":" + std::to_string(macro_column(assertion.text, "RYN_ASSERT_EQ")) +
           ":\n"
           "assertion `left == right` failed: frame 7\n"
           "  left: [1, 2]\n"
           " right: [1, 3]\n"
           "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n"
           "\n\nfailures:\n"
           "    outside::compares_lists\n"
           "\ntest result: FAILED. 2 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; finished in <T>s\n\n";
}

// Where CTest keeps the test of the check marked @MARKER in the outside
// project's `file`.
std::string ctest_position(const std::string& file, std::string_view marker) {
    return RYN_SOURCE_DIR "/" + file + ":" + std::to_string(marked_line(file, marker).number);
}

const std::string listed_run =
    "\nrunning 1 test\n"
    "test listed::counts ... ok\n"
    "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in <T>s\n\n";

// Configures the outside project in `dir` with `way` (the arguments that
// choose how it finds the runner), builds it and checks all it offers.
void build_and_check(const std::string& dir, std::vector<std::string> way) {
    const std::string build = dir + "/build";
    std::vector<std::string> configure = {"-S", outside_source, "-B", build, "-DCMAKE_CXX_COMPILER=" RYN_CXX_COMPILER};
    configure.insert(configure.end(), way.begin(), way.end());
    const Result configured = tool(RYN_CMAKE, configure);
    ASSERT_EQ(configured.exit_code, 0) << describe(configured);
    // Before the first build, CTest shows a failing stand-in per suite.
    const Result unbuilt = tool(RYN_CTEST, {"-N"}, build, 60);
    EXPECT_NE(unbuilt.out.find("  Test #1: outside_suite_NOT_BUILT\n  Test #2: outside_listed_NOT_BUILT\n"),
              std::string::npos)
        << unbuilt.out;
    const Result unbuilt_run = tool(RYN_CTEST, {"-R", "outside_suite", "--output-on-failure"}, build, 60);
    EXPECT_NE(unbuilt_run.exit_code, 0);
    EXPECT_NE(unbuilt_run.out.find("outside_suite is not built yet; its checks become CTest tests when it is"),
              std::string::npos)
        << unbuilt_run.out;
    // Built as a sharded job would build it: the listing after the build
    // must register every check all the same.
    const Result built = tool(RYN_CMAKE, {"--build", build, "-j", "2"}, {}, 600, sharded_job);
    ASSERT_EQ(built.exit_code, 0) << describe(built);

    // The suites themselves.
    const Result suite = tool(build + "/outside_suite", {"--test-threads", "1"}, build, 60);
    EXPECT_EQ(mask_thread_ids(mask_durations(suite.out)), suite_run());
    EXPECT_EQ(suite.err, "");
    EXPECT_EQ(suite.exit_code, 101);
    const Result listed = tool(build + "/outside_listed", {}, build, 60);
    EXPECT_EQ(mask_durations(listed.out), listed_run);
    EXPECT_EQ(listed.exit_code, 0);
    // An option its main takes, the rest the runner's.
    const Result own_option = tool(build + "/outside_listed", {"--say-hello", "--exact", "listed::counts"}, build, 60);
    EXPECT_EQ(mask_durations(own_option.out), "hello from main\n" + listed_run);
    EXPECT_EQ(own_option.exit_code, 0);
    const Result refused = tool(build + "/outside_listed", {"--say-goodbye"}, build, 60);
    EXPECT_EQ(refused.err, "error: Unrecognized option: 'say-goodbye'\n");
    EXPECT_EQ(refused.exit_code, 101);

    // What ryn_discover_tests registered after the build.
    const Result names = tool(RYN_CTEST, {"-N"}, build, 60);
    EXPECT_EQ(names.out, "Test project " + build +
                             "\n"
                             "  Test #1: outside::adds\n"
                             "  Test #2: outside::compares_lists\n"
                             "  Test #3: outside::rejects_empty_name\n"
                             "  Test #4: outside::waits_for_hardware (Disabled)\n"
                             "  Test #5: listed/listed::counts\n"
                             "\nTotal Tests: 5\n");
    EXPECT_EQ(ctest_tests(build), "outside::adds | --exact outside::adds | " + ctest_position(suite_file, "adds") +
                                      " | enabled | -\n"
                                      "outside::compares_lists | --exact outside::compares_lists | " +
                                      ctest_position(suite_file, "compares_lists") +
                                      " | enabled | -\n"
                                      "outside::rejects_empty_name | --exact outside::rejects_empty_name | " +
                                      ctest_position(suite_file, "rejects_empty_name") +
                                      " | enabled | -\n"
                                      "outside::waits_for_hardware | --exact outside::waits_for_hardware | " +
                                      ctest_position(suite_file, "waits_for_hardware") +
                                      " | disabled | -\n"
                                      "listed/listed::counts | --exact listed::counts --test-threads 1 | " +
                                      ctest_position(listed_file, "counts") + " | enabled | -\n");

    // One check through ctest, then all: the failing one fails, the ignored
    // one is not run.
    const Result one = tool(RYN_CTEST, {"-R", "adds", "--output-on-failure"}, build, 120);
    EXPECT_EQ(one.exit_code, 0) << describe(one);
    EXPECT_NE(one.out.find("100% tests passed, 0 tests failed out of 1\n"), std::string::npos) << one.out;
    const Result all = tool(RYN_CTEST, {"--output-on-failure"}, build, 120, sharded_job);
    EXPECT_NE(all.exit_code, 0) << describe(all);
    EXPECT_NE(all.out.find("75% tests passed, 1 tests failed out of 4\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("The following tests did not run:\n\t  4 - outside::waits_for_hardware (Disabled)\n"),
              std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("The following tests FAILED:\n\t  2 - outside::compares_lists (Failed)\n"), std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("assertion `left == right` failed: frame 7\n"), std::string::npos) << all.out;
}

std::vector<std::string> sanitizer_setting() {
    const std::string sanitize = RYN_SANITIZE;
    if (sanitize.empty()) return {};
    return {"-DRYN_SANITIZE=" + sanitize};
}

TEST(OutsideProject, TakesTheRepositoryInWithAddSubdirectory) {
    const std::string dir = scratch("add_subdirectory");
    std::vector<std::string> way = {"-DRYN_RUNNER_SOURCE=" RYN_SOURCE_DIR};
    for (std::string& setting : sanitizer_setting()) way.push_back(setting);
    build_and_check(dir, way);
}

TEST(OutsideProject, FindsTheInstalledPackage) {
    const std::string dir = scratch("find_package");
    const std::string prefix = dir + "/prefix";
    const Result installed = tool(RYN_CMAKE, {"--install", RYN_BUILD_DIR, "--prefix", prefix}, {}, 120);
    ASSERT_EQ(installed.exit_code, 0) << describe(installed);
    // Headers, libraries and the package, and nothing of the self-test.
    for (const char* file :
         {"include/ryn/test.hpp", "include/runner/execution/registration.hpp", "include/runner/failure/assertions.hpp",
          "lib/libryn_runner_main.a", "lib/cmake/ryn_runner/ryn_runnerConfig.cmake",
          "lib/cmake/ryn_runner/RynDiscoverTests.cmake"}) {
        EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;
    }
    EXPECT_FALSE(fs::exists(prefix + "/bin")) << "the self-test is not installed";
    // Only what the public header needs: no header of the runner's insides.
    for (const char* inside : {"include/runner/failure/failure_internal.hpp",
                               "include/runner/capture/capture_internal.hpp", "include/runner/execution/thread.hpp",
                               "include/runner/cli/option_parser.hpp", "include/runner/cli/command_line.hpp"}) {
        EXPECT_FALSE(fs::exists(prefix + "/" + inside)) << inside;
    }
    build_and_check(dir, {"-DCMAKE_PREFIX_PATH=" + prefix});
}

// The suite built by the outside project's plain Makefile against the
// pkg-config files in `pkgconfig_dir`, into `out`, and run.
void make_and_check(const std::string& pkgconfig_dir, const std::string& out) {
    const Env pkg_config_path = {{"PKG_CONFIG_PATH", pkgconfig_dir}};
    const Result flags = tool(RYN_PKG_CONFIG, {"--cflags", "--libs", "ryn_runner_main"}, {}, 60, pkg_config_path);
    ASSERT_EQ(flags.exit_code, 0) << describe(flags);
    // The layer archives from the top down, then the compiler's libbacktrace
    // and libsupc++ after the shared C++ library.
    EXPECT_NE(flags.out.find(
                  "-lryn_runner_main -lryn_runner_cli -lryn_runner_report -lryn_runner_execution "
                  "-lryn_runner_failure -lryn_runner_capture -lryn_runner_text -lbacktrace -lstdc++ -lsupc++ -pthread"),
              std::string::npos)
        << flags.out;
    EXPECT_NE(flags.out.find("-std=c++23"), std::string::npos) << flags.out;
    const Result made = tool(RYN_MAKE, {"-C", outside_source, "OUT=" + out, "CXX=" RYN_CXX_COMPILER}, {}, 600,
                             pkg_config_path);
    ASSERT_EQ(made.exit_code, 0) << describe(made);
    const Result suite = tool(out + "/outside_suite", {"--test-threads", "1"}, out, 60);
    EXPECT_EQ(mask_thread_ids(mask_durations(suite.out)), suite_run());
    EXPECT_EQ(suite.err, "");
    EXPECT_EQ(suite.exit_code, 101);
}

TEST(OutsideProject, BuildsWithAPlainMakefileFromTheInstalledPkgConfigFiles) {
    const std::string dir = scratch("pkg_config");
    const Result installed = tool(RYN_CMAKE, {"--install", RYN_BUILD_DIR, "--prefix", dir + "/installed"}, {}, 120);
    ASSERT_EQ(installed.exit_code, 0) << describe(installed);
    // Moved after the install: the files name no path of where they were put.
    fs::rename(dir + "/installed", dir + "/moved");
    for (const char* pc : {"ryn_runner.pc", "ryn_runner_main.pc"})
        EXPECT_EQ(test_files::read_file(dir + "/moved/lib/pkgconfig/" + pc).find(dir), std::string::npos) << pc;
    make_and_check(dir + "/moved/lib/pkgconfig", dir);
}

// The package `cpack -G DEB` makes of this build, its fields and files, and
// an outside project built against it after `dpkg -x` into a scratch root.
TEST(OutsideProject, BuildsAgainstTheUnpackedDebianPackage) {
    const std::string dir = scratch("debian_package");
    const Result packed = tool(RYN_CPACK, {"-G", "DEB", "-B", dir + "/package"}, RYN_BUILD_DIR, 300);
    ASSERT_EQ(packed.exit_code, 0) << describe(packed);
    std::vector<std::string> debs;
    for (const auto& entry : fs::directory_iterator(dir + "/package"))
        if (entry.path().extension() == ".deb") debs.push_back(entry.path().string());
    ASSERT_EQ(debs.size(), 1u) << packed.out;
    EXPECT_EQ(fs::path(debs[0]).filename().string().rfind("ryn-runner-dev_0.1.0_", 0), 0u) << debs[0];

    const Result fields = tool(RYN_DPKG_DEB, {"--field", debs[0], "Package", "Section"}, {}, 60);
    EXPECT_EQ(fields.out, "Package: ryn-runner-dev\nSection: libdevel\n") << describe(fields);
    const Result depends = tool(RYN_DPKG_DEB, {"--field", debs[0], "Depends"}, {}, 60);
    EXPECT_EQ(depends.out.rfind("libncurses-dev", 0), 0u) << describe(depends);

    const std::string root = dir + "/root";
    const Result unpacked = tool(RYN_DPKG, {"-x", debs[0], root}, {}, 60);
    ASSERT_EQ(unpacked.exit_code, 0) << describe(unpacked);
    for (const char* file :
         {"usr/include/runner/execution/registration.hpp", "usr/include/runner/failure/assertions.hpp",
          "usr/lib/libryn_runner_main.a", "usr/lib/libryn_runner_text.a", "usr/lib/pkgconfig/ryn_runner.pc",
          "usr/lib/pkgconfig/ryn_runner_main.pc", "usr/lib/cmake/ryn_runner/ryn_runnerConfig.cmake",
          "usr/lib/cmake/ryn_runner/RynDiscoverTests.cmake"}) {
        EXPECT_TRUE(fs::exists(root + "/" + file)) << file;
    }
    EXPECT_FALSE(fs::exists(root + "/usr/bin")) << "the self-test is not packaged";

    make_and_check(root + "/usr/lib/pkgconfig", dir);
    build_and_check(dir, {"-DCMAKE_PREFIX_PATH=" + root + "/usr"});
}

using test_files::read_file;

// The self-test's checks as this build registers them. Running ctest in this
// build's own directory would share its log files with the ctest that runs
// this test, so a scratch directory takes the same registration in.
TEST(SelfTestRegistration, EachCheckIsACTestTestOfItsOwn) {
    const std::string include_file = std::string(RYN_BUILD_DIR) + "/ryn-driver-selftest_ryn_include.cmake";
    EXPECT_NE(read_file(std::string(RYN_BUILD_DIR) + "/CTestTestfile.cmake").find("include(\"" + include_file + "\")"),
              std::string::npos);
    const std::string dir = scratch("selftest_registration");
    std::ofstream(dir + "/CTestTestfile.cmake") << "include(\"" << include_file << "\")\n";

    const Result names = tool(RYN_CTEST, {"-N"}, dir, 60);
    EXPECT_EQ(names.out, "Test project " + dir +
                             "\n"
                             "  Test #1: tests::decodes_every_ryn21_exception_type\n"
                             "  Test #2: tests::detects_reused_host_transfer_storage\n"
                             "  Test #3: tests::framing_marks_final_packet\n"
                             "\nTotal Tests: 3\n");
    // The self-test's positions are fixed ones (#line in lib.cpp).
    const std::string lib = std::string(RYN_SOURCE_DIR) + "/crates/ryn-driver/src/lib.cpp";
    EXPECT_EQ(
        ctest_tests(dir),
        "tests::decodes_every_ryn21_exception_type | --exact tests::decodes_every_ryn21_exception_type | " + lib +
            ":1951 | enabled | selftest\n"
            "tests::detects_reused_host_transfer_storage | --exact tests::detects_reused_host_transfer_storage | " +
            lib +
            ":1933 | enabled | selftest\n"
            "tests::framing_marks_final_packet | --exact tests::framing_marks_final_packet | " +
            lib + ":1915 | enabled | selftest\n");

    // Inside a sharded job, too, the test runs its one check.
    const Result framing = tool(RYN_CTEST, {"-R", "framing", "-V"}, dir, 120, sharded_job);
    EXPECT_EQ(framing.exit_code, 0) << describe(framing);
    EXPECT_NE(framing.out.find("test tests::framing_marks_final_packet ... ok\n"), std::string::npos) << framing.out;
    EXPECT_NE(framing.out.find("test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out;"),
              std::string::npos)
        << framing.out;
    EXPECT_NE(framing.out.find("100% tests passed, 0 tests failed out of 1\n"), std::string::npos) << framing.out;
}

}  // namespace
}  // namespace ryn::e2e
