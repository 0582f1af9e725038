// The floor of a runner without threads: call each "test" (an empty function
// reached through a pointer the compiler cannot see through) and print one
// line per test through buffered stdio.
//
// Usage: floor_plain COUNT
#include <cstdio>
#include <cstdlib>

namespace {

void empty_body() {}

}  // namespace

// Volatile, so every call really is an indirect call to a body.
void (*volatile body)() = empty_body;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COUNT\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[1]);
    for (long i = 0; i < count; ++i) {
        body();
        std::printf("test bench::t%06ld ... ok\n", i);
    }
    return 0;
}
