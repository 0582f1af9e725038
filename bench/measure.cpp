// Runs one benchmark program and reports its wall time and peak RSS.
//
// Usage: measure RESULT_FD PROGRAM [ARGS...]
// The program inherits this process's standard streams. When it has ended,
// "WALL_NS MAXRSS_KIB PAGE_FAULTS EXIT_STATUS\n" is written to RESULT_FD:
// page faults are the program's minor and major faults together, from the
// same wait4. The exit status is the program's, or 128 + the signal that
// ended it.
//
// The measurement lives in a process of its own because a child's ru_maxrss
// starts from the size of whatever it was forked from: measured from the
// benchmark driver, every program would seem at least as large as the driver.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RESULT_FD PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const int result_fd = std::atoi(argv[1]);
    fcntl(result_fd, F_SETFD, FD_CLOEXEC);

    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        execv(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long long wall_ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    char line[96];
    const long faults = usage.ru_minflt + usage.ru_majflt;
    const int length = std::snprintf(line, sizeof line, "%lld %ld %ld %d\n", wall_ns, usage.ru_maxrss, faults,
                                     exit_status);
    if (write(result_fd, line, static_cast<std::size_t>(length)) != length) return 2;
    return 0;
}
