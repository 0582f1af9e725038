#include "runner/text/io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>

namespace ryn::runner {
namespace {

TEST(IoResult, CopiesAndAssignmentsKeepTheOutcome) {
    const IoResult ok;
    const IoResult failed = std::unexpected(IoError{EPIPE});
    ASSERT_TRUE(ok.has_value());
    ASSERT_FALSE(failed.has_value());

    IoResult copy_of_failed = failed;
    ASSERT_FALSE(copy_of_failed.has_value());
    EXPECT_EQ(copy_of_failed.error(), IoError{EPIPE});
    IoResult copy_of_ok = ok;
    EXPECT_TRUE(copy_of_ok.has_value());

    // Assignment goes both ways between the states, error over success and then success over
    // error, so nothing of the old outcome may remain.
    copy_of_ok = failed;
    ASSERT_FALSE(copy_of_ok.has_value());
    EXPECT_EQ(copy_of_ok.error(), IoError{EPIPE});
    copy_of_failed = ok;
    EXPECT_TRUE(copy_of_failed.has_value());

    // From the plain std::expected of the same kind.
    const std::expected<void, IoError> plain = std::unexpected(IoError{EIO});
    IoResult converted = plain;
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), IoError{EIO});
    EXPECT_EQ(converted, plain);
    // Both sides hold errors, so this passes only if the codes EIO and EPIPE are compared.
    EXPECT_NE(converted, failed);
}


TEST(ReadAll, AppendsEverythingUpToTheEndAndReportsAReadError) {
    // Nothing, sizes around the edges of the growing pieces it reads in, and
    // many reads' worth; after what `out` held already.
    for (const std::size_t size : {0UL, 1UL, 1023UL, 1024UL, 1025UL, 3072UL, 3073UL, 200000UL}) {
        SCOPED_TRACE(size);
        const int fd = ::memfd_create("read-all", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string written(size, '\0');
        for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<char>(i % 251);
        ASSERT_TRUE(write_all(fd, written));
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        std::string out = "kept:";
        EXPECT_TRUE(read_all(fd, out));
        ::close(fd);
        EXPECT_EQ(out, "kept:" + written);
        // A descriptor that is not open: the error, and `out` as it was.
        const IoResult closed = read_all(fd, out);
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().code, EBADF);
        EXPECT_EQ(out, "kept:" + written);
    }
}

TEST(WritesWakeAReader, PipesSocketsAndTerminalsWakeOneFilesAndOtherDevicesDoNot) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const int file = ::memfd_create("writes-wake", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    // Only read from: a character device that is not a terminal.
    const int device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0) << "no pseudo-terminal to test with";
    int closed = ::dup(file);
    ASSERT_GE(closed, 0);
    ::close(closed);
    struct Row {
        const char* what;
        int fd;
        bool wakes;
    } rows[] = {
        {"pipe's write end", pipe_ends[1], true},
        {"socket", sockets[0], true},
        {"terminal", terminal, true},
        {"regular file", file, false},
        {"other device", device, false},
        {"descriptor not open", closed, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(writes_wake_a_reader(row.fd), row.wakes);
    }
    for (int fd : {pipe_ends[0], pipe_ends[1], sockets[0], sockets[1], file, device, terminal}) ::close(fd);
}

}  // namespace
}  // namespace ryn::runner
