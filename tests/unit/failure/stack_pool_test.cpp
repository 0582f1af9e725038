#include "runner/failure/stack_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace ryn::runner {
namespace {

// Whether `address` can be read: a write into a pipe reads it in the
// kernel, which answers EFAULT instead of faulting the process.
bool readable(const char* address) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    const bool read = ::write(ends[1], address, 1) == 1;
    close(ends[0]);
    close(ends[1]);
    return read;
}

TEST(StackPool, EveryStackLiesWholeAboveAnInaccessibleGuardRegion) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    struct Row {
        std::size_t size, guard, alternate;
        std::size_t pages, guard_pages, alternate_pages;
    } rows[] = {
        {3 * page + 1, 5 * page, 0, 4, 5, 0},
        {page, 0, 0, 1, 1, 0},  // never without a guard
        {2 * page, 64 * page - 1, 0, 2, 64, 0},
        // With an alternate signal stack below the guard, itself above a
        // guard page.
        {2 * page, 3 * page, 2 * page - 5, 2, 3, 2},
        {page, 0, page, 1, 1, 1},
    };
    // Mapped one by one as taken, or reserved together in one mapping first.
    for (const bool reserved : {false, true})
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(row.size) + " bytes, guard " + std::to_string(row.guard) + ", alternate " +
                         std::to_string(row.alternate) + (reserved ? ", reserved" : ""));
            StackPool pool(row.size, row.guard, row.alternate);
            if (reserved) {
                ASSERT_TRUE(pool.reserve(3));
            }
            ASSERT_EQ(pool.stack_size(), row.pages * page);
            ASSERT_EQ(pool.guard_size(), row.guard_pages * page);
            ASSERT_EQ(pool.alternate_size(), row.alternate_pages * page);
            std::vector<char*> stacks;
            for (int i = 0; i < 3; ++i) stacks.push_back(static_cast<char*>(pool.take()));
            for (char* stack : stacks) {
                ASSERT_NE(stack, nullptr);
                std::memset(stack, 0x5a, pool.stack_size());  // all of it usable
                for (std::size_t below = page; below <= pool.guard_size(); below += page)
                    EXPECT_FALSE(readable(stack - below)) << below << " bytes below the stack";
                char* alternate = static_cast<char*>(pool.alternate_of(stack));
                if (row.alternate == 0) {
                    EXPECT_EQ(alternate, nullptr);
                    continue;
                }
                ASSERT_EQ(alternate, stack - pool.guard_size() - pool.alternate_size());
                std::memset(alternate, 0x5a, pool.alternate_size());  // all of it usable
                EXPECT_FALSE(readable(alternate - page)) << "the page below the alternate stack";
            }
            // No stack lies within another's guard regions: whatever a frame
            // reaches below its stack, short of the guard's size, faults.
            const std::size_t below_each = pool.guard_size() + (row.alternate != 0 ? pool.alternate_size() + page : 0);
            for (char* a : stacks) {
                for (char* b : stacks) {
                    if (a < b) {
                        EXPECT_GE(static_cast<std::size_t>(b - a), pool.stack_size() + below_each);
                    }
                }
            }
            // Kept and handed out again, still whole; a pool that holds enough
            // already maps nothing more.
            pool.give(stacks[1]);
            EXPECT_TRUE(pool.reserve(1));
            EXPECT_EQ(pool.take(), stacks[1]);
        }
}

}  // namespace
}  // namespace ryn::runner
