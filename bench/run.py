#!/usr/bin/env python3
"""Benchmarks our runner against peer C++ test runners (`make bench`).

Builds the runner libraries and the generated workloads (bench/generate.py),
runs every workload several times per system, interleaved so that drift of a
noisy machine hits all systems alike, and prints per workload the median
wall time and peak RSS of each system with the ratio of ours to each peer
and to the two floors. Writes the same as Markdown to bench/RESULTS.md, with
the targets and the crossover, and plots per-test cost against list size to
bench/per_test_cost.png.

Every run goes to a pipe read by a process that discards (bench/drain.cpp)
or to /dev/null. Wall time is measured around spawn and wait4 of the program
alone; peak RSS is the program's ru_maxrss from wait4. A run that exits
non-zero or does not report the expected number of passed tests stops the
benchmark: a broken workload must not produce a number.
"""

import argparse
import datetime
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import generate  # noqa: E402

RUNNER_UNITS = ["text", "capture", "failure", "execution", "report", "cli"]
PEERS = ["gtest", "catch2", "doctest"]
SYSTEM_NAMES = {
    "ryn": "ours",
    "floor_thread": "thread floor",
    "floor_own": "runner-style floor",
    "floor_plain": "plain floor",
    "gtest": "GoogleTest",
    "catch2": "Catch2",
    "doctest": "doctest",
}
WORK_DURATIONS_US = [0, 20, 50, 200, 1000]
EXACT_NAMES = ["bench::t00017", "bench::t50000", "bench::t99983"]
PRINT_TESTS = 1000
PRINT_BYTES_PER_TEST = 2 * 1600 * 64  # body and helper thread, 100 KiB each
# A configuration whose first run takes longer than this is run fewer times.
LONG_RUN_S = 2.0


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def run_checked(argv, **kwargs):
    log("+", " ".join(argv))
    kwargs.setdefault("stdout", sys.stderr.fileno())
    subprocess.run(argv, check=True, **kwargs)


def default_thread_count():
    """The hardware threads this process may use: affinity and cgroup quota."""
    count = len(os.sched_getaffinity(0))
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            quota, period = f.read().split()
        if quota != "max":
            count = min(count, max(1, math.ceil(int(quota) / int(period))))
    except (OSError, ValueError):
        pass
    return count


# ---------------------------------------------------------------- building


def build(build_dir, jobs, programs=None):
    """Builds the runner libraries, generates the workloads, builds them
    (only `programs` and the tools when given)."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        run_checked(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    run_checked(["cmake", "--build", build_dir, "-j", str(jobs), "--target"]
                + [f"ryn_runner_{u}" for u in RUNNER_UNITS])
    gen_dir = os.path.join(build_dir, "bench", "gen")
    bench_build = os.path.join(build_dir, "bench", "build")
    log("+ generate", gen_dir)
    generate.generate(gen_dir)
    run_checked(["cmake", "-S", HERE, "-B", bench_build, "-DCMAKE_BUILD_TYPE=Release",
                 f"-DRYN_SOURCE_DIR={ROOT}", f"-DRYN_BUILD_DIR={os.path.abspath(build_dir)}",
                 f"-DRYN_BENCH_GEN={os.path.abspath(gen_dir)}"], stdout=subprocess.DEVNULL)
    targets = [] if programs is None else ["--target", "drain", "measure"] + sorted(programs)
    run_checked(["cmake", "--build", bench_build, "-j", str(jobs)] + targets, stdout=subprocess.DEVNULL)
    return os.path.join(bench_build, "bin")


def bin_dir_of(build_dir):
    return os.path.join(build_dir, "bench", "build", "bin")


# ---------------------------------------------------------------- measuring


class Config:
    """One program with its arguments, output target and expected outcome."""

    def __init__(self, key, system, argv, output, expect_passed, env=None, any_status=False):
        self.key = key
        self.system = system
        self.argv = argv
        self.output = output  # "pipe" or "null"
        self.expect_passed = expect_passed  # None: nothing to check (floors, listings)
        self.env = env or {}
        # Catch2 ends a listing with the number of tests listed as its status.
        self.any_status = any_status
        self.samples = []  # (wall seconds, peak RSS KiB)
        # Configurations measured right after this one in every round, so
        # that their ratios to it are taken under the same machine load.
        self.pairs = []
        self.is_pair = False

    def wall(self):
        return statistics.median(s[0] for s in self.samples)

    def rss(self):
        return statistics.median(s[1] for s in self.samples)


def paired_ratio(config, other):
    """Median over rounds of this round's wall time of `config` over the
    same round's of `other`."""
    count = min(len(config.samples), len(other.samples))
    return statistics.median(config.samples[i][0] / other.samples[i][0] for i in range(count))


# How each system states the number of passed tests at the end of its output.
PASSED_PATTERNS = {
    "ryn": re.compile(rb"test result: ok\. (\d+) passed; 0 failed"),
    "gtest": re.compile(rb"\[  PASSED  \] (\d+) tests?\."),
    "catch2": re.compile(rb"(?:All tests passed \(\d+ assertions? in (\d+) test cases?\)|"
                         rb"test cases: +(\d+) \| +\d+ passed)"),
    "doctest": re.compile(rb"test cases: +(\d+) \| +\d+ passed \| +0 failed"),
}


def base_environment():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("RYN_", "BENCH_", "GTEST_"))}
    return env


def spawn(argv, env, stdout_fd, stderr_fd, stdin_fd=None, extra=()):
    actions = [(os.POSIX_SPAWN_DUP2, stdout_fd, 1), (os.POSIX_SPAWN_DUP2, stderr_fd, 2)]
    if stdin_fd is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stdin_fd, 0))
    actions += [(os.POSIX_SPAWN_DUP2, source, target) for source, target in extra]
    return os.posix_spawn(argv[0], argv, env, file_actions=actions)


RESULT_FD = 3


def measure_once(config, tools, env):
    """Runs `config` once through bench/measure.cpp; returns (wall seconds,
    peak RSS KiB)."""
    full_env = dict(env, **config.env)
    with tempfile.TemporaryFile() as err:
        devnull = os.open(os.devnull, os.O_RDWR)
        result_read, result_write = os.pipe()
        try:
            drain_pid = None
            if config.output == "pipe":
                read_end, write_end = os.pipe()
                drain_pid = spawn([tools["drain"]], full_env, devnull, devnull, stdin_fd=read_end)
                os.close(read_end)
                out_fd = write_end
            else:
                out_fd = devnull
            pid = spawn([tools["measure"], str(RESULT_FD)] + config.argv, full_env, out_fd, err.fileno(),
                        stdin_fd=devnull, extra=[(result_write, RESULT_FD)])
            os.close(result_write)
            result_write = None
            report = b""
            while chunk := os.read(result_read, 256):
                report += chunk
            _, status = os.waitpid(pid, 0)
            if drain_pid is not None:
                os.close(write_end)
                os.waitpid(drain_pid, 0)
        finally:
            os.close(devnull)
            os.close(result_read)
            if result_write is not None:
                os.close(result_write)
        fields = report.split()
        if os.waitstatus_to_exitcode(status) != 0 or len(fields) != 3 or (fields[2] != b"0" and not config.any_status):
            err.seek(0)
            raise SystemExit(f"{' '.join(config.argv)} failed ({report.decode().strip() or 'no report'}):\n"
                             + err.read()[-2000:].decode(errors="replace"))
    return int(fields[0]) / 1e9, int(fields[1])


def verify(config, env):
    """Runs `config` once with its output kept and checks the passed count."""
    if config.expect_passed is None:
        return
    with tempfile.TemporaryFile() as out:
        result = subprocess.run(config.argv, env=dict(env, **config.env), stdout=out, stderr=subprocess.PIPE)
        if result.returncode != 0:
            raise SystemExit(f"{' '.join(config.argv)} exited with {result.returncode}:\n"
                             + result.stderr[-2000:].decode(errors="replace"))
        size = out.seek(0, os.SEEK_END)
        out.seek(max(0, size - 65536))
        tail = out.read()
    found = [int(g) for m in PASSED_PATTERNS[config.system].finditer(tail) for g in m.groups() if g]
    if not found or found[-1] != config.expect_passed:
        raise SystemExit(f"{' '.join(config.argv)}: expected {config.expect_passed} passed tests, "
                         f"output ends:\n{tail[-600:].decode(errors='replace')}")


def measure_all(configs, tools, runs, long_runs):
    env = base_environment()
    seen = set()
    for config in configs:
        # The thread count does not change what a run reports: checking one
        # of the two is enough, and the single-threaded runs are the long ones.
        argv = tuple(a for a in config.argv if a != "--test-threads=1")
        signature = (argv, tuple(sorted(config.env.items())))
        if signature not in seen:
            seen.add(signature)
            verify(config, env)
    wanted = {}
    leaders = [c for c in configs if not c.is_pair]
    for rep in range(runs):
        pending = [c for c in leaders if rep < wanted.get(c.key, runs)]
        log(f"round {rep + 1}/{runs}: {len(pending)} runs and their pairs")
        for config in pending:
            config.samples.append(measure_once(config, tools, env))
            for follower in config.pairs:
                follower.samples.append(measure_once(follower, tools, env))
            if rep == 0:
                wanted[config.key] = long_runs if config.samples[0][0] > LONG_RUN_S else runs


# ---------------------------------------------------------------- workloads


class Plan:
    def __init__(self, bin_dir, threads):
        self.bin = bin_dir
        self.threads = threads
        self.configs = {}

    def add(self, key, system, program, args, output, expect_passed=None, env=None, any_status=False):
        if key not in self.configs:
            argv = [os.path.join(self.bin, program)] + [str(a) for a in args]
            self.configs[key] = Config(key, system, argv, output, expect_passed, env, any_status)
        return self.configs[key]

    def get(self, key):
        return self.configs[key]

    def pair(self, leader_key, follower_key):
        leader, follower = self.get(leader_key), self.get(follower_key)
        leader.pairs.append(follower)
        follower.is_pair = True


def pretty_args(system, fmt):
    """Arguments that make a system write one line per test (pretty) or
    only its summary (terse)."""
    if system == "ryn":
        return ["-q"] if fmt == "terse" else []
    if system == "gtest":
        return ["--gtest_brief=1"] if fmt == "terse" else []
    if system == "catch2":
        return [] if fmt == "terse" else ["--durations", "yes"]
    if system == "doctest":
        return [] if fmt == "terse" else ["--duration=true"]
    raise ValueError(system)


def trivial_key(system, n, fmt, threads, output):
    if system in ("floor_plain",) or system in PEERS:
        return ("trivial", system, n, fmt, output)
    return ("trivial", system, n, fmt, threads, output)


def add_trivial(plan, n, fmt, threads, output):
    t = plan.threads if threads == "default" else 1
    plan.add(trivial_key("ryn", n, fmt, threads, output), "ryn", f"ryn_trivial_{n}",
             pretty_args("ryn", fmt) + ([] if threads == "default" else ["--test-threads=1"]), output, n)
    plan.add(trivial_key("floor_thread", n, fmt, threads, output), "floor_thread", "floor_thread", [n, t], output)
    plan.add(trivial_key("floor_own", n, fmt, threads, output), "floor_own", "floor_thread", [n, t, "own"], output)
    plan.add(trivial_key("floor_plain", n, fmt, threads, output), "floor_plain", "floor_plain", [n], output)
    for peer in PEERS:
        plan.add(trivial_key(peer, n, fmt, threads, output), peer, f"{peer}_trivial_{n}",
                 pretty_args(peer, fmt), output, n)
    # Each of our runs is followed at once by the floors with as many threads.
    for floor in ("floor_thread", "floor_own"):
        plan.pair(trivial_key("ryn", n, fmt, threads, output), trivial_key(floor, n, fmt, threads, output))


def build_plan(bin_dir, threads):
    plan = Plan(bin_dir, threads)
    # 1. Trivial tests, and the smaller list that only the plot uses.
    for n in (10000, 100000):
        for fmt in ("pretty", "terse"):
            for th in ("1", "default"):
                for output in ("pipe", "null"):
                    add_trivial(plan, n, fmt, th, output)
    for th in ("1", "default"):
        add_trivial(plan, 1000, "pretty", th, "null")
    # 2. Listing 100,000 tests.
    for output in ("pipe", "null"):
        plan.add(("list", "ryn", "pretty", output), "ryn", "ryn_trivial_100000", ["--list"], output)
        plan.add(("list", "ryn", "json", output), "ryn", "ryn_trivial_100000",
                 ["--list", "-Z", "unstable-options", "--format", "json"], output,
                 env={"RYN_TEST_UNSTABLE": "1"})
        plan.add(("list", "gtest", output), "gtest", "gtest_trivial_100000", ["--gtest_list_tests"], output)
        plan.add(("list", "catch2", output), "catch2", "catch2_trivial_100000", ["--list-test-names-only"], output,
                 any_status=True)
        plan.add(("list", "doctest", output), "doctest", "doctest_trivial_100000", ["--list-test-cases"], output)
    # 3. Three tests out of 100,000 by exact name.
    for output in ("pipe", "null"):
        plan.add(("exact", "ryn", "run", output), "ryn", "ryn_trivial_100000", ["--exact"] + EXACT_NAMES, output, 3)
        plan.add(("exact", "ryn", "list", output), "ryn", "ryn_trivial_100000",
                 ["--list", "--exact"] + EXACT_NAMES, output)
        plan.add(("exact", "ryn", "help", output), "ryn", "ryn_trivial_100000", ["--help"], output)
        plan.add(("exact", "ryn3", "run", output), "ryn", "ryn_trivial_3", [], output, 3)
        plan.add(("exact", "ryn3", "list", output), "ryn", "ryn_trivial_3", ["--list"], output)
        plan.add(("exact", "ryn3", "help", output), "ryn", "ryn_trivial_3", ["--help"], output)
        gtest_names = ":".join(n.replace("::", ".") for n in EXACT_NAMES)
        plan.add(("exact", "gtest", output), "gtest", "gtest_trivial_100000", [f"--gtest_filter={gtest_names}"],
                 output, 3)
        plan.add(("exact", "catch2", output), "catch2", "catch2_trivial_100000", [",".join(EXACT_NAMES)], output, 3)
        plan.add(("exact", "doctest", output), "doctest", "doctest_trivial_100000",
                 ["--test-case=" + ",".join(EXACT_NAMES)], output, 3)
    # 4. 64 tests that sleep 20 ms each.
    for output in ("pipe", "null"):
        plan.add(("sleep", "ryn", output), "ryn", "ryn_sleep", [], output, 64)
        for peer in PEERS:
            plan.add(("sleep", peer, output), peer, f"{peer}_sleep", [], output, 64)
    # 5. 1,000 tests printing 100 KiB from the body and from a thread; the
    #    baseline is the same number of empty tests.
    for output in ("pipe", "null"):
        plan.add(("print", "ryn", output), "ryn", "ryn_print", [], output, PRINT_TESTS)
        plan.add(("print", "ryn-empty", output), "ryn", "ryn_trivial_1000", [], output, PRINT_TESTS)
        plan.add(("print", "ryn-nocapture", output), "ryn", "ryn_print", ["--no-capture"], output, PRINT_TESTS)
        plan.add(("print", "floor_print", output), "floor_print", "floor_print", [PRINT_TESTS, plan.threads], output)
        plan.add(("print", "floor_print_1", output), "floor_print", "floor_print", [PRINT_TESTS, 1], output)
        for peer in PEERS:
            plan.add(("print", peer, output), peer, f"{peer}_print", [], output, PRINT_TESTS)
    # Crossover: busy tests of several durations, ours at the default count.
    for us in WORK_DURATIONS_US:
        env = {"BENCH_WORK_US": str(us)}
        plan.add(("work", "ryn", us), "ryn", "ryn_work", [], "pipe", 1000, env)
        for peer in PEERS:
            plan.add(("work", peer, us), peer, f"{peer}_work", pretty_args(peer, "pretty"), "pipe", 1000, env)
    return plan


# ---------------------------------------------------------------- reporting


def fmt_time(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    return f"{seconds * 1000:.1f} ms"


def fmt_rss(kib):
    return f"{kib / 1024:.1f} MiB"


def fmt_ratio(x):
    return f"{x:.2f}x"


class Table:
    def __init__(self, title, header):
        self.title = title
        self.header = header
        self.rows = []
        self.notes = []

    def markdown(self):
        lines = [f"### {self.title}", ""] if self.title else []
        lines.append("| " + " | ".join(self.header) + " |")
        lines.append("|" + "|".join("---" for _ in self.header) + "|")
        for row in self.rows:
            lines.append("| " + " | ".join(row) + " |")
        for note in self.notes:
            lines += ["", note]
        return "\n".join(lines) + "\n"

    def text(self):
        widths = [max(len(str(r[i])) for r in [self.header] + self.rows) for i in range(len(self.header))]
        title = self.title or "Targets"
        out = [title, "-" * len(title)]
        for row in [self.header] + self.rows:
            out.append("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))
        out += self.notes
        return "\n".join(out) + "\n"


def cell(config):
    return f"{fmt_time(config.wall())} / {fmt_rss(config.rss())}"


def trivial_tables(plan):
    systems = ["ryn", "floor_thread", "floor_own", "floor_plain"] + PEERS
    header = (["tests", "format", "threads", "output"] + [SYSTEM_NAMES[s] for s in systems]
              + [f"ours / {SYSTEM_NAMES[s]}" for s in systems[1:]] + ["ours per test"])
    table = Table("1. Trivial passing tests (median wall / peak RSS)", header)
    for n in (10000, 100000):
        for fmt in ("pretty", "terse"):
            for th in ("1", "default"):
                for output in ("pipe", "null"):
                    cs = [plan.get(trivial_key(s, n, fmt, th, output)) for s in systems]
                    ours = cs[0].wall()
                    th_text = "1" if th == "1" else f"default ({plan.threads})"
                    ratios = [paired_ratio(cs[0], cs[1]), paired_ratio(cs[0], cs[2])] + [ours / c.wall() for c in cs[3:]]
                    table.rows.append([f"{n:,}", fmt, th_text, output] + [cell(c) for c in cs]
                                      + [fmt_ratio(r) for r in ratios]
                                      + [f"{ours / n * 1e6:.1f} us"])
    table.notes.append(
        "The thread floors use the same number of threads in flight as ours and run right after each of "
        "our runs; \"ours / thread floor\" and \"ours / runner-style floor\" are the medians of those "
        "side-by-side ratios. The thread floor creates its threads plainly; the runner-style floor handles "
        "them as ours does (stacks of its own, and with one thread the start on its own CPU). The peers and the "
        "plain floor run tests one after another whatever the thread setting, so their numbers repeat "
        "across it.")
    return table


def listing_table(plan):
    table = Table("2. Listing 100,000 tests", ["system", "output", "median wall / peak RSS", "ours (pretty) / this"])
    for output in ("pipe", "null"):
        ours = plan.get(("list", "ryn", "pretty", output))
        for label, key in [("ours, pretty", ("list", "ryn", "pretty", output)),
                           ("ours, JSON", ("list", "ryn", "json", output))] + \
                          [(SYSTEM_NAMES[p], ("list", p, output)) for p in PEERS]:
            c = plan.get(key)
            table.rows.append([label, output, cell(c), fmt_ratio(ours.wall() / c.wall())])
    return table


def exact_table(plan):
    table = Table("3. Three tests out of 100,000 by exact name",
                  ["system", "what", "output", "median wall / peak RSS", "ours (run) / this"])
    for output in ("pipe", "null"):
        ours = plan.get(("exact", "ryn", "run", output))
        rows = [("ours, 100,000 tests", "run --exact 3 names", ("exact", "ryn", "run", output)),
                ("ours, 100,000 tests", "--list --exact 3 names", ("exact", "ryn", "list", output)),
                ("ours, 100,000 tests", "--help (start-up)", ("exact", "ryn", "help", output)),
                ("ours, 3 tests", "run all 3", ("exact", "ryn3", "run", output)),
                ("ours, 3 tests", "--list", ("exact", "ryn3", "list", output)),
                ("ours, 3 tests", "--help (start-up)", ("exact", "ryn3", "help", output))]
        rows += [(SYSTEM_NAMES[p] + ", 100,000 tests", "filter 3 names", ("exact", p, output)) for p in PEERS]
        for label, what, key in rows:
            c = plan.get(key)
            table.rows.append([label, what, output, cell(c), fmt_ratio(ours.wall() / c.wall())])
    return table


def sleep_table(plan):
    table = Table("4. 64 tests that sleep 20 ms each (ours at the default thread count)",
                  ["output"] + ["ours"] + [SYSTEM_NAMES[p] for p in PEERS] + [f"ours / {SYSTEM_NAMES[p]}" for p in PEERS])
    for output in ("pipe", "null"):
        ours = plan.get(("sleep", "ryn", output))
        peers = [plan.get(("sleep", p, output)) for p in PEERS]
        table.rows.append([output, cell(ours)] + [cell(c) for c in peers]
                          + [fmt_ratio(ours.wall() / c.wall()) for c in peers])
    return table


def print_table(plan):
    captured_mib = PRINT_TESTS * PRINT_BYTES_PER_TEST / 1024 / 1024
    table = Table(f"5. 1,000 tests printing 100 KiB from the body and 100 KiB from a thread "
                  f"({captured_mib:.1f} MiB in all)",
                  ["output", "ours", "ours, 1,000 empty tests", "ours, --no-capture",
                   f"unbuffered stdout floor, {plan.threads} threads", "unbuffered stdout floor, 1 thread"]
                  + [SYSTEM_NAMES[p] for p in PEERS]
                  + [f"ours / {SYSTEM_NAMES[p]}" for p in PEERS]
                  + [f"ours --no-capture / floor, {plan.threads} threads", "ours --no-capture / floor, 1 thread"])
    for output in ("pipe", "null"):
        ours = plan.get(("print", "ryn", output))
        empty = plan.get(("print", "ryn-empty", output))
        plain = plan.get(("print", "ryn-nocapture", output))
        floor = plan.get(("print", "floor_print", output))
        floor_1 = plan.get(("print", "floor_print_1", output))
        peers = [plan.get(("print", p, output)) for p in PEERS]
        table.rows.append([output, cell(ours), cell(empty), cell(plain), cell(floor), cell(floor_1)]
                          + [cell(c) for c in peers]
                          + [fmt_ratio(ours.wall() / c.wall()) for c in peers]
                          + [fmt_ratio(plain.wall() / floor.wall()), fmt_ratio(plain.wall() / floor_1.wall())])
    table.notes.append(
        "Ours captures every test's output and keeps it while the test may still fail; without "
        "--show-output a passed test's output is let go once its result is reported. The peers do not "
        "capture and pass the text straight through. With --no-capture ours passes the text through too; "
        "the floors print the same bodies through the C library's unbuffered stdout, with as many bodies "
        "at once as ours runs tests, and one after another.")
    return table


def crossover(plan):
    """Per work duration: ours, each peer, the fastest peer, and the median
    over rounds of ours against the fastest peer of the same round; and the
    shortest duration from which ours wins at every longer one."""
    rows = []
    for us in WORK_DURATIONS_US:
        ours = plan.get(("work", "ryn", us))
        peers = {p: plan.get(("work", p, us)) for p in PEERS}
        fastest = min(peers, key=lambda p: peers[p].wall())
        count = min(len(c.samples) for c in [ours] + list(peers.values()))
        ratio = statistics.median(ours.samples[i][0] / min(c.samples[i][0] for c in peers.values())
                                  for i in range(count))
        rows.append((us, ours.wall(), fastest, {p: c.wall() for p, c in peers.items()}, ratio))
    crossing = None
    for i, row in enumerate(rows):
        if all(r[4] < 1 for r in rows[i:]):
            crossing = row[0]
            break
    return rows, crossing


def crossover_table(plan, rows, crossing):
    table = Table(f"Crossover: 1,000 tests that each keep a CPU busy (ours at the default count, {plan.threads} threads)",
                  ["work per test", "ours"] + [SYSTEM_NAMES[p] for p in PEERS] + ["fastest peer", "ours / fastest"])
    for us, ours, fastest, peer_times, ratio in rows:
        table.rows.append([f"{us} us", fmt_time(ours)] + [fmt_time(peer_times[p]) for p in PEERS]
                          + [SYSTEM_NAMES[fastest], fmt_ratio(ratio)])
    table.notes.append("\"ours / fastest\" is the median over rounds of ours against the fastest peer of "
                       "the same round; the peers run their tests one after another.")
    if crossing is None:
        table.notes.append("Ours does not beat the fastest peer at any measured duration.")
    else:
        table.notes.append(f"Ours beats the fastest sequential peer from {crossing} us of work per test upward "
                           f"on this machine ({plan.threads} hardware threads).")
    return table


def targets(plan, crossing):
    results = []

    def add(name, value, limit, detail):
        results.append((name, value, limit, value <= limit, detail))

    for th in ("1", "default"):
        worst = None
        for n in (10000, 100000):
            for fmt in ("pretty", "terse"):
                for output in ("pipe", "null"):
                    ratio = paired_ratio(plan.get(trivial_key("ryn", n, fmt, th, output)),
                                         plan.get(trivial_key("floor_thread", n, fmt, th, output)))
                    if worst is None or ratio > worst[0]:
                        worst = (ratio, f"{n:,} tests, {fmt}, {output}")
        label = "1 thread" if th == "1" else f"default count ({plan.threads})"
        add(f"Trivial tests, {label}: per-test cost / thread floor (worst case)", worst[0], 1.25, worst[1])
    # The same limit against the floor that handles threads as ours does:
    # what the runner adds on top of creating and joining the threads.
    for th in ("1", "default"):
        worst = max((paired_ratio(plan.get(trivial_key("ryn", n, fmt, th, output)),
                                  plan.get(trivial_key("floor_own", n, fmt, th, output))), f"{n:,} tests, {fmt}, {output}")
                    for n in (10000, 100000) for fmt in ("pretty", "terse") for output in ("pipe", "null"))
        label = "1 thread" if th == "1" else f"default count ({plan.threads})"
        add(f"Trivial tests, {label}: per-test cost / runner-style floor (worst case)", worst[0], 1.25, worst[1])

    add_crossover = crossing is not None and crossing <= 50
    results.append(("Crossover: ours beats the fastest sequential peer from 50 us per test upward",
                    crossing if crossing is not None else float("nan"), 50, add_crossover,
                    f"measured crossover: {crossing} us" if crossing is not None else "no crossover"))

    for output in ("pipe", "null"):
        exact = plan.get(("exact", "ryn", "list", output)).wall()
        list3 = plan.get(("exact", "ryn3", "list", output)).wall()
        startup = plan.get(("exact", "ryn", "help", output)).wall() - plan.get(("exact", "ryn3", "help", output)).wall()
        allowed = list3 + max(startup, 0.0)
        add(f"--exact on 100,000 tests / (--list of 3 tests + start-up of the larger program), {output}",
            exact / allowed, 1.1,
            f"{fmt_time(exact)} against {fmt_time(list3)} + {fmt_time(max(startup, 0.0))}")

    ideal = math.ceil(64 / plan.threads) * 0.020
    for output in ("pipe", "null"):
        wall = plan.get(("sleep", "ryn", output)).wall()
        add(f"64 sleeping tests: wall / (ceil(64/{plan.threads}) x 20 ms), {output}", wall / ideal, 1.2,
            f"{fmt_time(wall)} against {fmt_time(ideal)}")

    for output in ("pipe", "null"):
        ours = plan.get(("print", "ryn", output)).wall()
        fastest = min(PEERS, key=lambda p: plan.get(("print", p, output)).wall())
        peer = plan.get(("print", fastest, output)).wall()
        add(f"Printing tests: ours / fastest peer ({SYSTEM_NAMES[fastest]}), {output}", ours / peer, 0.5,
            f"{fmt_time(ours)} against {fmt_time(peer)}")
    for output in ("pipe", "null"):
        plain = plan.get(("print", "ryn-nocapture", output)).wall()
        floor = plan.get(("print", "floor_print", output)).wall()
        add(f"Printing tests, --no-capture: ours / the C library's unbuffered stdout ({plan.threads} bodies at "
            f"once, as ours), {output}", plain / floor, 1.0, f"{fmt_time(plain)} against {fmt_time(floor)}")

    captured_kib = PRINT_TESTS * PRINT_BYTES_PER_TEST / 1024
    for output in ("pipe", "null"):
        rss = plan.get(("print", "ryn", output)).rss()
        base = plan.get(("print", "ryn-empty", output)).rss()
        add(f"Printing tests: (peak RSS - RSS of as many empty tests) / captured bytes, {output}",
            (rss - base) / captured_kib, 1.5, f"{fmt_rss(rss)} - {fmt_rss(base)} for {fmt_rss(captured_kib)} captured")
    return results


def targets_table(results):
    table = Table(None, ["target", "measured", "limit", "met"])
    for name, value, limit, met, detail in results:
        if "Crossover" in name:
            measured = detail
            limit_text = f"{limit} us"
        else:
            measured = f"{fmt_ratio(value)} ({detail})"
            limit_text = fmt_ratio(limit)
        table.rows.append([name, measured, limit_text, "yes" if met else "**no**"])
    return table


def plot(plan, out_png, work_dir):
    series = [("ours, 1 thread", "ryn", "1"), (f"ours, {plan.threads} threads", "ryn", "default"),
              ("thread floor, 1 thread", "floor_thread", "1"),
              (f"thread floor, {plan.threads} threads", "floor_thread", "default"),
              ("runner-style floor, 1 thread", "floor_own", "1"),
              (f"runner-style floor, {plan.threads} threads", "floor_own", "default"),
              ("plain floor", "floor_plain", "1")] + [(SYSTEM_NAMES[p], p, "1") for p in PEERS]
    data_path = os.path.join(work_dir, "per_test_cost.dat")
    with open(data_path, "w") as f:
        for label, system, th in series:
            f.write(f'"{label}"\n')
            for n in (1000, 10000, 100000):
                c = plan.get(trivial_key(system, n, "pretty", th, "null"))
                f.write(f"{n} {c.wall() / n * 1e6:.4f}\n")
            f.write("\n\n")
    script = f"""
set terminal pngcairo size 900,600 font ",11"
set output "{out_png}"
set title "Per-test cost of trivial passing tests (pretty report to /dev/null)"
set xlabel "tests in the list"
set ylabel "wall time per test (us)"
set logscale xy
set xrange [700:140000]
set key outside right
set grid
plot for [i=0:{len(series) - 1}] "{data_path}" index i using 1:2 with linespoints lw 2 title columnheader(1)
"""
    script_path = os.path.join(work_dir, "per_test_cost.gp")
    with open(script_path, "w") as f:
        f.write(script)
    if shutil.which("gnuplot") is None:
        log("gnuplot not found: no plot")
        return False
    subprocess.run(["gnuplot", script_path], check=True)
    return True


def machine_description(threads):
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
    except OSError:
        commit = "unknown"
    return (f"{os.cpu_count()} cores ({threads} usable by the runner, its default thread count), {model}, "
            f"Linux {platform.release()}, commit {commit}, {datetime.date.today().isoformat()}")


NOTES = """\
## Reading these numbers

Ours runs every test on a thread of its own, created for it and joined after
its result, and writes each piece of the report with its own write(2) so that
progress is visible at once. On empty tests that is the whole cost: creating
and joining one thread costs tens of microseconds here (most of it the kernel
creating the thread and waking another CPU), while the sequential peers spend a
few microseconds per trivial test. **On empty tests a thread-per-test runner
cannot match the sequential peers**: that is the price of each test's isolation
(its own thread, name, stack and captured output). The thread floor is that
price alone, measured in the same run; the targets hold ours to it. Once tests
do real work, running them side by side wins: see the crossover.

Ours runs below the thread floor, for two reasons that are the runner's
own, not the floor's. With many threads in flight: the floor lets the C
library map each thread's stack, and the library hands the stack's pages
back with madvise when the thread ends; the TLB flush behind that interrupts
every CPU running one of the process's threads, and on a shared virtual
machine those interrupts are dear. Ours runs its tests on stacks it mapped
itself and reuses them, so it never pays that flush. With one thread: the
system starts a new thread on another CPU, which must be woken for it, and
the thread's end wakes the waiting creator on its CPU; ours starts a test
run alone on the runner's own CPU, which the runner leaves idle while it
waits, and the thread takes the runner's CPU affinity back before its body
runs. The runner-style floor handles its threads the same way with nothing
else around them: ours against it is what the runner adds to creating and
joining the threads, and the targets hold ours to that floor too.

The peers run tests one after another. Their "pretty" runs ask each for one
line per test (GoogleTest by default, Catch2 `--durations yes`, doctest
`--duration=true`); their "terse" runs print the summary only (GoogleTest
`--gtest_brief=1`, Catch2 and doctest by default). The generated test sources
of every system are compiled without optimization (at -O2 the peers'
registration macros take minutes per thousand tests); the runners themselves
(our libraries, the peers' libraries and mains) are optimized.

Selecting three tests out of 100,000 is held to the listing of a 3-test
program plus the start-up of the larger program, measured as its `--help`:
the dynamic loader relocates the whole static test list (every name and
body is a pointer) before `main`, and that one pass is the program's, not
the runner's. The runner itself then touches only what binary search visits.

Printing tests: with capture on, each print appends to the printing test's
own buffer, at the print entry point, without touching the process's stdout
stream and its lock, so tests that print at the same moment do not wait for
one another; the bytes are moved, not copied, into the test's result, and a
passed test's bytes are let go once reported unless --show-output asks for
them. With --no-capture every print goes through the C library's one
unbuffered stdout, whose lock serializes the printing threads: ours is held
to the C library doing the same with as many bodies at once.
"""


def write_results(path, plan, tables, target_rows, threads, plotted, runs, long_runs):
    lines = ["# Benchmarks against peer C++ test runners", "",
             f"Machine: {machine_description(threads)}.", "",
             f"Median of {runs} runs per configuration ({long_runs} for those over {LONG_RUN_S:.0f} s), "
             "all systems interleaved in the same session; peak RSS is the median of the runs' "
             "ru_maxrss. Produced by `make bench` (bench/run.py).", "",
             NOTES, "## Targets", "", targets_table(target_rows).markdown(), "## Workloads", ""]
    for table in tables:
        lines.append(table.markdown())
    if plotted:
        lines += ["## Per-test cost against list size", "", "![per-test cost](per_test_cost.png)", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description="Benchmarks against peer C++ test runners.")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"), help="build directory")
    parser.add_argument("--runs", type=int, default=5, help="runs per configuration")
    parser.add_argument("--long-runs", type=int, default=3, help=f"runs of configurations over {LONG_RUN_S} s")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"))
    parser.add_argument("--plot", default=os.path.join(HERE, "per_test_cost.png"))
    parser.add_argument("--only", help="regular expression: measure only configurations whose key matches")
    args = parser.parse_args()

    threads = default_thread_count()
    plan = build_plan(bin_dir_of(args.build), threads)
    configs = list(plan.configs.values())
    programs = None
    if args.only:
        configs = [c for c in configs if re.search(args.only, repr(c.key))]
        # Only what the chosen configurations run: the full set of generated
        # programs takes many minutes to build.
        programs = {os.path.basename(c.argv[0]) for c in configs} | {
            os.path.basename(f.argv[0]) for c in configs for f in c.pairs}
    bin_dir = build(args.build, args.jobs, programs)
    started = time.time()
    tools = {name: os.path.join(bin_dir, name) for name in ("drain", "measure")}
    measure_all(configs, tools, args.runs, args.long_runs)
    log(f"measured in {time.time() - started:.0f} s")
    if args.only:
        for c in configs:
            print(f"{c.key}: {fmt_time(c.wall())} / {fmt_rss(c.rss())}  ({len(c.samples)} runs)")
        return 0

    cross_rows, crossing = crossover(plan)
    tables = [trivial_tables(plan), listing_table(plan), exact_table(plan), sleep_table(plan), print_table(plan),
              crossover_table(plan, cross_rows, crossing)]
    target_rows = targets(plan, crossing)
    print(f"Machine: {machine_description(threads)}\n")
    print(targets_table(target_rows).text())
    for table in tables:
        print(table.text())
    work_dir = os.path.join(args.build, "bench")
    plotted = plot(plan, os.path.abspath(args.plot), work_dir)
    write_results(args.results, plan, tables, target_rows, threads, plotted, args.runs, args.long_runs)
    log(f"wrote {args.results}" + (f" and {args.plot}" if plotted else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
