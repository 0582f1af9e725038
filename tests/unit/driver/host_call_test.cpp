// host_call_reuses_storage: overlaps within and across the two transfer lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib.hpp"
#include "ryn_package/host_call.hpp"

namespace {

using ryn::driver::host_call_reuses_storage;
using ryn::package::HostCall;
using ryn::package::HostTransfer;
using ryn::package::StorageId;

// Adding this length to a non-zero offset goes past 64 bits: 100 + max64 wraps around to 99. As an
// offset it is the last position a range can start at.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// The three arguments are all plain integers, so a swapped offset and length would still compile.
// The order is offset, length, storage. The auxiliary value is fixed at 0 here, and a later test
// varies it separately.
HostTransfer transfer(std::uint64_t offset, std::uint64_t length, std::uint32_t storage) {
    return {.offset = offset, .aux_value = 0, .length = length, .storage_id = StorageId{storage}};
}

// One pair of transfer lists with the expected answer. Three of the four tests below walk the same
// table, so a row added to it is checked in all three.
struct Case {
    const char* what;
    std::vector<HostTransfer> first;
    std::vector<HostTransfer> second;
    bool reuses;
};

// The lists are copied out of the shared table, so a test may change its call without affecting
// later rows. The remaining fields keep their defaults.
HostCall call_of(const Case& c) {
    HostCall call;
    call.name = "call";
    call.first_transfers = c.first;
    call.second_transfers = c.second;
    return call;
}

// Ranges are half-open and compared only within one storage. transfer(0, 10, 7) covers 0 to 9 and
// transfer(9, 10, 7) starts at 9, so they share one position; transfer(4096, 4, 1) starts where
// transfer(0, 4096, 1) has ended, so those two merely touch.
const std::vector<Case>& cases() {
    // Every expected answer agrees with the test "each start lies below the other's end", with
    // ends capped at 2^64 - 1. An empty range at 100 inside 0 to 4096 passes it (100 < 4096 and 0
    // < 100), while one at 0 does not (0 < 0 is false).
    static const std::vector<Case> table = {
        {"both lists empty", {}, {}, false},
        {"a single transfer", {transfer(0, 4096, 1)}, {}, false},
        {"touching ranges in one list", {transfer(0, 4096, 1), transfer(4096, 4, 1)}, {}, false},
        {"touching ranges across lists", {transfer(0, 4096, 1)}, {transfer(4096, 4, 1)}, false},
        {"touching, later range first", {transfer(4096, 4, 1), transfer(0, 4096, 1)}, {}, false},
        {"same range on different storage", {transfer(0, 4096, 1), transfer(0, 4096, 2)}, {}, false},
        {"same range twice in the first list", {transfer(0, 4096, 1), transfer(0, 4096, 1)}, {}, true},
        {"same range twice in the second list", {}, {transfer(0, 4096, 1), transfer(0, 4096, 1)}, true},
        {"same range once in each list", {transfer(0, 4096, 1)}, {transfer(0, 4096, 1)}, true},
        {"partial overlap at the end", {transfer(0, 10, 7)}, {transfer(9, 10, 7)}, true},
        {"partial overlap at the start", {transfer(9, 10, 7)}, {transfer(0, 10, 7)}, true},
        {"range inside an earlier one", {transfer(0, 100, 3), transfer(10, 5, 3)}, {}, true},
        {"range around an earlier one", {transfer(10, 5, 3), transfer(0, 100, 3)}, {}, true},
        {"overlap with an entry that is not the last",
         {transfer(0, 8, 1), transfer(100, 8, 2), transfer(200, 8, 1)},
         {transfer(4, 8, 1)},
         true},
        {"disjoint ranges on one storage", {transfer(0, 8, 1), transfer(16, 8, 1)}, {transfer(8, 8, 1)}, false},
        {"empty range strictly inside", {transfer(0, 4096, 1)}, {transfer(100, 0, 1)}, true},
        {"empty range first, then a range around it", {transfer(100, 0, 1), transfer(0, 4096, 1)}, {}, true},
        {"empty range at the start", {transfer(0, 4096, 1)}, {transfer(0, 0, 1)}, false},
        {"empty range at the end", {transfer(0, 4096, 1)}, {transfer(4096, 0, 1)}, false},
        {"two empty ranges at one offset", {transfer(5, 0, 1), transfer(5, 0, 1)}, {}, false},
        {"empty range inside, other storage", {transfer(0, 4096, 1)}, {transfer(100, 0, 2)}, false},
        // offset + length overflows: the range runs from 100 to 2^64 - 1.
        {"overflowing range, later range at its offset", {transfer(100, max64, 1)}, {transfer(100, 1, 1)}, true},
        {"overflowing range, later range far above", {transfer(100, max64, 1)}, {transfer(max64 - 1, 1, 1)}, true},
        {"overflowing range, later overflowing range", {transfer(100, max64, 1)}, {transfer(1u << 20, max64, 1)}, true},
        {"overflowing range, later range at 2^64 - 1", {transfer(100, max64, 1)}, {transfer(max64, 1, 1)}, false},
        {"overflowing range, later range below it", {transfer(100, max64, 1)}, {transfer(50, 50, 1)}, false},
        {"overflowing range, later range reaching in", {transfer(100, max64, 1)}, {transfer(50, 51, 1)}, true},
        {"sum of exactly 2^64 is clamped", {transfer(1, max64, 1)}, {transfer(max64 - 1, 1, 1)}, true},
        {"range ending at 2^64 - 1 without overflow", {transfer(0, max64, 1)}, {transfer(max64, 1, 1)}, false},
        {"largest storage ids", {transfer(0, 8, 0xFFFFFFFF), transfer(0, 8, 0xFFFFFFFE)}, {}, false},
    };
    return table;
}

TEST(HostCallReusesStorage, FindsOverlapsWithinAndAcrossTheLists) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const HostCall call = call_of(c);
        // The pointer is to a const call, so this line also stops compiling if the function begins
        // to ask for a mutable one.
        EXPECT_EQ(host_call_reuses_storage(&call), c.reuses);
    }
}

// Crosses every row with every variation, so both a true and a false answer are shown to hold when
// the unrelated fields change.
TEST(HostCallReusesStorage, FieldsOutsideTheTransferRangesNeverChangeTheAnswer) {
    struct Variation {
        const char* what;
        // A plain function pointer is enough because none of the lambdas captures anything; max64
        // is a constant and needs no capture.
        void (*apply)(HostCall&);
    };
    const Variation variations[] = {
        {"empty name", [](HostCall& call) { call.name.clear(); }},
        {"long name", [](HostCall& call) { call.name = std::string(10000, 'x'); }},
        {"aux values",
         [](HostCall& call) {
             for (auto& t : call.first_transfers) t.aux_value = max64;
             for (auto& t : call.second_transfers) t.aux_value = 4096;
         }},
        {"first list",
         [](HostCall& call) {
             call.first_list = {1, 2, 3, 0xFFFFFFFF};
         }},
        {"second list",
         [](HostCall& call) {
             call.second_list = {0, 0, 4096};
         }},
        {"value64", [](HostCall& call) { call.value64 = max64; }},
        {"value32", [](HostCall& call) { call.value32 = 0xFFFFFFFF; }},
    };
    for (const Case& c : cases()) {
        for (const Variation& v : variations) {
            SCOPED_TRACE(std::string(c.what) + " / " + v.what);
            // A fresh call for each variation keeps the changes from adding up, so a failure
            // points at one field.
            HostCall call = call_of(c);
            v.apply(call);
            EXPECT_EQ(host_call_reuses_storage(&call), c.reuses);
        }
    }
}

TEST(HostCallReusesStorage, LeavesTheCallUnchanged) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        HostCall call = call_of(c);
        // Non-default values here make a function that clears or resets these fields show up in
        // the comparison.
        call.first_list = {1, 2};
        call.value64 = 9;
        const HostCall before = call;
        (void)host_call_reuses_storage(&call);
        EXPECT_EQ(call, before);
    }
}

// The call that the self-test builds, in both of its states.
TEST(HostCallReusesStorage, SelfCheckCallBothWays) {
    // The first two transfers cover 0 to 4095 on storages 1 and 2, and the third starts at 4096 on
    // storage 1, so nothing overlaps yet.
    HostCall call{
        .name = "graph",
        .first_transfers = {transfer(0, 4096, 1), transfer(0, 4096, 2)},
        .second_transfers = {transfer(4096, 4, 1)},
        .first_list = {},
        .second_list = {},
        .value64 = 0,
        .value32 = 1,
    };
    EXPECT_FALSE(host_call_reuses_storage(&call));
    // Only the storage changes. The second transfer now covers the same positions as the first on
    // storage 1, which turns the answer to true.
    call.first_transfers[1].storage_id = StorageId{1};
    EXPECT_TRUE(host_call_reuses_storage(&call));
}

}  // namespace
