// `make clean` (and bazel/stop-servers, which it runs first): the build
// directory goes, and a Bazel server that still runs for one of the
// workspaces that work in it, or for the repository's own workspace, is
// stopped first through Bazel's client, with the startup options it was
// started with; without Bazel, make clean only removes the directory. Bazel
// is a stand-in script here that records how it was called and ends the
// "server" (a child of this test) as a shutdown would; HOME is a scratch
// directory, so Bazel's default output root is too.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "process.hpp"
#include "scratch_files.hpp"

namespace ryn::e2e {
namespace {

using test_files::read_file;
using test_files::TempDir;

namespace fs = std::filesystem;

// A child that waits until it is killed: the stand-in of a server process.
class FakeServer {
public:
    FakeServer() : pid_(fork()) {
        if (pid_ == 0) {
            for (;;) pause();
        }
    }
    ~FakeServer() {
        if (pid_ > 0 && !ended()) kill(pid_, SIGKILL);
        reap();
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    pid_t pid() const { return pid_; }
    // True once it has been killed (reaped here).
    bool ended() {
        reap();
        return reaped_;
    }
    // True once it has been killed, waiting up to `seconds` for that: a
    // process that was sent a signal ends only when it next runs, which on
    // a busy machine can be well after the kill that sent it returned.
    bool ends_within(int seconds) {
        for (int waited = 0; waited < seconds * 100 && !ended(); ++waited) usleep(10'000);
        return ended();
    }

private:
    void reap() {
        if (pid_ <= 0 || reaped_) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    }
    pid_t pid_;
    bool reaped_ = false;
};

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// An output base as Bazel leaves it while its server runs.
void lay_out_output_base(const std::string& base, const std::string& workspace, pid_t server) {
    write(base + "/DO_NOT_BUILD_HERE", workspace);
    write(base + "/server/server.pid.txt", std::to_string(server));
}

Result make_clean(const std::string& build, const std::string& path, const std::string& home) {
    return run({.program = "/usr/bin/make",
                .args = {"clean", "BUILD=" + build},
                .env = {{"PATH", path}, {"HOME", home}, {"MAKEFLAGS", std::nullopt}, {"MAKELEVEL", std::nullopt}},
                .cwd = RYN_SOURCE_DIR,
                .timeout_seconds = 120});
}

std::string output_of(const std::string& command) {
    Result result = run({.program = "/bin/sh", .args = {"-c", command}});
    return result.out.substr(0, result.out.find('\n'));
}

TEST(MakeClean, StopsTheBazelServersOfItsWorkspacesBeforeRemovingTheBuild) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string build = dir / "build";
    const std::string checks_root = build + "/bazel/output_user_root";
    const std::string workspace = dir / "outside";
    fs::create_directories(workspace);
    const std::string root = fs::canonical(RYN_SOURCE_DIR).string();
    const std::string default_root = dir / ("home/.cache/bazel/_bazel_" + output_of("id -un"));

    FakeServer checks_server;
    FakeServer default_server;
    ASSERT_GT(checks_server.pid(), 0);
    ASSERT_GT(default_server.pid(), 0);
    lay_out_output_base(checks_root + "/0123abcd", workspace, checks_server.pid());
    // An output base whose server has ended already: left alone.
    lay_out_output_base(checks_root + "/4567ef01", workspace, 999999999);
    lay_out_output_base(default_root + "/" + output_of("printf '%s' '" + root + "' | md5sum | cut -d' ' -f1"), root,
                        default_server.pid());
    // Bazel's client, as far as shutdown goes: says where and how it was
    // called, and ends the server of the output base its options name.
    write(dir / "bin/bazel",
          "#!/bin/sh\n"
          "echo \"$PWD $*\" >> " +
              (dir / "calls") +
              "\n"
              "case \"$1\" in --nohome_rc) base=$(cd \"${2#--output_user_root=}\" && ls | head -1)\n"
              "  kill $(cat \"${2#--output_user_root=}/$base/server/server.pid.txt\") ;;\n"
              "*) kill " +
              std::to_string(default_server.pid()) + " ;; esac\n");
    fs::permissions(dir / "bin/bazel", fs::perms::owner_all);

    Result result = make_clean(build, (dir / "bin") + ":/usr/bin:/bin", dir / "home");
    EXPECT_EQ(result.out, "stopped the Bazel server of " + workspace + "\nstopped the Bazel server of " + root +
                              "\nrm -rf " + build + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(dir / "calls"), workspace + " --nohome_rc --output_user_root=" + checks_root +
                                            " --max_idle_secs=300 shutdown\n" + root + " shutdown\n");
    EXPECT_TRUE(checks_server.ends_within(30));
    EXPECT_TRUE(default_server.ends_within(30));
    EXPECT_FALSE(fs::exists(build));
}

TEST(MakeClean, RemovesTheBuildWithoutBazel) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string build = dir / "build";
    FakeServer server;
    ASSERT_GT(server.pid(), 0);
    lay_out_output_base(build + "/bazel/output_user_root/0123abcd", dir.path(), server.pid());
    // A PATH with what the rule needs and no bazel.
    fs::create_directories(dir / "bin");
    fs::create_symlink("/bin/rm", dir / "bin/rm");
    Result result = make_clean(build, dir / "bin", dir / "home");
    EXPECT_EQ(result.out, "rm -rf " + build + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(fs::exists(build));
    // Nothing could have stopped it.
    EXPECT_FALSE(server.ended());
}

}  // namespace
}  // namespace ryn::e2e
