"""The isolated run (RYN_TEST_ISOLATE=1) against the in-process one, for
bench/run.py: the same programs and arguments as two of its workloads (10,000
trivial tests at the default thread count, and 1,000 tests printing 200 KiB
each), run once more with the setting, measured in the same interleaved
rounds. The isolated run's target is at most 1.15 times the in-process time.

Two functions, so that run.py decides where they go: `add_isolation(plan,
trivial_key)` adds the isolated configurations next to the in-process ones
they are compared with (and makes each follow its in-process run at once);
`isolation_rows(plan, trivial_key, cell, fmt_ratio)` gives the rows of the
comparison, one per workload and output: workload, output, in-process,
isolated, isolated / in-process, target met.
"""

ISOLATION_TARGET = 1.15
ISOLATED_ENV = {"RYN_TEST_ISOLATE": "1"}
TRIVIAL_TESTS = 10000
PRINT_TESTS = 1000
OUTPUTS = ("pipe", "null")


def _in_process_keys(trivial_key, output):
    return [
        (f"{TRIVIAL_TESTS:,} trivial tests", trivial_key("ryn", TRIVIAL_TESTS, "pretty", "default", output),
         f"ryn_trivial_{TRIVIAL_TESTS}", [], TRIVIAL_TESTS),
        (f"{PRINT_TESTS:,} printing tests", ("print", "ryn", output), "ryn_print", [], PRINT_TESTS),
    ]


def add_isolation(plan, trivial_key):
    for output in OUTPUTS:
        for workload, key, program, args, passed in _in_process_keys(trivial_key, output):
            isolated_key = ("isolated", workload, output)
            plan.add(isolated_key, "ryn", program, args, output, passed, env=dict(ISOLATED_ENV))
            if key in plan.configs:
                plan.pair(key, isolated_key)


def isolation_rows(plan, trivial_key, cell, fmt_ratio):
    rows = []
    for output in OUTPUTS:
        for workload, key, _program, _args, _passed in _in_process_keys(trivial_key, output):
            if key not in plan.configs:
                continue
            in_process = plan.get(key)
            isolated = plan.get(("isolated", workload, output))
            ratio = isolated.wall() / in_process.wall()
            rows.append([workload, output, cell(in_process), cell(isolated), fmt_ratio(ratio),
                         "yes" if ratio <= ISOLATION_TARGET else "no"])
    return rows
