// Running a real program for end-to-end tests: arguments, environment and
// standard input in; standard output, standard error and exit status out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ryn::e2e {

struct Run {
    std::string program;
    std::vector<std::string> args{};
    // Overrides on top of the inherited environment: a value sets, nullopt
    // unsets. Every inherited RYN_* setting, TERM and the test-protocol
    // settings (TEST_TOTAL_SHARDS, XML_OUTPUT_FILE and the like) are removed
    // first, so a run sees only what the test asks for.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{};
    std::optional<std::string> stdin_data{};
    // argv[0]; the program path when absent. `no_argv0` runs with an empty argv.
    std::optional<std::string> argv0{};
    bool no_argv0 = false;
    // Where standard output goes instead of a pipe (e.g. "/dev/full").
    std::optional<std::string> stdout_path{};
    std::string cwd{};
    int timeout_seconds = 120;
};

struct Result {
    std::string out;
    std::string err;
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;      // the signal that ended it, else 0
};

Result run(const Run& invocation);

// Path of the self-test executable and of a fixture program.
std::string selftest();
std::string fixture(std::string_view name);

// Replaces every duration ("0.00s", "1.234s") with "<T>s" so reports compare
// byte for byte apart from times.
std::string mask_durations(std::string_view text);
// Replaces "(DIGITS)" after "thread '...' " with "(TID)".
std::string mask_thread_ids(std::string_view text);

}  // namespace ryn::e2e
