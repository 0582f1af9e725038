// What reaches a file descriptor while a piece of code runs: the descriptor
// is pointed at a pipe for the duration. For small outputs only (the pipe is
// read after the code has run, so more than its buffer would block).
#pragma once

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace ryn::failure_test {

template <class F>
std::string bytes_written_to(int fd, F&& code) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int saved = dup(fd);
    dup2(pipe_ends[1], fd);
    close(pipe_ends[1]);
    code();
    dup2(saved, fd);
    close(saved);
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
    close(pipe_ends[0]);
    return bytes;
}

// Whether `code` has already put its bytes on `fd` when it returns, without
// any flush: the pipe is read without waiting while `fd` still points at it.
template <class F>
std::string bytes_on_fd_at_once(int fd, F&& code) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    int saved = dup(fd);
    dup2(pipe_ends[1], fd);
    code();
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
    dup2(saved, fd);
    close(saved);
    close(pipe_ends[1]);
    close(pipe_ends[0]);
    return bytes;
}

}  // namespace ryn::failure_test
