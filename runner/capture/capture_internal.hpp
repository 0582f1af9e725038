// internal: not for suites to include.
//
// The inside of capture.cpp: the routing that the print entry points ask for
// every print, and what the failure layer's endings use to stop a thread's
// capture and write last words.
//
// Everything here is safe to call from a signal handler unless its comment
// says otherwise: no allocation, no lock.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

#include "runner/capture/capture.hpp"

namespace ryn::runner::detail {

// The calling thread's capture target without touching its reference count;
// valid while the thread keeps that target.
CaptureBuffer* capture_target_raw() noexcept;

// Where a print to `stream` on the calling thread goes: the thread's capture
// target when it has one and `stream` is stdout or stderr (and the thread's
// test has not pointed that stream at a file of its own), else null, and the
// print goes to the C library. Called by every print entry point.
CaptureBuffer* capture_destination(FILE* stream) noexcept;

// Called after freopen on `stream` succeeded: when it is a standard stream
// and the calling thread captures, the thread's test now writes to the new
// file through it (or captures again, when it is back on the original file).
void note_stream_reopened(FILE* stream) noexcept;

// Stops the calling thread's capture for good, from a signal handler too:
// its later prints reach the process's streams. Returns the target it had,
// which stays alive (the thread's own reference keeps it).
CaptureBuffer* take_capture_target_for_ending() noexcept;

// Takes the locks of stdout and stderr and never gives them back: any other
// thread that prints to them without a capture target waits for good while
// the calling thread writes its last words and aborts. Not signal-safe (it
// may wait for a printing thread to finish its call).
void lock_standard_streams_for_good() noexcept;

// Writes all of `bytes` to `fd`, retrying interrupted writes and dropping
// errors: for last words and reports, which have nowhere to send an error.
void write_ignoring_errors(int fd, std::string_view bytes) noexcept;

}  // namespace ryn::runner::detail
