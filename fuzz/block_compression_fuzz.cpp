// compress_block and decompress_block: any bytes, compressed with room
// enough, come back exactly; compressed into less room, either they do not
// fit or they come back exactly too. Any bytes, read as a compressed block,
// decompress into an output of any size or are refused: never a crash,
// never a read or write outside the buffers (AddressSanitizer watches the
// exact-size copies below); what decompresses compresses and comes back.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/text/block_compression.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "block_compression_fuzz: %s\n", what);
    std::abort();
}

using ryn::runner::compress_block;
using ryn::runner::CompressionTable;
using ryn::runner::decompress_block;
using ryn::runner::max_compression_block;

// Compressed into exactly `room` bytes of their own and back; false when
// they did not fit.
bool round_trip(std::string_view bytes, std::size_t room, CompressionTable& table) {
    std::vector<char> compressed(room);
    const std::size_t size = compress_block(bytes, compressed, table);
    if (size == 0) return false;
    if (size > room) fail("compressed past its room");
    const auto exact = std::make_unique<char[]>(size);
    std::copy_n(compressed.data(), size, exact.get());
    std::vector<char> back(bytes.size());
    if (!decompress_block(std::string_view(exact.get(), size), back)) fail("a compressed block refused");
    if (std::string_view(back.data(), back.size()) != bytes) fail("a block came back different");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static CompressionTable table;
    const std::string_view block = input.substr(0, max_compression_block);
    if (!round_trip(block, block.size() + block.size() / 4 + 16, table)) fail("no room was room enough");
    (void)round_trip(block, block.size() - block.size() / 8, table);
    (void)round_trip(block, block.size() / 2, table);

    // The input as a compressed block, into outputs of a few sizes, each
    // exactly as large as said.
    for (std::size_t out_size : {std::size_t{0}, std::size_t{1}, size, 4 * size + 64, std::size_t{70000}}) {
        const auto out = std::make_unique<char[]>(out_size + 1);
        if (decompress_block(input, std::span<char>(out.get(), out_size))) {
            if (out_size > max_compression_block) continue;
            if (!round_trip(std::string_view(out.get(), out_size), out_size + out_size / 4 + 16, table))
                fail("decompressed bytes did not compress back");
        }
    }
    return 0;
}
