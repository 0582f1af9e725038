/*
 * Failures and the skip reason sit behind one mutex per record, while each thread finds its record
 * through an owning thread-local pointer, so a record lives as long as some thread or caller holds
 * it.
 */
#include "runner/capture/test_record.hpp"

#include <utility>

namespace ryn::runner {

namespace {
thread_local std::shared_ptr<TestRecord> current_record_;
}  // namespace

void TestRecord::note_failure(std::string_view message) {
    std::lock_guard lock(mutex_);
    // Tests the count before the increment: the first failure (0 to 1) stores its text, a second
    // (1 to 2) only counts.
    if (failures_++ == 0) first_failure_.emplace(message);
}

std::size_t TestRecord::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

std::optional<std::string> TestRecord::first_failure() const {
    std::lock_guard lock(mutex_);
    return first_failure_;
}

void TestRecord::note_skip(std::string reason) {
    std::lock_guard lock(mutex_);
    if (!skip_reason_) skip_reason_ = std::move(reason);
}

std::optional<std::string> TestRecord::skip_reason() const {
    std::lock_guard lock(mutex_);
    return skip_reason_;
}

std::shared_ptr<TestRecord> set_current_test_record(std::shared_ptr<TestRecord> record) {
    // The old reference moves out to the caller, with no count change.
    return std::exchange(current_record_, std::move(record));
}

std::shared_ptr<TestRecord> current_test_record() { return current_record_; }

TestRecord* detail::test_record_raw() noexcept { return current_record_.get(); }

}  // namespace ryn::runner
