// The reader at the other end of a benchmark's pipe: reads standard input in
// large chunks and throws the bytes away, so the writer never waits on a slow
// consumer.
#include <unistd.h>

#include <cerrno>

int main() {
    static char buffer[1 << 20];
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return n == 0 ? 0 : 1;
    }
}
