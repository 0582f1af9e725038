// Descriptors 0, 1 and 2 when the program was started with some of them
// closed (`2>&-`, a service manager that closes them).
//
// A closed standard descriptor is the lowest free number, so the next file
// the process opens would take it: the JUnit file or the log would become
// "standard error", and failure reports would land inside them. Occupying
// each closed one on /dev/null before anything else is opened keeps every
// later file above 2. The placeholder is opened for the direction the
// descriptor is not used in (standard input for writing, standard output
// and standard error for reading), so reading standard input and writing
// the other two still fail with EBADF, exactly as on a closed descriptor.
#pragma once

namespace ryn::runner {

// Occupies each of the descriptors 0, 1 and 2 that is closed. Call first
// thing at start-up, before any file is opened. Idempotent.
void occupy_closed_standard_descriptors() noexcept;

// True when `fd` (0, 1 or 2) was closed at start and holds the placeholder
// occupy_closed_standard_descriptors put there.
bool standard_descriptor_was_closed(int fd) noexcept;

}  // namespace ryn::runner
