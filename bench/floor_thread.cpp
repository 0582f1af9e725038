// The floor of a thread-per-test runner: for each "test", create one thread
// with a 2 MiB stack (attributes prepared once), run an empty body on it,
// join it, and write the three small pieces a report line is made of
// ("test NAME ... ", "ok", "\n") to standard output, one write(2) each.
// Nothing else: no capture, no channel, no report state. With K > 1, K
// threads are kept in flight and each is joined in start order.
//
// With "own", threads are handled as our runner handles test threads: each
// runs on a stack this program mapped itself (one per thread in flight, with
// a guard page, reused after the join) instead of one the C library maps
// and, at the thread's end, releases with madvise; and with one thread in
// flight, each starts on its creator's CPU (which the creator leaves idle
// while it joins) and takes the creator's CPU affinity back first thing.
//
// Usage: floor_thread COUNT [IN_FLIGHT [own]]
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

extern "C" void* empty_body(void*) { return nullptr; }

cpu_set_t creator_cpus;

extern "C" void* empty_body_on_creator_cpu(void*) {
    sched_setaffinity(0, sizeof creator_cpus, &creator_cpus);
    return nullptr;
}

void write_piece(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(1, data, size);
        if (n <= 0) std::exit(1);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void report(long index) {
    char label[64];
    int length = std::snprintf(label, sizeof label, "test bench::t%06ld ... ", index);
    write_piece(label, static_cast<std::size_t>(length));
    write_piece("ok", 2);
    write_piece("\n", 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COUNT [IN_FLIGHT]\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[1]);
    const long in_flight = argc > 2 ? std::max(1L, std::atol(argv[2])) : 1;
    const bool own_stacks = argc > 3 && std::strcmp(argv[3], "own") == 0;
    constexpr std::size_t stack_size = 2 * 1024 * 1024;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);

    // Slot i of the ring runs its threads on stacks[i] when own_stacks.
    std::vector<char*> stacks;
    for (long i = 0; own_stacks && i < in_flight; ++i) {
        void* mapping = mmap(nullptr, page + stack_size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED || mprotect(mapping, page, PROT_NONE) != 0) std::exit(1);
        stacks.push_back(static_cast<char*>(mapping) + page);
    }

    const bool hand_over_cpu = own_stacks && in_flight == 1;
    if (hand_over_cpu && sched_getaffinity(0, sizeof creator_cpus, &creator_cpus) != 0) std::exit(1);

    std::vector<pthread_t> ring(static_cast<std::size_t>(in_flight));
    long started = 0, joined = 0;
    auto start_one = [&] {
        const auto slot = static_cast<std::size_t>(started % in_flight);
        int error;
        if (own_stacks) {
            pthread_attr_t own;
            pthread_attr_init(&own);
            pthread_attr_setstack(&own, stacks[slot], stack_size);
            if (hand_over_cpu) {
                cpu_set_t only;
                CPU_ZERO(&only);
                CPU_SET(sched_getcpu(), &only);
                pthread_attr_setaffinity_np(&own, sizeof only, &only);
            }
            error = pthread_create(&ring[slot], &own, hand_over_cpu ? empty_body_on_creator_cpu : empty_body, nullptr);
            pthread_attr_destroy(&own);
        } else {
            error = pthread_create(&ring[slot], &attributes, empty_body, nullptr);
        }
        if (error != 0) std::exit(1);
        ++started;
    };
    while (started < count && started < in_flight) start_one();
    while (joined < count) {
        pthread_join(ring[static_cast<std::size_t>(joined % in_flight)], nullptr);
        report(joined);
        ++joined;
        if (started < count) start_one();
    }
    pthread_attr_destroy(&attributes);
    return 0;
}
