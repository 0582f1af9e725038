// The record of one host call: a request from a RYN21 program to the host.
//
// A host call carries two lists of storage transfers; each transfer claims a
// range of one storage area. The package only describes the call: it owns its
// contents (texts and lists are values, released with the record) and does no
// checking of its own. The driver library reads these records and never
// changes them (see host_call_reuses_storage in the driver's lib.hpp).
//
// All types here are plain values: copy, move and compare them freely. Like
// any standard container they may be read from many threads at once but not
// written while read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ryn::package {

// Names one storage area. Areas are only ever told apart, never ordered or
// computed with, so the identifier offers equality and nothing else.
struct StorageId {
    std::uint32_t value = 0;

    friend bool operator==(StorageId, StorageId) = default;
};

// One transfer: the half-open range [offset, offset + length) of the storage
// area `storage_id`. When offset + length does not fit in 64 bits the range
// runs to 2^64 - 1, which stays outside it.
struct HostTransfer {
    std::uint64_t offset = 0;
    // Carried for whoever serves the transfer; storage checks do not read it.
    std::uint64_t aux_value = 0;
    // In the same unit as `offset`.
    std::uint64_t length = 0;
    StorageId storage_id{};

    friend bool operator==(const HostTransfer&, const HostTransfer&) = default;
};

// One host call. The fields after the two transfer lists travel with the call
// to the host; the storage check does not read them.
struct HostCall {
    std::string name;  // UTF-8
    std::vector<HostTransfer> first_transfers;
    std::vector<HostTransfer> second_transfers;
    std::vector<std::uint32_t> first_list;
    std::vector<std::uint32_t> second_list;
    std::uint64_t value64 = 0;
    std::uint32_t value32 = 0;

    friend bool operator==(const HostCall&, const HostCall&) = default;
};

}  // namespace ryn::package
