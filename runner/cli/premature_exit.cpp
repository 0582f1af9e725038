#include "runner/cli/premature_exit.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner/cli/options.hpp"

namespace ryn::runner {

std::expected<std::optional<PrematureExitMarker>, IoError> PrematureExitMarker::create(const std::string& path) {
    // O_EXCL refuses whatever is at the path, a dangling link included;
    // O_NOFOLLOW and O_NONBLOCK only matter should the kernel ever get as far
    // as opening something that was there (a link, a FIFO without a reader).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          0666);
    if (fd < 0) {
        const int error = errno;
        if (error != EEXIST) return std::unexpected(IoError{error});
        std::string warning = "warning: ";
        warning += premature_exit_file_setting;
        warning += " `" + path + "` already exists; it is left as it is, and no premature-exit marker is kept\n";
        (void)write_all(2, warning);
        return std::optional<PrematureExitMarker>{};
    }
    FileHandle file(fd);
    struct stat created {};
    if (::fstat(file.get(), &created) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return std::unexpected(IoError{error});
    }
    return std::optional<PrematureExitMarker>(PrematureExitMarker(path, created.st_dev, created.st_ino));
}

void PrematureExitMarker::remove() const noexcept {
    struct stat now {};
    if (::lstat(path_.c_str(), &now) != 0) return;
    if (!S_ISREG(now.st_mode) || now.st_dev != device_ || now.st_ino != inode_) return;
    ::unlink(path_.c_str());
}

}  // namespace ryn::runner
