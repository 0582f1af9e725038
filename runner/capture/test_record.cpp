#include "runner/capture/test_record.hpp"

#include "runner/capture/thread_end.hpp"

#include <utility>

namespace ryn::runner {

namespace {
// The calling thread's record, let go when the thread ends.
using CurrentRecord = ThreadEndValue<std::shared_ptr<TestRecord>>;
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
    std::shared_ptr<TestRecord>* current = record ? &CurrentRecord::get() : CurrentRecord::get_if();
    if (current == nullptr) return nullptr;
    return std::exchange(*current, std::move(record));
}

std::shared_ptr<TestRecord> current_test_record() {
    const std::shared_ptr<TestRecord>* current = CurrentRecord::get_if();
    return current != nullptr ? *current : nullptr;
}

TestRecord* detail::test_record_raw() noexcept {
    const std::shared_ptr<TestRecord>* current = CurrentRecord::get_if();
    return current != nullptr ? current->get() : nullptr;
}

}  // namespace ryn::runner
