/*
 * Runs a program as a child process and collects what it printed and how it ended. run() prepares
 * the environment and argument arrays, forks, wires the child's standard streams to pipes, writes
 * all standard input before it starts to read, and reaps the child once the reading loop has
 * ended. The mask functions replace the parts of a captured text that differ from run to run, so
 * that it can be compared with fixed text.
 */
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace ryn::e2e {

namespace {

// The settings of the test protocol that distributing build systems hand to
// test programs. This suite itself may run under one of them (sharded, with
// a document path of its own), which must not reach the programs it runs.
constexpr std::string_view protocol_settings[] = {
    "TEST_TOTAL_SHARDS=",    "TEST_SHARD_INDEX=",         "TEST_SHARD_STATUS_FILE=",           "XML_OUTPUT_FILE=",
    "TESTBRIDGE_TEST_ONLY=", "TEST_PREMATURE_EXIT_FILE=", "TESTBRIDGE_TEST_RUNNER_FAIL_FAST=",
};

// The protocol names carry their "=", so only the exact name matches, while the bare "RYN_" prefix
// takes the whole family.
bool inherited_setting_dropped(std::string_view entry) {
    if (entry.starts_with("RYN_") || entry.starts_with("TERM=")) return true;
    for (std::string_view name : protocol_settings)
        if (entry.starts_with(name)) return true;
    return false;
}

std::vector<std::string> build_environment(const Run& invocation) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (inherited_setting_dropped(entry)) continue;
        env.emplace_back(entry);
    }
    // Overrides come after the removal, so a test can set a RYN_ or protocol name again. For a
    // repeated name the last pair wins, because each pair first erases what is there.
    for (const auto& [name, value] : invocation.env) {
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

Result run(const Run& invocation) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    // Close-on-exec leaves the program only the copies made by dup2. If it kept the write end of
    // its own input pipe, it would never see the end of its input.
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings = build_environment(invocation);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings;
    if (!invocation.no_argv0) arg_strings.push_back(invocation.argv0.value_or(invocation.program));
    for (const auto& a : invocation.args) arg_strings.push_back(a);
    std::vector<char*> argv;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        if (invocation.stdout_path) {
            int fd = open(invocation.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            // Set-up failures end the child with 126 and a failed execve with 127; the caller sees
            // them as ordinary exit codes.
            if (fd < 0) _exit(126);
            dup2(fd, 1);
        } else {
            dup2(out_pipe[1], 1);
        }
        dup2(err_pipe[1], 2);
        if (!invocation.cwd.empty() && chdir(invocation.cwd.c_str()) != 0) _exit(126);
        // An ignored signal stays ignored across execve, so the default is restored whatever the
        // test process has set.
        signal(SIGPIPE, SIG_DFL);
        execve(invocation.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // A pipe reports its end only when every write end is closed, the parent's copies included.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    if (invocation.stdin_data) {
        // Small inputs only: the child reads them before producing much output.
        std::string_view data = *invocation.stdin_data;
        while (!data.empty()) {
            ssize_t n = write(in_pipe[1], data.data(), data.size());
            if (n <= 0) break;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    close(in_pipe[1]);

    Result result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // One deadline covers the whole reading loop; new output does not extend it.
    double deadline = now_seconds() + invocation.timeout_seconds;
    char buffer[65536];
    while (open_count > 0) {
        int left_ms = static_cast<int>((deadline - now_seconds()) * 1000);
        if (left_ms <= 0) {
            // A child killed here is still reaped below and is reported with signal SIGKILL and
            // exit_code -1.
            kill(pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, left_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other stream goes on alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string selftest() { return RYN_SELFTEST; }

std::string fixture(std::string_view name) { return std::string(RYN_FIXTURE_DIR) + "/" + std::string(name); }

std::string mask_durations(std::string_view text) {
    // The decimal point is required: "0.00s" becomes "<T>s", while "12s" stays.
    static const std::regex duration(R"(\b[0-9]+\.[0-9]+s\b)");
    return std::regex_replace(std::string(text), duration, "<T>s");
}

std::string mask_thread_ids(std::string_view text) {
    static const std::regex tid(R"((thread '[^']*' )\([0-9]+\))");
    return std::regex_replace(std::string(text), tid, "$1(TID)");
}

}  // namespace ryn::e2e
