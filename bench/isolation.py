"""The isolated run (RYN_TEST_ISOLATE=1) against the in-process one, for
bench/run.py: the same programs and arguments as two of its workloads (10,000
trivial tests at the default thread count, and 1,000 tests printing 200 KiB
each), run once more with the setting, each right after its in-process run in
every round. The isolated run's target is at most 1.15 times the in-process
time, by the median of the per-round ratios.

The crash workload: 10,000 trivial tests of which the one that
BENCH_CRASH_TEST names calls abort() (bench/bench_crash.hpp), in-process and
isolated, and isolated without the crash. Each worker process of the program
adds a byte to the file BENCH_WORKER_STARTS names, counted in one run outside
the measured rounds: a crash must cost at most one more worker start. What one
worker start costs is the isolated run of the 6-test program less its
in-process run.

Functions, so that run.py decides where they go: `add_isolation(plan,
trivial_key, short_repeat)` adds the configurations (each isolated one paired
with its in-process one); `isolation_targets(plan, trivial_key, h)` gives the
targets and `isolation_tables(plan, trivial_key, h)` the tables, with `h` the
helpers of run.py (Ratios, Target, Table, cell, fmt_pair, fmt_time, wall_ratios,
per_round).
"""

import statistics

ISOLATION_TARGET = 1.15
ISOLATED_ENV = {"RYN_TEST_ISOLATE": "1"}
TRIVIAL_TESTS = 10000
PRINT_TESTS = 1000
OUTPUTS = ("pipe", "null")
CRASH_PROGRAM = f"ryn_crash_{TRIVIAL_TESTS}"
CRASH_TEST = "t5000"
CRASH_ENV = {"BENCH_CRASH_TEST": CRASH_TEST}
CRASH_KEYS = {
    "in-process, with the crash": ("crash", "in-process"),
    "isolated, without the crash": ("crash", "isolated, no crash"),
    "isolated, with the crash": ("crash", "isolated"),
}
STARTUP_KEY = ("isolated", "startup")
# The crash report's own cost: the crashing test run alone, in-process,
# against a passing test of the same program run alone.
REPORT_KEYS = (("crash", "report", "crashing test alone"), ("crash", "report", "passing test alone"))
REPORT_REPEAT = 5
# Not a target: the printing workload with --show-output, where every byte a
# test printed crosses the worker's pipe (without it, the output of a passed
# test is shown by no report and is not sent).
SHOW_OUTPUT = f"{PRINT_TESTS:,} printing tests, --show-output"


def _in_process_keys(trivial_key, output):
    return [
        (f"{TRIVIAL_TESTS:,} trivial tests", trivial_key("ryn", TRIVIAL_TESTS, "pretty", "default", output),
         f"ryn_trivial_{TRIVIAL_TESTS}", [], TRIVIAL_TESTS),
        (f"{PRINT_TESTS:,} printing tests", ("print", "ryn", output), "ryn_print", [], PRINT_TESTS),
    ]


def add_isolation(plan, trivial_key, short_repeat):
    for output in OUTPUTS:
        for workload, key, program, args, passed in _in_process_keys(trivial_key, output):
            isolated_key = ("isolated", workload, output)
            plan.add(isolated_key, "ryn", program, args, output, passed, env=dict(ISOLATED_ENV))
            if key in plan.configs:
                plan.pair(key, isolated_key)
        plan.add(("in-process", SHOW_OUTPUT, output), "ryn", "ryn_print", ["--show-output"], output, PRINT_TESTS)
        plan.add(("isolated", SHOW_OUTPUT, output), "ryn", "ryn_print", ["--show-output"], output, PRINT_TESTS,
                 env=dict(ISOLATED_ENV))
        plan.pair(("in-process", SHOW_OUTPUT, output), ("isolated", SHOW_OUTPUT, output))
    # The crash: in-process the run ends there (by the signal, its report
    # completed); isolated it goes on, 9,999 passed and 1 failed.
    in_process = plan.add(CRASH_KEYS["in-process, with the crash"], "ryn", CRASH_PROGRAM, [], "pipe",
                          env=dict(CRASH_ENV), any_status=True, count_workers=True,
                          expect_text=rb"test result: FAILED\. ")
    plan.add(CRASH_KEYS["isolated, without the crash"], "ryn", CRASH_PROGRAM, [], "pipe", TRIVIAL_TESTS,
             env=dict(ISOLATED_ENV), count_workers=True)
    plan.add(CRASH_KEYS["isolated, with the crash"], "ryn", CRASH_PROGRAM, [], "pipe", env=dict(ISOLATED_ENV, **CRASH_ENV),
             any_status=True, count_workers=True,
             expect_text=rf"test result: FAILED\. {TRIVIAL_TESTS - 1} passed; 1 failed; ".encode())
    for name in ("isolated, without the crash", "isolated, with the crash"):
        plan.pair(in_process.key, CRASH_KEYS[name])
    plan.add(REPORT_KEYS[0], "ryn", CRASH_PROGRAM, ["--exact", f"bench::{CRASH_TEST}"], "pipe", env=dict(CRASH_ENV),
             any_status=True, repeat=REPORT_REPEAT)
    plan.add(REPORT_KEYS[1], "ryn", CRASH_PROGRAM, ["--exact", "bench::t0001"], "pipe", 1, env=dict(CRASH_ENV),
             repeat=REPORT_REPEAT)
    plan.pair(REPORT_KEYS[0], REPORT_KEYS[1])
    plan.add(STARTUP_KEY, "ryn", "ryn_trivial_6", [], "pipe", 6, env=dict(ISOLATED_ENV), repeat=short_repeat)
    if ("startup", "ryn") in plan.configs:
        plan.pair(("startup", "ryn"), STARTUP_KEY)


def _worker_start(plan, h):
    """Per round: one worker start's wall time, the isolated run of the 6-test
    program less its in-process run, per run."""
    ours, isolated = plan.get(("startup", "ryn")), plan.get(STARTUP_KEY)
    return h.per_round(lambda i: (isolated.samples[i][0] - ours.samples[i][0]) / ours.repeat, ours, isolated)


def _crash_report(plan, h):
    """Per round: the crash report's wall time, the crashing test run alone
    less a passing one run alone, per run."""
    crashing, passing = plan.get(REPORT_KEYS[0]), plan.get(REPORT_KEYS[1])
    return h.per_round(lambda i: (crashing.samples[i][0] - passing.samples[i][0]) / crashing.repeat, crashing,
                       passing)


def _crash_cost(plan, h):
    """Per round: the isolated run with the crash less the one without."""
    without = plan.get(CRASH_KEYS["isolated, without the crash"])
    crashed = plan.get(CRASH_KEYS["isolated, with the crash"])
    return h.per_round(lambda i: crashed.samples[i][0] - without.samples[i][0], without, crashed)


def isolation_targets(plan, trivial_key, h):
    results = []
    for output in OUTPUTS:
        for workload, key, _program, _args, _passed in _in_process_keys(trivial_key, output):
            in_process = plan.get(key)
            isolated = plan.get(("isolated", workload, output))
            results.append(h.Target(f"isolated run of {workload}, {output}: isolated / in-process",
                                    h.Ratios(h.wall_ratios(isolated, in_process)), ISOLATION_TARGET,
                                    f"{h.fmt_time(isolated.wall())} against {h.fmt_time(in_process.wall())}"))
    without = plan.get(CRASH_KEYS["isolated, without the crash"])
    crashed = plan.get(CRASH_KEYS["isolated, with the crash"])
    cost = statistics.median(_crash_cost(plan, h))
    start = statistics.median(_worker_start(plan, h))
    report = statistics.median(_crash_report(plan, h))
    # Counts, the same in every round: one ratio.
    results.append(h.Target(f"a crash among {TRIVIAL_TESTS:,} tests, isolated: worker starts / (those of the "
                            "run without it + 1)", h.Ratios([crashed.worker_starts / (without.worker_starts + 1)]),
                            1.0, f"{crashed.worker_starts} against {without.worker_starts}; the crash costs "
                            f"{h.fmt_time(cost)}: its report {h.fmt_time(report)}, one worker start "
                            f"{h.fmt_time(start)}"))
    return results


def isolation_tables(plan, trivial_key, h):
    runs = h.Table("The isolated run against the in-process run (median wall / peak RSS)",
                   ["workload", "output", "in-process", "isolated", "isolated / in-process, min / median per round",
                    f"at most {ISOLATION_TARGET:.2f}x"])
    for output in OUTPUTS:
        for workload, key, _program, _args, _passed in _in_process_keys(trivial_key, output):
            in_process = plan.get(key)
            isolated = plan.get(("isolated", workload, output))
            ratios = h.Ratios(h.wall_ratios(isolated, in_process))
            runs.rows.append([workload, output, h.cell(in_process), h.cell(isolated), h.fmt_pair(ratios),
                              "yes" if ratios.median() <= ISOLATION_TARGET else "no"])
    for output in OUTPUTS:
        in_process = plan.get(("in-process", SHOW_OUTPUT, output))
        isolated = plan.get(("isolated", SHOW_OUTPUT, output))
        runs.rows.append([SHOW_OUTPUT, output, h.cell(in_process), h.cell(isolated),
                          h.fmt_pair(h.Ratios(h.wall_ratios(isolated, in_process))), "(no target)"])
    runs.notes.append(
        "With RYN_TEST_ISOLATE=1 the runner process selects the tests and writes every report, and one worker "
        "process (the same program, started again with the same arguments) runs the tests on its threads as "
        "an in-process run does, sending each start and each result back over a pipe (gathered into few writes "
        "the way the report gathers its lines, as no time limit applies here); the worker shares the "
        "runner's standard output and error. Each isolated run is measured right after its in-process run. "
        "A test's result crosses the pipe as one message, its output written after the message's head piece by "
        "piece (not copied into the message; a block kept compressed is decompressed one at a time) and read by "
        "the runner into its buffer of messages, through a pipe of 1 MiB where the system allows it; the runner "
        "keeps it as the worker's capture kept it, compressed where it compresses. What a passed test printed is "
        "shown by no report without --show-output, so the worker does not send it then; the --show-output rows "
        "send every byte.")

    crash = h.Table(f"A crash among {TRIVIAL_TESTS:,} trivial tests (into a pipe; median wall / peak RSS)",
                    ["run", "median wall / peak RSS", "worker starts"])
    for name, key in CRASH_KEYS.items():
        config = plan.get(key)
        crash.rows.append([name, h.cell(config), str(config.worker_starts)])
    cost = h.Ratios(_crash_cost(plan, h))
    start = h.Ratios(_worker_start(plan, h))
    report = h.Ratios(_crash_report(plan, h))
    crash.notes.append(
        f"Test {CRASH_TEST} of the {TRIVIAL_TESTS:,} calls abort(). In-process the run ends there: the report is "
        "completed (the tests in flight fail as cut short) and the process ends by the signal. Isolated, the "
        "crashing test names itself before its worker dies, and the tests that were in flight with it and the "
        "rest of the list run in one new worker: the run goes on to its end with 1 failed. Worker starts are "
        "counted by the program itself (each worker process adds a byte to a file), in one run outside the "
        "measured rounds.")
    crash.notes.append(
        f"The crash costs the isolated run {h.fmt_time(cost.median())} (median of the per-round differences "
        f"with and without it; min {h.fmt_time(cost.min())}). Of that, the crash report itself, whose stack "
        f"trace is symbolized from the debug information while no other test starts, takes "
        f"{h.fmt_time(report.median())} in-process as well (the crashing test run alone less a passing test "
        f"run alone, per run; min {h.fmt_time(report.min())}), and one worker start "
        f"{h.fmt_time(start.median())} (the isolated run of 6 empty tests less its in-process run, per run; "
        f"min {h.fmt_time(start.min())}).")
    return [runs, crash]
