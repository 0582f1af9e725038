#include "runner/capture/thread_end.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ryn::runner {
namespace {

// What the clean-ups of one thread did, in order (appended on that thread,
// read after it was joined).
std::vector<std::string> done_;

void first() noexcept { done_.push_back("first"); }
void second() noexcept { done_.push_back("second"); }
void arms_first_again() noexcept {
    done_.push_back("arms first");
    run_at_thread_end(&first);
}

// A thread_local destructor of the thread's own still sees the value that
// the thread's clean-up lets go later.
struct Counted {
    static inline std::atomic<int> alive{0};
    int value = 7;
    Counted() noexcept { ++alive; }
    ~Counted() {
        --alive;
        done_.push_back("value destroyed");
    }
};
using Value = ThreadEndValue<Counted>;

struct ReadsValueAtThreadEnd {
    ~ReadsValueAtThreadEnd() {
        const Counted* value = Value::get_if();
        done_.push_back(value != nullptr ? "seen " + std::to_string(value->value) : "gone");
    }
};

TEST(ThreadEnd, CleanUpsRunOnceEachInReverseOrderWhenTheThreadEnds) {
    done_.clear();
    std::thread([] {
        run_at_thread_end(&first);
        run_at_thread_end(&second);
        run_at_thread_end(&first);  // once only
        EXPECT_TRUE(done_.empty());
    }).join();
    EXPECT_EQ(done_, (std::vector<std::string>{"second", "first"}));
}

TEST(ThreadEnd, ACleanUpThatArmsAnotherGetsItRunToo) {
    done_.clear();
    std::thread([] { run_at_thread_end(&arms_first_again); }).join();
    EXPECT_EQ(done_, (std::vector<std::string>{"arms first", "first"}));
}

TEST(ThreadEnd, AValuePerThreadIsMadeOnFirstUseAndDestroyedAfterTheThreadLocalDestructors) {
    done_.clear();
    EXPECT_EQ(Value::get_if(), nullptr);
    std::thread([] {
        thread_local ReadsValueAtThreadEnd reader;
        (void)reader;
        EXPECT_EQ(Value::get_if(), nullptr);
        Value::get().value = 42;
        EXPECT_EQ(&Value::get(), Value::get_if());
        EXPECT_EQ(Counted::alive.load(), 1);
    }).join();
    EXPECT_EQ(done_, (std::vector<std::string>{"seen 42", "value destroyed"}));
    EXPECT_EQ(Counted::alive.load(), 0);
    // Each thread has its own: this one never made one.
    EXPECT_EQ(Value::get_if(), nullptr);
}

}  // namespace
}  // namespace ryn::runner
