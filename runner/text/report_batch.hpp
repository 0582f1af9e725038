// The report's bytes for standard output, gathered while a run writes into a
// pipe or a file, so that a run of many tiny tests makes one write per many
// lines instead of one per piece.
//
// One batch serves the whole process. The thread that starts it (the
// runner's) is the only one that gathers into it and writes it out in the
// ordinary way; every other thread's report bytes, and everything written
// while no batch is on, go out at once as before. Gathered bytes never wait
// long: they are written out when the batch fills, when a piece arrives after
// `report_batch_delay`, when the runner is about to wait that long for a
// result (report_batch_due), and when the batch stops. A process that ends
// some other way (a crash, a failure that cannot unwind, an exit call that
// is not handed over to the runner) writes them out first, from whichever
// thread ends it: flush_report_batch_for_ending.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "runner/text/io.hpp"

namespace ryn::runner {

// How many bytes a batch gathers at most before it writes them out.
inline constexpr std::size_t report_batch_capacity = std::size_t{64} << 10;
// How long a gathered byte may wait for the next ones.
inline constexpr std::chrono::milliseconds report_batch_delay{20};

// Where gathered bytes go, asked at each write-out (the report's standard
// output can move while a test has reopened descriptor 1). Must be safe in a
// signal handler.
using ReportDescriptorFn = int (*)() noexcept;

// Starts gathering on the calling thread. False, and nothing changes, when a
// batch is on already (on any thread): its owner keeps it.
bool start_report_batch(ReportDescriptorFn descriptor) noexcept;

// Writes out what was gathered and stops; the first error of that write (the
// bytes are gone then). Only the thread that started the batch; nothing for
// any other.
IoResult stop_report_batch();

// True on the thread that started the batch that is on now.
bool report_batch_owned_here() noexcept;

// The owner's way to write report bytes: gathered, after writing out first
// what was gathered when `bytes` do not fit or the oldest gathered byte has
// waited `report_batch_delay`; a piece larger than the whole batch goes out
// in one write of its own after it. The first write error is returned (and
// again on every later call: a report that lost bytes is over).
// Only the owner calls it.
IoResult write_to_report_batch(std::string_view bytes);

// Writes out what was gathered, now. Nothing to do off the owner's thread,
// or without a batch.
IoResult flush_report_batch();

// When gathered bytes are due to go out (the oldest one's time plus
// `report_batch_delay`); nothing when none wait, or off the owner's thread.
// The runner waits for results no longer than this before it flushes.
std::optional<std::chrono::steady_clock::time_point> report_batch_due() noexcept;

// The process is ending: what was gathered goes out now, once, from any
// thread and also inside a signal handler, and every later report byte goes
// out at once. A thread that is not the owner waits (a bounded time) for an
// owner that is gathering or writing at this moment; in a child of a fork
// it does nothing, the bytes being the parent's. Errors are let go: there
// is nobody left to tell.
void flush_report_batch_for_ending() noexcept;

}  // namespace ryn::runner
