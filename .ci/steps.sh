# Timed CI steps and the one-line summary that ends a CI log. Sourced by
# .ci/run (and by its test, tests/e2e/ci_steps_test.cpp):
#
#   step COMMAND [ARGS...]   runs one step, prints "=== COMMAND" before it and
#                            "=== COMMAND passed|FAILED ... in N s" after it
#   finish_steps             prints the summary of every step as the last line
#                            and returns 0 when all passed, 1 otherwise
#
# A failing step does not stop the steps after it: each of them checks
# something of its own (the sanitizer builds, fuzzing and memcheck do not need
# `make test` to pass), and the summary must always be printed, so a reader
# of the log's last line sees every step, passed or failed, with its time.

ci_results=()
ci_failures=0
ci_started=$SECONDS

step() {
  local started=$SECONDS status=0 outcome
  echo "=== $*"
  "$@" || status=$?
  local took=$((SECONDS - started))
  if [ "$status" -eq 0 ]; then
    outcome="passed in ${took} s"
  else
    outcome="FAILED (status ${status}) in ${took} s"
    ci_failures=$((ci_failures + 1))
  fi
  echo "=== $* ${outcome}"
  ci_results+=("$* ${outcome}")
}

finish_steps() {
  local verdict=ok summary="" result
  [ "$ci_failures" -eq 0 ] || verdict=FAILED
  for result in "${ci_results[@]}"; do
    summary+="${summary:+; }${result}"
  done
  echo "=== CI result: ${verdict}. ${#ci_results[@]} steps, ${ci_failures} failed: ${summary}; total $((SECONDS - ci_started)) s"
  [ "$ci_failures" -eq 0 ]
}
