// The package check that `make run`, `make test` and CI start with
// (.ci/install-deps), run through bash with stand-ins for dpkg-query, id,
// apt-get and sudo on a PATH of their own: what it asks dpkg, when and how it
// installs, and the one line it ends with when it cannot install.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "process.hpp"
#include "scratch_files.hpp"

namespace ryn::e2e {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::TempDir;

// The sets nest: each longer one appends a suffix that starts with a space, so the names stay
// separated. The order matters as well, because the expected dpkg-query log lines are built from
// these strings and compared exactly.
const std::string run_set = "g++ cmake make pkg-config libncurses-dev libgtest-dev";
const std::string test_set = run_set + " ncurses-bin libxml2-utils jq python3";
const std::string all_set = test_set +
                            " valgrind clang-19 libclang-rt-19-dev bazel-bootstrap bazel-rules-java clang-format";

// The stream is a temporary, so the script is written and closed before its mode changes and
// before anything runs it. The mode becomes read, write and execute for the owner alone.
void stand_in(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// A bin directory with the stand-ins. dpkg-query reports the packages in
// $INSTALLED as installed, those in $CONFIG_ONLY as removed with their
// configuration kept, and knows no others; every stand-in logs its arguments.
void make_bin(const TempDir& dir, bool with_sudo) {
    const std::string bin = dir / "bin";
    fs::create_directories(bin);
    // The first two arguments are dropped, so the log holds package names only. Spaces around both
    // the list and the name make the match whole-word. It exits with 1 even when every package is
    // installed, so the script has to judge by the printed lines, and the complaint on stderr must
    // not reach the script's own stderr.
    stand_in(bin + "/dpkg-query",
             "shift 2\n"
             "echo \"dpkg-query $*\" >>\"$LOG\"\n"
             "for p in \"$@\"; do\n"
             "  case \" $INSTALLED \" in *\" $p \"*) printf '%s\\tinstall ok installed\\n' \"$p\"; continue;; esac\n"
             "  case \" $CONFIG_ONLY \" in *\" $p \"*) printf '%s\\tdeinstall ok config-files\\n' \"$p\"; continue;; "
             "esac\n"
             "  echo \"dpkg-query: no packages found matching $p\" >&2\n"
             "done\n"
             "exit 1\n");
    stand_in(bin + "/id", "[ \"$1\" = -u ] && echo \"$FAKE_UID\"\n");
    // DEBIAN_FRONTEND goes into the log to show which call received it. Only calls other than
    // update take APT_STATUS, so a status of 100 lets update succeed and makes install fail.
    stand_in(bin + "/apt-get",
             "echo \"apt-get $* (DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-unset})\" >>\"$LOG\"\n"
             "echo \"apt-get output\"\n"
             "[ \"$1\" = update ] || exit \"${APT_STATUS:-0}\"\n");
    // Only the first argument is logged, then the command really runs. One sudo call therefore
    // leaves two log lines, such as "sudo env" followed by the apt-get line.
    if (with_sudo) stand_in(bin + "/sudo", "echo \"sudo $1\" >>\"$LOG\"\nexec \"$@\"\n");
    // PATH holds nothing but this directory, so the real env has to be linked in for the install
    // step, which sudo starts as "sudo env".
    fs::create_symlink("/usr/bin/env", bin + "/env");
}

struct Case {
    const char* label;
    const char* set;  // the argument; nullptr for none
    std::string installed;
    std::string config_only;
    const char* uid;
    bool with_sudo;
    int apt_status;
    std::string out;
    std::string err;
    int exit_code;
    std::string log;
};

TEST(InstallDeps, AsksDpkgOnceAndInstallsOnlyWhatIsMissing) {
    const std::string installing = "install-deps: installing libgtest-dev jq\n";
    const std::string install_log =
        "apt-get update (DEBIAN_FRONTEND=unset)\n"
        "apt-get install -y --no-install-recommends libgtest-dev jq "
        "(DEBIAN_FRONTEND=noninteractive)\n";
    // Everything of the test set but GoogleTest and jq.
    const std::string most = "g++ cmake make pkg-config libncurses-dev ncurses-bin libxml2-utils python3";
    // Both apt-get calls print "apt-get output", hence the two lines wherever something is
    // installed. The refused set expects status 2 and an empty log, so not even dpkg-query may
    // have run.
    const Case cases[] = {
        {"all there: one query, nothing else", "test", test_set, "", "1000", false, 0, "", "", 0,
         "dpkg-query " + test_set + "\n"},
        {"run checks the build's packages only", "run", run_set, "", "1000", false, 0, "", "", 0,
         "dpkg-query " + run_set + "\n"},
        {"no argument checks everything CI needs", nullptr, all_set, "", "1000", false, 0, "", "", 0,
         "dpkg-query " + all_set + "\n"},
        {"as root: apt-get installs the missing ones", "test", most, "", "0", false, 0,
         installing + "apt-get output\napt-get output\n", "", 0, "dpkg-query " + test_set + "\n" + install_log},
        {"removed with its configuration kept counts as missing", "test", most, "libgtest-dev jq", "0", false, 0,
         installing + "apt-get output\napt-get output\n", "", 0, "dpkg-query " + test_set + "\n" + install_log},
        {"not root, with sudo: through sudo", "test", most, "", "1000", true, 0,
         installing + "apt-get output\napt-get output\n", "", 0,
         "dpkg-query " + test_set +
             "\nsudo apt-get\napt-get update (DEBIAN_FRONTEND=unset)\nsudo env\n"
             "apt-get install -y --no-install-recommends libgtest-dev jq (DEBIAN_FRONTEND=noninteractive)\n"},
        {"not root, no sudo: one line naming the packages and the command", "test", most, "", "1000", false, 0, "",
         "install-deps: missing Debian packages: libgtest-dev jq; install them as root with: "
         "apt-get update && apt-get install libgtest-dev jq\n",
         1, "dpkg-query " + test_set + "\n"},
        {"a failed install fails", "test", most, "", "0", false, 100, installing + "apt-get output\napt-get output\n",
         "", 100, "dpkg-query " + test_set + "\n" + install_log},
        {"an unknown set is refused before anything", "tests", test_set, "", "0", false, 0, "",
         "install-deps: unknown package set 'tests' (run, test or all)\n", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir("ryn_install_deps");
        ASSERT_TRUE(dir.ok());
        make_bin(dir, c.with_sudo);
        e2e::Run invocation{"/bin/bash"};
        invocation.args = {std::string(RYN_SOURCE_DIR) + "/.ci/install-deps"};
        // A null set passes no argument at all, which differs from passing an empty one.
        if (c.set != nullptr) invocation.args.push_back(c.set);
        // The nullopt keeps a DEBIAN_FRONTEND of the caller out of the run; otherwise the update
        // line could not be expected to log "unset".
        invocation.env = {{"PATH", dir / "bin"},
                          {"LOG", dir / "log"},
                          {"INSTALLED", c.installed},
                          {"CONFIG_ONLY", c.config_only},
                          {"FAKE_UID", c.uid},
                          {"APT_STATUS", std::to_string(c.apt_status)},
                          {"DEBIAN_FRONTEND", std::nullopt}};
        invocation.timeout_seconds = 30;
        const Result result = run(invocation);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_code, c.exit_code);
        // The log is compared as a whole, so an extra call, a missing one or a changed order fails
        // the case.
        EXPECT_EQ(read_file(dir / "log"), c.log);
    }
}

}  // namespace
}  // namespace ryn::e2e
