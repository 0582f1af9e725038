// Children of a fork for tests that need a process of their own: a fresh
// output arena, an address-space limit, a fork in the middle of other
// threads' work. A child that does not end in time is killed, so a hang is
// a failure of the test rather than of the whole program.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ryn::capture_test {

// How a child ended: `status` as waitpid gives it, unless the fork failed
// or the child had to be killed.
struct ChildEnd {
    bool forked = false;
    bool hung = false;
    int status = 0;

    // The child's exit code, or -1 when it did not exit by itself.
    int exit_code() const { return forked && !hung && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Waits up to `seconds` for `child`; one still running then is killed.
inline ChildEnd wait_for_child(pid_t child, int seconds) {
    ChildEnd end{.forked = true};
    pid_t done = 0;
    for (int waited = 0; waited < seconds * 100 && (done = waitpid(child, &end.status, WNOHANG)) == 0; ++waited)
        usleep(10'000);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &end.status, 0);
        end.hung = true;
    }
    return end;
}

// Runs `body` in a child of a fork, which exits with what `body` returns.
template <class Body>
ChildEnd run_in_child(Body body, int seconds = 30) {
    const pid_t child = fork();
    if (child < 0) return {};
    if (child == 0) _exit(body());
    return wait_for_child(child, seconds);
}

}  // namespace ryn::capture_test
