// host_call_reuses_storage against a brute-force model.
//
// The model compares every pair of transfers and computes the clamped ends in
// 128-bit arithmetic, where offset + length cannot wrap, so a mistake in the
// check's overflow handling or in the order of its comparisons shows up as a
// different answer. Offsets and lengths are drawn mostly from the edges of
// the 64-bit range, where such mistakes live.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <vector>

#include "lib.hpp"

namespace {

using ryn::package::HostCall;
using ryn::package::HostTransfer;
using ryn::package::StorageId;

constexpr unsigned __int128 last_address = std::numeric_limits<std::uint64_t>::max();

std::uint64_t edgy_value(FuzzedDataProvider& data) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    switch (data.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return data.ConsumeIntegralInRange<std::uint64_t>(0, 16);
    case 1: return max - data.ConsumeIntegralInRange<std::uint64_t>(0, 16);
    case 2: return (std::uint64_t{1} << 63) + data.ConsumeIntegralInRange<std::uint64_t>(0, 16) - 8;
    case 3: return 4096 * data.ConsumeIntegralInRange<std::uint64_t>(0, 4);
    default: return data.ConsumeIntegral<std::uint64_t>();
    }
}

HostTransfer transfer(FuzzedDataProvider& data) {
    HostTransfer t;
    t.offset = edgy_value(data);
    t.length = edgy_value(data);
    t.aux_value = data.ConsumeIntegral<std::uint64_t>();
    // Few areas, so that transfers often share one.
    t.storage_id = StorageId{data.ConsumeIntegralInRange<std::uint32_t>(0, 3)};
    if (data.ConsumeBool()) t.storage_id = StorageId{std::numeric_limits<std::uint32_t>::max()};
    return t;
}

struct ModelRange {
    std::uint32_t storage;
    unsigned __int128 start;
    unsigned __int128 end;
};

ModelRange model_range(const HostTransfer& t) {
    unsigned __int128 end = static_cast<unsigned __int128>(t.offset) + t.length;
    if (end > last_address) end = last_address;
    return {t.storage_id.value, t.offset, end};
}

// True when any two transfers, in either list, share storage.
bool model_reuses_storage(const HostCall& call) {
    std::vector<ModelRange> all;
    for (const HostTransfer& t : call.first_transfers) all.push_back(model_range(t));
    for (const HostTransfer& t : call.second_transfers) all.push_back(model_range(t));
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            const ModelRange& a = all[i];
            const ModelRange& b = all[j];
            if (a.storage == b.storage && a.start < b.end && b.start < a.end) return true;
        }
    }
    return false;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "host_call_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    HostCall call;
    call.name = data.ConsumeRandomLengthString(16);
    const std::size_t first = data.ConsumeIntegralInRange<std::size_t>(0, 12);
    const std::size_t second = data.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t i = 0; i < first && data.remaining_bytes() > 0; ++i)
        call.first_transfers.push_back(transfer(data));
    for (std::size_t i = 0; i < second && data.remaining_bytes() > 0; ++i)
        call.second_transfers.push_back(transfer(data));
    for (std::size_t i = data.ConsumeIntegralInRange<std::size_t>(0, 3); i > 0; --i)
        call.first_list.push_back(data.ConsumeIntegral<std::uint32_t>());
    call.value64 = data.ConsumeIntegral<std::uint64_t>();
    call.value32 = data.ConsumeIntegral<std::uint32_t>();

    const HostCall before = call;
    const bool answer = ryn::driver::host_call_reuses_storage(&call);
    if (answer != model_reuses_storage(call)) fail("answer differs from the pairwise model");
    if (!(call == before)) fail("the check changed the call");

    // Fields the check must not read: changing them keeps the answer.
    HostCall other = call;
    other.name += "x";
    other.first_list.push_back(7);
    other.second_list.push_back(9);
    other.value64 = ~other.value64;
    other.value32 = ~other.value32;
    for (HostTransfer& t : other.first_transfers) t.aux_value = ~t.aux_value;
    if (ryn::driver::host_call_reuses_storage(&other) != answer) fail("a field the check must not read changed it");
    return 0;
}
