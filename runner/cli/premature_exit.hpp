// The premature-exit marker: a file that exists for as long as the runner is
// in charge of the process, so that a process that ends some other way (a
// crash, a test that ends the process) leaves it behind for the build system
// to see.
//
// The path comes from outside, and the runner never harms what it did not
// make: the marker is created only where nothing exists yet (exclusively,
// following no link, never waiting on a FIFO), and removed only when the
// file at the path is still the one this process created. A path where
// something already exists (a file, a link, a device, a FIFO) is left
// untouched, with a warning on standard error, and the run goes on without a
// marker: failing the run would turn a stale marker of an earlier run into a
// failure of every later one.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "runner/text/io.hpp"

namespace ryn::runner {

class PrematureExitMarker {
public:
    // Creates the marker at `path`. Nothing (and the warning
    // "warning: TEST_PREMATURE_EXIT_FILE `PATH` already exists; it is left
    // as it is, and no premature-exit marker is kept\n" on standard error)
    // when something is there already; any other error to create it is
    // returned.
    static std::expected<std::optional<PrematureExitMarker>, IoError> create(const std::string& path);

    // Removes the marker when the path still names the file created here.
    void remove() const noexcept;

private:
    PrematureExitMarker(std::string path, dev_t device, ino_t inode)
        : path_(std::move(path)), device_(device), inode_(inode) {}
    std::string path_;
    dev_t device_;
    ino_t inode_;
};

}  // namespace ryn::runner
