// What a running test learns besides the way its body ends: the failures
// raised on its thread and on the threads it started (fatal assertions that
// the body may have caught, non-fatal checks that let it go on), and a skip.
//
// The runner gives each test's thread a fresh record before the body and
// takes it back after; every thread the body starts (pthread_create,
// thrd_create and all that is built on them) shares its creator's record
// from its start, whether output is captured or not, so a failure on any of
// them fails the test. Threads without a record (the runner's own, threads
// that outlive their test's record) note nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ryn::runner {

// Shared by a test's thread and the threads it starts; every member may be
// called from any of them.
class TestRecord {
public:
    // The record of a test that runs on the calling thread.
    TestRecord() : owner_(std::this_thread::get_id()) {}

    // True on the thread the test runs on, false on threads it started.
    bool on_test_thread() const { return std::this_thread::get_id() == owner_; }

    // Counts one failure; the first one's message is kept.
    void note_failure(std::string_view message);
    std::size_t failures() const;
    // The message of the first failure noted, if any.
    std::optional<std::string> first_failure() const;

    // The body asked to be skipped, for `reason`; the first reason stays.
    void note_skip(std::string reason);
    std::optional<std::string> skip_reason() const;

private:
    const std::thread::id owner_;
    mutable std::mutex mutex_;
    std::size_t failures_ = 0;                  // guarded by mutex_
    std::optional<std::string> first_failure_;  // guarded by mutex_
    std::optional<std::string> skip_reason_;    // guarded by mutex_
};

// Makes `record` (or none) the calling thread's record; returns the previous.
std::shared_ptr<TestRecord> set_current_test_record(std::shared_ptr<TestRecord> record);
// The calling thread's record, a new reference to it, or null.
std::shared_ptr<TestRecord> current_test_record();

namespace detail {
// The calling thread's record without touching its reference count; valid
// while the thread keeps it.
TestRecord* test_record_raw() noexcept;
}  // namespace detail

// Sets the calling thread's record for one scope and puts the previous one
// back at its end.
class ScopedTestRecord {
public:
    explicit ScopedTestRecord(std::shared_ptr<TestRecord> record)
        : previous_(set_current_test_record(std::move(record))) {}
    ScopedTestRecord(const ScopedTestRecord&) = delete;
    ScopedTestRecord& operator=(const ScopedTestRecord&) = delete;
    ~ScopedTestRecord() { set_current_test_record(std::move(previous_)); }

private:
    std::shared_ptr<TestRecord> previous_;
};

}  // namespace ryn::runner
