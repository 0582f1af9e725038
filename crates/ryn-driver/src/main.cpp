// The self-test executable: hands the driver library's checks to the runner.
#include "lib.hpp"
#include "runner/cli/command_line.hpp"

int main() {
    ryn::runner::runner_main(ryn::driver::self_tests());
    return 0;
}
