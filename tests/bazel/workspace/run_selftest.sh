#!/bin/sh
# Runs the self-test program named by the first argument (a path inside the
# test's runfiles) with the rest of the arguments. Everything Bazel's test
# protocol says reaches it through the environment.
program="$1"
shift
exec "./$program" "$@"
