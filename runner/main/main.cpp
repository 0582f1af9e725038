// The entry point of a suite built on ryn::runner_main: every check that
// RYN_TEST registered in the program, in name order, goes to the runner.
// Defines only `main`, so it has no header.
#include "runner/cli/command_line.hpp"
#include "runner/execution/registration.hpp"

int main() {
    ryn::runner::runner_main(ryn::runner::registered_tests());
    return 0;
}
