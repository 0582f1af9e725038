#!/usr/bin/env python3
"""Benchmarks our runner against peer C++ test runners (`make bench`).

Builds the runner libraries and the generated workloads (bench/generate.py),
then measures every configuration in rounds: each round runs every
configuration once, ours and the peers one after another, so that drift of
a noisy machine hits all systems alike. A comparison is made per round (ours
in round i against the peer in round i) and reported as the minimum and the
median of those per-round ratios; a target is met when the median is within
its limit (the --exact target: when every round is).

`--cores N` pins the measurements (not the build) to N of the CPUs this
process may use, so that every program, ours with its default thread count
included, sees N CPUs. Each run keeps its raw samples in
bench/data/<label>.json ("all" or "cores-N"); bench/RESULTS.md is written
from every data file there, so the file shows the whole machine and the
pinned run side by side, each with the commit and date it was measured at.

Every run goes to a pipe read by a process that discards (bench/drain.cpp)
or to /dev/null. Wall time is measured around fork and wait4 of the program
alone; peak RSS (ru_maxrss) and page faults (minor + major) are the
program's own, from the same wait4 (bench/measure.cpp). A run that exits
non-zero, or whose output does not report the expected number of passed
tests, stops the benchmark: a broken workload must not produce a number.
"""

import argparse
import datetime
import json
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
DATA_DIR = os.path.join(HERE, "data")
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import generate  # noqa: E402
import isolation  # noqa: E402

RUNNER_UNITS = ["text", "capture", "failure", "execution", "report", "cli"]
PEERS = ["gtest", "catch2", "doctest"]
SCALE_PEERS = ["gtest", "doctest"]
SYSTEM_NAMES = {
    "ryn": "ours",
    "floor_thread": "thread floor",
    "floor_own": "runner-style floor",
    "floor_plain": "plain floor",
    "floor_print": "unbuffered stdout floor",
    "gtest": "GoogleTest",
    "catch2": "Catch2",
    "doctest": "doctest",
}
FORMATS = ["pretty", "terse", "json", "junit"]
WORK_DURATIONS_US = [0, 20, 50, 200, 1000]
EXACT_NAMES = ["bench::t00017", "bench::t50000", "bench::t99983"]
PRINT_TESTS = 1000
PRINT_BYTES_PER_TEST = 2 * 1600 * 64  # body and helper thread, 100 KiB each
SCALE_TESTS = 100000
# Programs that end in milliseconds run this many times back to back per
# round, and the round's sample is their sum: one run is shorter than the
# machine's noise.
SHORT_REPEAT = 20


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def run_checked(argv, **kwargs):
    log("+", " ".join(argv))
    kwargs.setdefault("stdout", sys.stderr.fileno())
    subprocess.run(argv, check=True, **kwargs)


def usable_cpus():
    return sorted(os.sched_getaffinity(0))


def default_thread_count():
    """The hardware threads this process may use: affinity and cgroup quota,
    as the runner counts them."""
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
    # Configured every time: a build step cannot take in a layer library
    # that appeared since the last configuration.
    configure = ["cmake", "-S", ROOT, "-B", build_dir]
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure.append("-DCMAKE_BUILD_TYPE=RelWithDebInfo")
    run_checked(configure, stdout=subprocess.DEVNULL)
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


# ---------------------------------------------------------------- measuring


class Config:
    """One program with its arguments, output target and expected outcome."""

    def __init__(self, key, system, argv, output, expect_passed, env=None, any_status=False, repeat=1,
                 passed_pattern=None, count_workers=False, expect_text=None):
        self.key = key
        self.system = system
        self.argv = argv
        self.output = output  # "pipe" or "null"
        self.expect_passed = expect_passed  # None: nothing to check (floors, listings)
        self.env = env or {}
        # Catch2 ends a listing with the number of tests listed as its status.
        self.any_status = any_status
        self.repeat = repeat
        self.passed_pattern = passed_pattern
        # Whether one run outside the rounds counts the worker processes the
        # program starts (bench/bench_crash.hpp), and its count.
        self.count_workers = count_workers
        self.worker_starts = None
        # Bytes the end of its output must match (a run that stops at a crash
        # reports no passed count).
        self.expect_text = expect_text
        self.samples = []  # per round: (wall seconds, peak RSS KiB, page faults)
        # Configurations measured right after this one in every round, so
        # that their ratios to it are taken under the same machine load.
        self.pairs = []
        self.is_pair = False

    def wall(self):
        return statistics.median(s[0] for s in self.samples)

    def rss(self):
        return statistics.median(s[1] for s in self.samples)

    def faults(self):
        return statistics.median(s[2] for s in self.samples)


# How each system states the number of passed tests at the end of its output.
PASSED_PATTERNS = {
    "ryn": re.compile(rb"test result: ok\. (\d+) passed; 0 failed"),
    "ryn-json": re.compile(rb'"type": "suite", "event": "ok", "passed": (\d+), "failed": 0'),
    "ryn-junit": re.compile(rb'failures="0" tests="(\d+)"'),
    "gtest": re.compile(rb"\[  PASSED  \] (\d+) tests?\."),
    "catch2": re.compile(rb"(?:All tests passed \(\d+ assertions? in (\d+) test cases?\)|"
                         rb"test cases: +(\d+) \| +\d+ passed)"),
    "doctest": re.compile(rb"test cases: +(\d+) \| +\d+ passed \| +0 failed"),
    "doctest-xml": re.compile(rb'<OverallResultsTestCases successes="(\d+)" failures="0"'),
}
# Formats that state no count of passed tests (doctest's JUnit document counts
# assertions): every test case element that ran without a failure is counted.
COUNTED_PATTERNS = {
    "doctest-junit": re.compile(rb'<testcase [^>]*status="run"/>'),
}


def base_environment():
    return {k: v for k, v in os.environ.items() if not k.startswith(("RYN_", "BENCH_", "GTEST_"))}


def spawn(argv, env, stdout_fd, stderr_fd, stdin_fd=None, extra=()):
    actions = [(os.POSIX_SPAWN_DUP2, stdout_fd, 1), (os.POSIX_SPAWN_DUP2, stderr_fd, 2)]
    if stdin_fd is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stdin_fd, 0))
    actions += [(os.POSIX_SPAWN_DUP2, source, target) for source, target in extra]
    return os.posix_spawn(argv[0], argv, env, file_actions=actions)


RESULT_FD = 3


def measure_once(config, tools, env):
    """Runs `config` once through bench/measure.cpp; returns (wall seconds,
    peak RSS KiB, page faults)."""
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
        if os.waitstatus_to_exitcode(status) != 0 or len(fields) != 4 or (fields[3] != b"0" and not config.any_status):
            err.seek(0)
            raise SystemExit(f"{' '.join(config.argv)} failed ({report.decode().strip() or 'no report'}):\n"
                             + err.read()[-2000:].decode(errors="replace"))
    return int(fields[0]) / 1e9, int(fields[1]), int(fields[2])


def measure_sample(config, tools, env):
    """One round's sample: the sum of `repeat` runs' wall times, the largest
    peak RSS and the mean page faults."""
    runs = [measure_once(config, tools, env) for _ in range(config.repeat)]
    return (sum(r[0] for r in runs), max(r[1] for r in runs), sum(r[2] for r in runs) / len(runs))


def verify(config, env):
    """Runs `config` once with its output kept and checks the passed count."""
    if config.expect_passed is None:
        return
    with tempfile.TemporaryFile() as out:
        result = subprocess.run(config.argv, env=dict(env, **config.env), stdout=out, stderr=subprocess.PIPE)
        if result.returncode != 0:
            raise SystemExit(f"{' '.join(config.argv)} exited with {result.returncode}:\n"
                             + result.stderr[-2000:].decode(errors="replace"))
        if config.passed_pattern in COUNTED_PATTERNS:
            out.seek(0)
            whole = out.read()
            found = [len(COUNTED_PATTERNS[config.passed_pattern].findall(whole))]
            tail = whole[-600:]
        else:
            size = out.seek(0, os.SEEK_END)
            out.seek(max(0, size - 65536))
            tail = out.read()
            out.seek(0)
            head = out.read(65536)
            pattern = PASSED_PATTERNS[config.passed_pattern or config.system]
            # A JUnit document states its counts at its start.
            text = head + tail if config.passed_pattern and config.passed_pattern.endswith("junit") else tail
            found = [int(g) for m in pattern.finditer(text) for g in m.groups() if g]
    if not found or found[-1] != config.expect_passed:
        raise SystemExit(f"{' '.join(config.argv)}: expected {config.expect_passed} passed tests, "
                         f"output ends:\n{tail[-600:].decode(errors='replace')}")


def count_worker_starts(config, env, scratch):
    """Runs `config` once and returns how many worker processes it started;
    checks the end of its output against `expect_text` on the way."""
    starts = os.path.join(scratch, "worker-starts")
    if os.path.exists(starts):
        os.remove(starts)
    with tempfile.TemporaryFile() as out:
        subprocess.run(config.argv, env=dict(env, **config.env, BENCH_WORKER_STARTS=starts), stdout=out,
                       stderr=subprocess.DEVNULL)
        size = out.seek(0, os.SEEK_END)
        out.seek(max(0, size - 4096))
        tail = out.read()
    if config.expect_text is not None and not re.search(config.expect_text, tail):
        raise SystemExit(f"{' '.join(config.argv)}: output ends:\n{tail[-600:].decode(errors='replace')}")
    count = os.path.getsize(starts) if os.path.exists(starts) else 0
    if os.path.exists(starts):
        os.remove(starts)
    return count


def measure_all(configs, tools, runs, scratch):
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
        if config.count_workers:
            config.worker_starts = count_worker_starts(config, env, scratch)
    leaders = [c for c in configs if not c.is_pair]
    for rep in range(runs):
        log(f"round {rep + 1}/{runs}: {len(leaders)} configurations and their pairs")
        for config in leaders:
            config.samples.append(measure_sample(config, tools, env))
            for follower in config.pairs:
                follower.samples.append(measure_sample(follower, tools, env))


# ---------------------------------------------------------------- workloads


class Plan:
    def __init__(self, bin_dir, threads, scratch):
        self.bin = bin_dir
        self.threads = threads
        self.scratch = scratch
        self.configs = {}

    def add(self, key, system, program, args, output, expect_passed=None, **options):
        if key not in self.configs:
            argv = [os.path.join(self.bin, program)] + [str(a) for a in args]
            self.configs[key] = Config(key, system, argv, output, expect_passed, **options)
        return self.configs[key]

    def get(self, key):
        return self.configs[key]

    def has(self, key):
        return key in self.configs and bool(self.configs[key].samples)

    def pair(self, leader_key, follower_key):
        leader, follower = self.get(leader_key), self.get(follower_key)
        leader.pairs.append(follower)
        follower.is_pair = True


UNSTABLE = {"RYN_TEST_UNSTABLE": "1"}


def format_args(system, fmt, scratch):
    """Arguments, environment and passed-count pattern that make a system
    write one line per test (pretty), only its summary (terse), a JSON
    document or a JUnit document."""
    if system == "ryn":
        return {"pretty": ([], {}, None), "terse": (["-q"], {}, None),
                "json": (["-Z", "unstable-options", "--format", "json"], UNSTABLE, "ryn-json"),
                "junit": (["-Z", "unstable-options", "--format", "junit"], UNSTABLE, "ryn-junit")}[fmt]
    if system == "gtest":
        # Its machine-readable reports go to a file, beside its console output.
        return {"pretty": ([], {}, None), "terse": (["--gtest_brief=1"], {}, None),
                "json": ([f"--gtest_output=json:{os.path.join(scratch, 'gtest.json')}"], {}, None),
                "junit": ([f"--gtest_output=xml:{os.path.join(scratch, 'gtest.xml')}"], {}, None)}[fmt]
    if system == "catch2":
        return {"pretty": (["--durations", "yes"], {}, None), "terse": ([], {}, None)}[fmt]
    if system == "doctest":
        return {"pretty": (["--duration=true"], {}, None), "terse": ([], {}, None),
                "json": (["--reporters=xml"], {}, "doctest-xml"),
                "junit": (["--reporters=junit"], {}, "doctest-junit")}[fmt]
    raise ValueError(system)


def trivial_key(system, n, fmt, threads, output):
    if system in ("floor_plain",) or system in PEERS:
        return ("trivial", system, n, fmt, output)
    return ("trivial", system, n, fmt, threads, output)


def add_trivial(plan, n, fmt, threads, output, floors=True, peers=PEERS):
    t = plan.threads if threads == "default" else 1
    args, env, pattern = format_args("ryn", fmt, plan.scratch)
    plan.add(trivial_key("ryn", n, fmt, threads, output), "ryn", f"ryn_trivial_{n}",
             args + ([] if threads == "default" else ["--test-threads=1"]), output, n, env=env,
             passed_pattern=pattern)
    for peer in peers:
        args, env, pattern = format_args(peer, fmt, plan.scratch)
        plan.add(trivial_key(peer, n, fmt, threads, output), peer, f"{peer}_trivial_{n}", args, output, n, env=env,
                 passed_pattern=pattern)
    if not floors:
        return
    plan.add(trivial_key("floor_thread", n, fmt, threads, output), "floor_thread", "floor_thread", [n, t], output)
    plan.add(trivial_key("floor_own", n, fmt, threads, output), "floor_own", "floor_thread", [n, t, "own"], output)
    plan.add(trivial_key("floor_plain", n, fmt, threads, output), "floor_plain", "floor_plain", [n], output)
    # Each of our runs is followed at once by the floors with as many threads.
    for floor in ("floor_thread", "floor_own"):
        plan.pair(trivial_key("ryn", n, fmt, threads, output), trivial_key(floor, n, fmt, threads, output))


def build_plan(bin_dir, threads, scratch):
    plan = Plan(bin_dir, threads, scratch)
    # 1. Trivial tests against the thread floors (one line per test; the
    #    floors write one), and the smaller list that only the plot uses.
    for fmt in ("pretty", "terse"):
        for th in ("1", "default"):
            for output in ("pipe", "null"):
                add_trivial(plan, 10000, fmt, th, output, floors=fmt == "pretty")
    for th in ("1", "default"):
        add_trivial(plan, 1000, "pretty", th, "pipe")
    # 2. The scale table: 100,000 tests in every format, into a pipe as CI
    #    reads them.
    for fmt in FORMATS:
        add_trivial(plan, SCALE_TESTS, fmt, "default", "pipe", floors=False,
                    peers=SCALE_PEERS if fmt in ("json", "junit") else PEERS)
    # 3. Start-up: a 6-test program's whole run, and --help of the largest
    #    list, static and registered.
    for system in ["ryn"] + PEERS:
        plan.add(("startup", system), system, f"{system}_trivial_6", [], "pipe", 6, repeat=SHORT_REPEAT)
    plan.add(("help", "ryn", "static"), "ryn", "ryn_trivial_100000", ["--help"], "pipe", repeat=SHORT_REPEAT)
    plan.add(("help", "ryn", "registered"), "ryn", "ryn_registered_100000", ["--help"], "pipe",
             repeat=SHORT_REPEAT)
    plan.add(("registered", "ryn", "run"), "ryn", "ryn_registered_100000", ["-q"], "pipe", SCALE_TESTS)
    # 4. Listing 100,000 tests.
    for output in ("pipe", "null"):
        plan.add(("list", "ryn", "pretty", output), "ryn", "ryn_trivial_100000", ["--list"], output)
        plan.add(("list", "ryn", "json", output), "ryn", "ryn_trivial_100000",
                 ["--list", "-Z", "unstable-options", "--format", "json"], output, env=UNSTABLE)
        plan.add(("list", "gtest", output), "gtest", "gtest_trivial_100000", ["--gtest_list_tests"], output)
        plan.add(("list", "catch2", output), "catch2", "catch2_trivial_100000", ["--list-test-names-only"], output,
                 any_status=True)
        plan.add(("list", "doctest", output), "doctest", "doctest_trivial_100000", ["--list-test-cases"], output)
    # 5. Three tests out of 100,000 by exact name.
    for output in ("pipe", "null"):
        short = {"repeat": SHORT_REPEAT}
        plan.add(("exact", "ryn", "run", output), "ryn", "ryn_trivial_100000", ["--exact"] + EXACT_NAMES, output, 3,
                 **short)
        plan.add(("exact", "ryn", "list", output), "ryn", "ryn_trivial_100000",
                 ["--list", "--exact"] + EXACT_NAMES, output, **short)
        plan.add(("exact", "ryn", "help", output), "ryn", "ryn_trivial_100000", ["--help"], output, **short)
        plan.add(("exact", "ryn3", "run", output), "ryn", "ryn_trivial_3", [], output, 3, **short)
        plan.add(("exact", "ryn3", "list", output), "ryn", "ryn_trivial_3", ["--list"], output, **short)
        plan.add(("exact", "ryn3", "help", output), "ryn", "ryn_trivial_3", ["--help"], output, **short)
        gtest_names = ":".join(n.replace("::", ".") for n in EXACT_NAMES)
        plan.add(("exact", "gtest", output), "gtest", "gtest_trivial_100000", [f"--gtest_filter={gtest_names}"],
                 output, 3)
        plan.add(("exact", "catch2", output), "catch2", "catch2_trivial_100000", [",".join(EXACT_NAMES)], output, 3)
        plan.add(("exact", "doctest", output), "doctest", "doctest_trivial_100000",
                 ["--test-case=" + ",".join(EXACT_NAMES)], output, 3)
    # 6. 64 tests that sleep 20 ms each.
    for output in ("pipe", "null"):
        plan.add(("sleep", "ryn", output), "ryn", "ryn_sleep", [], output, 64)
        for peer in PEERS:
            plan.add(("sleep", peer, output), peer, f"{peer}_sleep", [], output, 64)
    # 7. 1,000 tests printing 100 KiB from the body and from a thread; the
    #    baseline is the same number of empty tests.
    for output in ("pipe", "null"):
        plan.add(("print", "ryn", output), "ryn", "ryn_print", [], output, PRINT_TESTS)
        plan.add(("print", "ryn-empty", output), "ryn", "ryn_trivial_1000", [], output, PRINT_TESTS)
        for peer in PEERS:
            plan.add(("print", peer, output), peer, f"{peer}_print", [], output, PRINT_TESTS)
        plan.add(("print", "ryn-nocapture", output), "ryn", "ryn_print", ["--no-capture"], output, PRINT_TESTS)
        plan.add(("print", "floor_print", output), "floor_print", "floor_print", [PRINT_TESTS, plan.threads], output)
        plan.pair(("print", "ryn-nocapture", output), ("print", "floor_print", output))
    # 8. Crossover: busy tests of several durations, ours at the default count.
    for us in WORK_DURATIONS_US:
        env = {"BENCH_WORK_US": str(us)}
        plan.add(("work", "ryn", us), "ryn", "ryn_work", [], "pipe", 1000, env=env)
        for peer in PEERS:
            plan.add(("work", peer, us), peer, f"{peer}_work", format_args(peer, "pretty", plan.scratch)[0], "pipe",
                     1000, env=env)
    # 9. The isolated run against the in-process run, and a crash in it
    #    (bench/isolation.py).
    isolation.add_isolation(plan, trivial_key, SHORT_REPEAT)
    return plan


# ---------------------------------------------------------------- comparing


def rounds(*configs):
    return min(len(c.samples) for c in configs)


def per_round(function, *configs):
    """function(i) for every round that all of `configs` took part in."""
    return [function(i) for i in range(rounds(*configs))]


def wall_ratios(ours, *others):
    """Per round: ours over the fastest of `others` in the same round."""
    return per_round(lambda i: ours.samples[i][0] / min(o.samples[i][0] for o in others), ours, *others)


class Ratios:
    def __init__(self, values):
        self.values = values

    def min(self):
        return min(self.values)

    def median(self):
        return statistics.median(self.values)

    def max(self):
        return max(self.values)


def fmt_time(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 0.01:
        return f"{seconds * 1000:.1f} ms"
    return f"{seconds * 1000:.2f} ms"


def fmt_rss(kib):
    return f"{kib / 1024:.1f} MiB"


def fmt_ratio(x):
    return f"{x:.2f}x"


def fmt_pair(ratios):
    return f"{fmt_ratio(ratios.min())} / {fmt_ratio(ratios.median())}"


class Table:
    def __init__(self, title, header):
        self.title = title
        self.header = header
        self.rows = []
        self.notes = []

    def markdown(self, level="###"):
        lines = [f"{level} {self.title}", ""] if self.title else []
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
    return f"{fmt_time(config.wall() / config.repeat)} / {fmt_rss(config.rss())}"


# ---------------------------------------------------------------- targets


class Target:
    def __init__(self, name, ratios, limit, detail, every_round=False):
        self.name = name
        self.ratios = ratios
        self.limit = limit
        self.detail = detail
        self.every_round = every_round

    def met(self):
        value = self.ratios.max() if self.every_round else self.ratios.median()
        return value <= self.limit


def crossover(plan):
    """Per work duration: ours, each peer's median, the fastest peer, and the
    per-round ratios of ours to the fastest peer of the same round; and the
    shortest duration from which ours wins at every longer one (by median)."""
    rows = []
    for us in WORK_DURATIONS_US:
        ours = plan.get(("work", "ryn", us))
        peers = {p: plan.get(("work", p, us)) for p in PEERS}
        fastest = min(peers, key=lambda p: peers[p].wall())
        rows.append((us, ours.wall(), fastest, {p: c.wall() for p, c in peers.items()},
                     Ratios(wall_ratios(ours, *peers.values()))))
    crossing = None
    for i, row in enumerate(rows):
        if all(r[4].median() < 1 for r in rows[i:]):
            crossing = row[0]
            break
    return rows, crossing


def print_targets(plan, pinned_two):
    results = []
    limit = 1.0 if pinned_two else 0.5
    for output in ("pipe", "null"):
        ours = plan.get(("print", "ryn", output))
        peers = [plan.get(("print", p, output)) for p in PEERS]
        fastest = min(peers, key=lambda c: c.wall())
        results.append(Target(f"1,000 tests printing 200 KiB each, capture on, {output}: ours / fastest peer",
                              Ratios(wall_ratios(ours, *peers)), limit,
                              f"{fmt_time(ours.wall())} against {SYSTEM_NAMES[fastest.system]} "
                              f"{fmt_time(fastest.wall())}"))
    for output in ("pipe", "null"):
        plain = plan.get(("print", "ryn-nocapture", output))
        floor = plan.get(("print", "floor_print", output))
        results.append(Target(f"the same with --no-capture, {output}: ours / the C library's unbuffered stdout "
                              f"with {plan.threads} bodies at once", Ratios(wall_ratios(plain, floor)), 1.0,
                              f"{fmt_time(plain.wall())} against {fmt_time(floor.wall())}"))
    captured_pages = PRINT_TESTS * PRINT_BYTES_PER_TEST / (2 * 1024 * 1024)
    for output in ("pipe", "null"):
        ours = plan.get(("print", "ryn", output))
        peers = [plan.get(("print", p, output)) for p in PEERS]

        def fault_ratio(i, ours=ours, peers=peers):
            return ours.samples[i][2] / (2 * min(p.samples[i][2] for p in peers) + captured_pages)
        results.append(Target(f"page faults of the printing tests, {output}: ours / (2 x fewest of a peer "
                              f"+ one per 2 MiB captured)", Ratios(per_round(fault_ratio, ours, *peers)), 1.0,
                              f"{ours.faults():,.0f} faults against {min(p.faults() for p in peers):,.0f} "
                              f"(fewest of a peer) and {captured_pages:.0f} pieces of 2 MiB"))
    captured_kib = PRINT_TESTS * PRINT_BYTES_PER_TEST / 1024
    for output in ("pipe", "null"):
        ours = plan.get(("print", "ryn", output))
        empty = plan.get(("print", "ryn-empty", output))
        results.append(Target(f"printing tests, {output}: (peak RSS - RSS of as many empty tests) / captured bytes",
                              Ratios(per_round(lambda i: (ours.samples[i][1] - empty.samples[i][1]) / captured_kib,
                                               ours, empty)), 1.5,
                              f"{fmt_rss(ours.rss())} - {fmt_rss(empty.rss())} for {fmt_rss(captured_kib)}"))
    return results


def scale_targets(plan):
    results = []
    limits = {"pretty": 2.5, "terse": 3.0, "json": 1.0, "junit": 1.0}
    gtest_format = {"pretty": "its default output", "terse": "--gtest_brief=1", "json": "its JSON file",
                    "junit": "its XML file"}
    for fmt in FORMATS:
        ours = plan.get(trivial_key("ryn", SCALE_TESTS, fmt, "default", "pipe"))
        gtest = plan.get(trivial_key("gtest", SCALE_TESTS, fmt, "default", "pipe"))
        results.append(Target(f"100,000 trivial tests, {fmt}, default thread count: ours / GoogleTest "
                              f"({gtest_format[fmt]})", Ratios(wall_ratios(ours, gtest)), limits[fmt],
                              f"{fmt_time(ours.wall())} against {fmt_time(gtest.wall())}"))
    ours = plan.get(("startup", "ryn"))
    gtest = plan.get(("startup", "gtest"))
    results.append(Target("a 6-test program's whole run: ours / GoogleTest", Ratios(wall_ratios(ours, gtest)), 1.2,
                          f"{fmt_time(ours.wall() / ours.repeat)} against {fmt_time(gtest.wall() / gtest.repeat)}"))
    registered = plan.get(("help", "ryn", "registered"))
    static = plan.get(("help", "ryn", "static"))
    results.append(Target("peak RSS at --help with 100,000 registered checks / the same tests in a static list",
                          Ratios(per_round(lambda i: registered.samples[i][1] / static.samples[i][1],
                                           registered, static)), 1.2,
                          f"{fmt_rss(registered.rss())} against {fmt_rss(static.rss())}"))
    for output in ("pipe", "null"):
        exact = plan.get(("exact", "ryn", "list", output))
        list3 = plan.get(("exact", "ryn3", "list", output))
        help_big = plan.get(("exact", "ryn", "help", output))
        help3 = plan.get(("exact", "ryn3", "help", output))

        def exact_ratio(i, exact=exact, list3=list3, help_big=help_big, help3=help3):
            startup = max(help_big.samples[i][0] - help3.samples[i][0], 0.0)
            return exact.samples[i][0] / (list3.samples[i][0] + startup)
        startup = max(help_big.wall() - help3.wall(), 0.0) / help_big.repeat
        results.append(Target(f"--list --exact 3 of 100,000 / (--list of 3 tests + start-up of the larger "
                              f"program), {output}, in every round",
                              Ratios(per_round(exact_ratio, exact, list3, help_big, help3)), 1.1,
                              f"{fmt_time(exact.wall() / exact.repeat)} against "
                              f"{fmt_time(list3.wall() / list3.repeat)} + {fmt_time(startup)}", every_round=True))
    return results


def floor_targets(plan, crossing, cross_rows):
    results = []
    for floor in ("floor_thread", "floor_own"):
        for th in ("1", "default"):
            worst = None
            for fmt in ("pretty",):
                for output in ("pipe", "null"):
                    ratios = Ratios(wall_ratios(plan.get(trivial_key("ryn", 10000, fmt, th, output)),
                                                plan.get(trivial_key(floor, 10000, fmt, th, output))))
                    if worst is None or ratios.median() > worst[0].median():
                        worst = (ratios, f"10,000 tests, {fmt}, {output}")
            label = "1 thread" if th == "1" else f"default count ({plan.threads})"
            results.append(Target(f"trivial tests, {label}: ours / {SYSTEM_NAMES[floor]} (worst case)",
                                  worst[0], 1.25, worst[1]))
    cross = next(r for r in cross_rows if r[0] == 50)
    results.append(Target("1,000 tests of 50 us of work each: ours / fastest sequential peer", cross[4], 1.0,
                          f"ours beats the fastest peer from {crossing} us per test upward" if crossing is not None
                          else "no crossover"))
    ideal = math.ceil(64 / plan.threads) * 0.020
    for output in ("pipe", "null"):
        sleep = plan.get(("sleep", "ryn", output))
        results.append(Target(f"64 sleeping tests, {output}: wall / (ceil(64/{plan.threads}) x 20 ms)",
                              Ratios([s[0] / ideal for s in sleep.samples]), 1.2,
                              f"{fmt_time(sleep.wall())} against {fmt_time(ideal)}"))
    return results


def targets_table(title, results):
    table = Table(title, ["target", "min / median of the per-round ratios", "limit", "met", "medians"])
    for t in results:
        rule = "every round" if t.every_round else "median"
        table.rows.append([t.name, fmt_pair(t.ratios) + (f" (max {fmt_ratio(t.ratios.max())})" if t.every_round else ""),
                           f"{fmt_ratio(t.limit)} ({rule})", "yes" if t.met() else "**no**", t.detail])
    return table


# ---------------------------------------------------------------- workload tables


def trivial_table(plan):
    systems = ["ryn", "floor_thread", "floor_own", "floor_plain"] + PEERS
    header = (["format", "threads", "output"] + [SYSTEM_NAMES[s] for s in systems]
              + ["ours / thread floor", "ours / runner-style floor", "ours / fastest peer", "ours per test"])
    table = Table("Trivial passing tests against the thread floors, 10,000 tests (median wall / peak RSS; "
                  "ratios min / median per round)", header)
    for fmt in ("pretty", "terse"):
        for th in ("1", "default"):
            for output in ("pipe", "null"):
                cs = [plan.configs.get(trivial_key(s, 10000, fmt, th, output)) for s in systems]
                th_text = "1" if th == "1" else f"default ({plan.threads})"

                def vs(c, ours=cs[0]):
                    return fmt_pair(Ratios(wall_ratios(ours, c))) if c else "-"
                table.rows.append([fmt, th_text, output] + [cell(c) if c else "-" for c in cs]
                                  + [vs(cs[1]), vs(cs[2]), fmt_pair(Ratios(wall_ratios(cs[0], *cs[4:]))),
                                     f"{cs[0].wall() / 10000 * 1e6:.1f} us"])
    table.notes.append(
        "The thread floors keep as many threads in flight as ours, write one report line per test, and run "
        "right after each of our pretty runs. The thread floor creates its threads plainly; the runner-style "
        "floor handles them as ours does (stacks of its own, and with one thread the start on its own CPU, "
        "which ours, with two CPUs at most, leaves to the system after writing report lines into a pipe) "
        "but creates every thread on its main thread, where ours, with several threads, lets a finishing "
        "test's thread start the next test. The peers and the plain floor run tests one after another "
        "whatever the thread setting, so their numbers repeat across it.")
    return table


def scale_table(plan):
    header = ["format", "output", "ours", "GoogleTest", "doctest", "Catch2", "ours / GoogleTest", "ours / doctest",
              "ours per test"]
    table = Table("100,000 trivial tests in every format, ours at the default thread count "
                  "(median wall / peak RSS; ratios min / median per round)", header)
    rows = [(fmt, "pipe") for fmt in FORMATS]
    for fmt, output in rows:
        ours = plan.get(trivial_key("ryn", SCALE_TESTS, fmt, "default", output))
        gtest = plan.get(trivial_key("gtest", SCALE_TESTS, fmt, "default", output))
        doctest = plan.get(trivial_key("doctest", SCALE_TESTS, fmt, "default", output))
        catch2_key = trivial_key("catch2", SCALE_TESTS, fmt, "default", output)
        catch2 = cell(plan.get(catch2_key)) if catch2_key in plan.configs else "-"
        table.rows.append([fmt, output, cell(ours), cell(gtest), cell(doctest), catch2,
                           fmt_pair(Ratios(wall_ratios(ours, gtest))), fmt_pair(Ratios(wall_ratios(ours, doctest))),
                           f"{ours.wall() / SCALE_TESTS * 1e6:.1f} us"])
    table.notes.append(
        "Formats: ours `--format pretty|terse|json|junit` (the last two with `-Z unstable-options`) to "
        "standard output; GoogleTest its default output, `--gtest_brief=1`, and `--gtest_output=json:` or "
        "`xml:` into a file in a scratch directory (its console output still goes to standard output); "
        "doctest `--duration=true`, its default, `--reporters=xml` and `--reporters=junit`; Catch2 "
        "`--durations yes` and its default.")
    return table


def startup_table(plan):
    table = Table(f"Start-up (each round runs every program {SHORT_REPEAT} times back to back; mean wall per run "
                  "/ peak RSS)", ["program", "ours", "GoogleTest", "Catch2", "doctest", "ours / GoogleTest"])
    ours = plan.get(("startup", "ryn"))
    peers = [plan.get(("startup", p)) for p in PEERS]
    table.rows.append(["6 empty tests, whole run, into a pipe", cell(ours)] + [cell(p) for p in peers]
                      + [fmt_pair(Ratios(wall_ratios(ours, peers[0])))])
    static = plan.get(("help", "ryn", "static"))
    registered = plan.get(("help", "ryn", "registered"))
    table.rows.append(["--help with 100,000 tests in a static list", cell(static), "-", "-", "-", "-"])
    table.rows.append(["--help with 100,000 registered checks", cell(registered), "-", "-", "-", "-"])
    run = plan.get(("registered", "ryn", "run"))
    table.rows.append(["100,000 registered checks, whole run, terse", cell(run), "-", "-", "-", "-"])
    return table


def listing_table(plan):
    table = Table("Listing 100,000 tests", ["system", "output", "median wall / peak RSS", "ours (pretty) / this"])
    for output in ("pipe", "null"):
        ours = plan.get(("list", "ryn", "pretty", output))
        for label, key in [("ours, pretty", ("list", "ryn", "pretty", output)),
                           ("ours, JSON", ("list", "ryn", "json", output))] + \
                          [(SYSTEM_NAMES[p], ("list", p, output)) for p in PEERS]:
            c = plan.get(key)
            table.rows.append([label, output, cell(c), fmt_pair(Ratios(wall_ratios(ours, c)))])
    return table


def exact_table(plan):
    table = Table("Three tests out of 100,000 by exact name (the runs of ours are repeated "
                  f"{SHORT_REPEAT} times per round; mean wall per run)",
                  ["system", "what", "output", "median wall / peak RSS"])
    for output in ("pipe", "null"):
        rows = [("ours, 100,000 tests", "run --exact 3 names", ("exact", "ryn", "run", output)),
                ("ours, 100,000 tests", "--list --exact 3 names", ("exact", "ryn", "list", output)),
                ("ours, 100,000 tests", "--help (start-up)", ("exact", "ryn", "help", output)),
                ("ours, 3 tests", "run all 3", ("exact", "ryn3", "run", output)),
                ("ours, 3 tests", "--list", ("exact", "ryn3", "list", output)),
                ("ours, 3 tests", "--help (start-up)", ("exact", "ryn3", "help", output))]
        rows += [(SYSTEM_NAMES[p] + ", 100,000 tests", "filter 3 names", ("exact", p, output)) for p in PEERS]
        for label, what, key in rows:
            table.rows.append([label, what, output, cell(plan.get(key))])
    return table


def sleep_table(plan):
    table = Table("64 tests that sleep 20 ms each (ours at the default thread count)",
                  ["output"] + ["ours"] + [SYSTEM_NAMES[p] for p in PEERS] + [f"ours / {SYSTEM_NAMES[p]}" for p in PEERS])
    for output in ("pipe", "null"):
        ours = plan.get(("sleep", "ryn", output))
        peers = [plan.get(("sleep", p, output)) for p in PEERS]
        table.rows.append([output, cell(ours)] + [cell(c) for c in peers]
                          + [fmt_pair(Ratios(wall_ratios(ours, c))) for c in peers])
    return table


def print_table(plan):
    captured_mib = PRINT_TESTS * PRINT_BYTES_PER_TEST / 1024 / 1024
    table = Table(f"1,000 tests printing 100 KiB from the body and 100 KiB from a thread "
                  f"({captured_mib:.1f} MiB in all; median wall / peak RSS / page faults)",
                  ["output", "ours", "ours, 1,000 empty tests"] + [SYSTEM_NAMES[p] for p in PEERS]
                  + ["ours / fastest peer", "ours, --no-capture", f"unbuffered stdout floor, {plan.threads} bodies",
                     "--no-capture / floor"])
    for output in ("pipe", "null"):
        ours = plan.get(("print", "ryn", output))
        empty = plan.get(("print", "ryn-empty", output))
        plain = plan.get(("print", "ryn-nocapture", output))
        floor = plan.get(("print", "floor_print", output))
        peers = [plan.get(("print", p, output)) for p in PEERS]

        def full(c):
            return f"{cell(c)} / {c.faults():,.0f}"
        table.rows.append([output, full(ours), full(empty)] + [full(c) for c in peers]
                          + [fmt_pair(Ratios(wall_ratios(ours, *peers))), full(plain), full(floor),
                             fmt_pair(Ratios(wall_ratios(plain, floor)))])
    table.notes.append(
        "Ours captures every test's output; the peers do not capture and pass the text straight through. "
        "With --no-capture ours passes the text through too; the floor prints the same bodies through the C "
        "library's unbuffered stdout, with as many bodies at once as ours runs tests, right after each of "
        "our --no-capture runs.")
    return table


def crossover_table(plan, rows, crossing):
    table = Table(f"Crossover: 1,000 tests that each keep a CPU busy (ours at the default count, {plan.threads} "
                  "threads)", ["work per test", "ours"] + [SYSTEM_NAMES[p] for p in PEERS]
                  + ["fastest peer", "ours / fastest, min / median per round"])
    for us, ours, fastest, peer_times, ratios in rows:
        table.rows.append([f"{us} us", fmt_time(ours)] + [fmt_time(peer_times[p]) for p in PEERS]
                          + [SYSTEM_NAMES[fastest], fmt_pair(ratios)])
    if crossing is None:
        table.notes.append("Ours does not beat the fastest peer at any measured duration.")
    else:
        table.notes.append(f"Ours beats the fastest sequential peer (by median) from {crossing} us of work per test "
                           f"upward ({plan.threads} hardware threads).")
    return table


def plot(plan, out_png, work_dir):
    series = [("ours, 1 thread", "ryn", "1", (1000, 10000)),
              (f"ours, {plan.threads} threads", "ryn", "default", (1000, 10000, SCALE_TESTS)),
              ("thread floor, 1 thread", "floor_thread", "1", (1000, 10000)),
              (f"thread floor, {plan.threads} threads", "floor_thread", "default", (1000, 10000)),
              ("runner-style floor, 1 thread", "floor_own", "1", (1000, 10000)),
              (f"runner-style floor, {plan.threads} threads", "floor_own", "default", (1000, 10000)),
              ("plain floor", "floor_plain", "1", (1000, 10000))] + \
             [(SYSTEM_NAMES[p], p, "1", (1000, 10000, SCALE_TESTS)) for p in PEERS]
    data_path = os.path.join(work_dir, "per_test_cost.dat")
    with open(data_path, "w") as f:
        for label, system, th, sizes in series:
            f.write(f'"{label}"\n')
            for n in sizes:
                c = plan.get(trivial_key(system, n, "pretty", th, "pipe"))
                f.write(f"{n} {c.wall() / n * 1e6:.4f}\n")
            f.write("\n\n")
    script = f"""
set terminal pngcairo size 900,600 font ",11"
set output "{out_png}"
set title "Per-test cost of trivial passing tests (pretty report into a pipe, whole machine)"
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


# ---------------------------------------------------------------- results


def machine_description():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} cores, {model}, Linux {platform.release()}"


def commit_description():
    try:
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--",
                                "runner", "bench/CMakeLists.txt", "bench/generate.py", "bench/bench_body.hpp",
                                "bench/bench_crash.hpp",
                                "bench/floor_print.cpp", "bench/floor_thread.cpp", "bench/floor_plain.cpp",
                                "bench/measure.cpp", "bench/drain.cpp"],
                               capture_output=True, text=True).stdout.strip()
    except OSError:
        return "unknown"
    return commit + (" with uncommitted changes to the runner or the workloads" if dirty else "")


def load_average():
    try:
        return os.getloadavg()
    except OSError:
        return (float("nan"),) * 3


def save_data(path, label, plan, runs, started, loads, commit):
    data = {
        "label": label,
        "threads": plan.threads,
        "cpus": usable_cpus(),
        "machine": machine_description(),
        "commit": commit,
        "started": started,
        "load_before": loads[0],
        "load_after": loads[1],
        "runs": runs,
        "samples": [[list(c.key), c.samples] for c in plan.configs.values() if c.samples],
        "worker_starts": [[list(c.key), c.worker_starts] for c in plan.configs.values()
                          if c.samples and c.worker_starts is not None],
    }
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(data, f, indent=0)
        f.write("\n")


def load_data(path):
    with open(path) as f:
        data = json.load(f)
    plan = build_plan("", data["threads"], "")
    for key, samples in data["samples"]:
        key = tuple(key)
        if key in plan.configs:
            plan.configs[key].samples = [tuple(s) for s in samples]
    for key, count in data.get("worker_starts", []):
        key = tuple(key)
        if key in plan.configs:
            plan.configs[key].worker_starts = count
    return data, plan


def complete(plan):
    return all(c.samples and (c.worker_starts is not None or not c.count_workers) for c in plan.configs.values())


def data_title(data):
    if data["label"] == "all":
        return f"Whole machine: {len(data['cpus'])} CPUs, default thread count {data['threads']}"
    return f"Pinned to {len(data['cpus'])} CPUs (`make bench CORES={len(data['cpus'])}`), default thread count " \
           f"{data['threads']}"


def data_description(data):
    return (f"Measured on {data['machine']}, commit {data['commit']}, started {data['started']} UTC; "
            f"{data['runs']} rounds; load average {data['load_before']:.1f} before and {data['load_after']:.1f} "
            f"after (the machine is shared).")


NOTES = """\
## How these numbers are taken

Each round runs every configuration once, ours and the peers one after
another, and every comparison is made within a round: "min / median" are
the smallest and the median of the per-round ratios (ours in round i over
the other system in round i; against several peers, over the fastest of
them in that round). A target is met when the median ratio is within its
limit; the `--exact` target must hold in every round. Programs that finish
in milliseconds run several times back to back per round and their sum is
the round's sample. Wall time is measured around fork and wait4 of the
program alone; peak RSS and page faults are the program's own from wait4.
Output goes to a pipe read by a process that discards it, or to /dev/null.

Ours runs every test on a thread of its own and joins it after its
result; the peers run tests one after another on one thread. With one
thread, the runner creates each test's thread on its own CPU, which it
leaves idle while it waits, and yields that CPU to the thread once the
result is in, so the thread has ended when it is joined; only with two
CPUs at most, when the report lines written just before the test went into
a pipe, whose reader they woke on the runner's CPU, does the system place
the test's thread instead. With several, the runner starts the first
tests, and from then on a finishing test's thread claims the next test of
the queue and starts it on the CPU it is leaving (unless the runner is far
behind in taking results, each of which holds a stack); the runner's thread
announces the starts, collects the results and writes the report. Into a
pipe or a file with capture on, as in every run here, the report gathers
its pieces and writes many lines at once (with one thread, what it has
before each test starts; with several, once its oldest line has waited
20 ms, or 64 KiB have gathered). The
thread floor (bench/floor_thread.cpp) is the cost of that isolation alone:
create a thread per empty test, join it, write the report line. The
runner-style floor handles its threads as ours does (stacks of its own,
reused; with one thread the start on the creator's CPU) but creates every
thread on its main thread. The generated test sources of every system are
compiled without optimization (at -O2 the peers' registration macros take
minutes per thousand tests); the runners themselves (our libraries, the
peers' libraries and mains) are optimized.

Checks registered with RYN_TEST are one pointer each in the program's
`ryn_tests` section; the runner sorts those pointers by name where the
linker put them (a list already in name order is only read) before the
command line is read, and reads the tests through them without copying
any; only the rows of tables and type lists, built at run time, are sorted
apart and merged with them into one list of pointers. `--help` of 100,000
registered checks is compared with the same tests in a static list.

The --exact target holds selecting three tests out of 100,000 to the
listing of a 3-test program plus the start-up of the larger program
(its `--help` less the `--help` of the 3-test program): loading the
program relocates the whole static test list before `main`, and that pass
is the program's, not the runner's.

Printing tests: with capture on, each print of a test appends to that
test's own buffer at the print entry point, without taking the stdout
stream's lock. A test's first kibibyte goes as printed into a list of
chunks from the runner's own memory (large mappings with transparent huge
pages asked for where the system offers them), each chunk about as large as
what the output keeps so far, so an output grows without being moved;
past that kibibyte the bytes collect in a 64 KiB staging block from a
pool (one for each test in flight past its first kibibyte, given back
when the runner takes the output and reused by later tests, so its pages
are already in memory) and go into the chunks a block at a time,
compressed by the runner's own LZ-style block compressor when that saves
an eighth, as printed otherwise. Each test's 200 KiB of these repeated
lines take about 1.2 KB. The report reads the chunks in place and
decompresses one block at a time into a buffer of a block's size, and the
report state keeps every test's output to the end of the run. With
--no-capture every print goes through the C library's one
unbuffered stdout, whose lock serializes the printing threads.
"""


class Helpers:
    """What bench/isolation.py uses of this file."""
    Ratios = Ratios
    Target = Target
    Table = Table
    cell = staticmethod(cell)
    fmt_pair = staticmethod(fmt_pair)
    fmt_time = staticmethod(fmt_time)
    wall_ratios = staticmethod(wall_ratios)
    per_round = staticmethod(per_round)


def all_targets(data, plan):
    cross_rows, crossing = crossover(plan)
    return (print_targets(plan, len(data["cpus"]) == 2) + scale_targets(plan)
            + floor_targets(plan, crossing, cross_rows) + isolation.isolation_targets(plan, trivial_key, Helpers))


def write_results(path, datasets, plotted):
    lines = ["# Benchmarks against peer C++ test runners", "",
             "Generated by `make bench` (bench/run.py) from the raw samples in bench/data/; "
             "`make bench CORES=2` measures the same pinned to two CPUs. Nothing here is written by hand.", "",
             NOTES]
    lines += ["## Targets", ""]
    for data, plan in datasets:
        results = all_targets(data, plan)
        table = targets_table(data_title(data), results)
        table.notes.insert(0, data_description(data))
        met = sum(t.met() for t in results)
        table.notes.append(f"{met} of {len(results)} targets met.")
        lines.append(table.markdown())
    for data, plan in datasets:
        cross_rows, crossing = crossover(plan)
        lines += [f"## Workloads: {data_title(data).lower()[0]}{data_title(data)[1:]}", "", data_description(data), ""]
        tables = [print_table(plan), scale_table(plan), startup_table(plan), trivial_table(plan),
                  listing_table(plan), exact_table(plan), sleep_table(plan),
                  crossover_table(plan, cross_rows, crossing)] + isolation.isolation_tables(plan, trivial_key, Helpers)
        for table in tables:
            lines.append(table.markdown())
    if plotted:
        lines += ["## Per-test cost against list size (whole machine)", "", "![per-test cost](per_test_cost.png)", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def data_sets():
    """Every complete data file in bench/data, the whole machine first."""
    found = []
    if os.path.isdir(DATA_DIR):
        for name in sorted(os.listdir(DATA_DIR)):
            if not name.endswith(".json"):
                continue
            data, plan = load_data(os.path.join(DATA_DIR, name))
            if complete(plan):
                found.append((data, plan))
            else:
                log(f"{name} lacks configurations of the current plan: left out (run it again)")
    found.sort(key=lambda d: (d[0]["label"] != "all", d[0]["label"]))
    return found


def main():
    parser = argparse.ArgumentParser(description="Benchmarks against peer C++ test runners.")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"), help="build directory")
    parser.add_argument("--runs", type=int, default=5, help="rounds")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--cores", type=int, default=0, help="pin the measurements to this many CPUs")
    parser.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"))
    parser.add_argument("--plot", default=os.path.join(HERE, "per_test_cost.png"))
    parser.add_argument("--only", help="regular expression: measure only configurations whose key matches, "
                                       "print them, and write nothing")
    parser.add_argument("--render", action="store_true", help="only write RESULTS.md from bench/data")
    args = parser.parse_args()

    if args.render:
        write_results(args.results, data_sets(), os.path.exists(args.plot))
        log(f"wrote {args.results}")
        return 0

    cpus = usable_cpus()
    if args.cores and args.cores > len(cpus):
        raise SystemExit(f"--cores {args.cores}: only {len(cpus)} CPUs are usable here")
    # The build runs on every CPU; the measurements on the chosen ones.
    plan_threads = args.cores if args.cores else default_thread_count()
    with tempfile.TemporaryDirectory(prefix="ryn-bench-") as scratch:
        bin_dir = os.path.join(args.build, "bench", "build", "bin")
        plan = build_plan(bin_dir, plan_threads, scratch)
        configs = list(plan.configs.values())
        programs = None
        if args.only:
            chosen = [c for c in configs if re.search(args.only, repr(c.key))]
            # A chosen configuration's pairs run with it; a chosen pair whose
            # leader is not chosen runs on its own.
            for leader in configs:
                if leader not in chosen:
                    for follower in leader.pairs:
                        follower.is_pair = False
            configs = list({id(c): c for c in chosen + [f for c in chosen for f in c.pairs]}.values())
            # Only what the chosen configurations run: the full set of
            # generated programs takes many minutes to build.
            programs = {os.path.basename(c.argv[0]) for c in configs}
        # The commit the programs are built from, before anything can move.
        commit = commit_description()
        build(args.build, args.jobs, programs)
        if args.cores:
            os.sched_setaffinity(0, cpus[:args.cores])
        if default_thread_count() != plan_threads:
            raise SystemExit(f"the runner would see {default_thread_count()} CPUs, the plan expects {plan_threads}")
        started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
        loads = [load_average()[0]]
        begun = time.time()
        tools = {name: os.path.join(bin_dir, name) for name in ("drain", "measure")}
        measure_all(configs, tools, args.runs, scratch)
        loads.append(load_average()[0])
        log(f"measured in {time.time() - begun:.0f} s")
    if args.only:
        for c in configs:
            starts = f", {c.worker_starts} worker starts" if c.worker_starts is not None else ""
            print(f"{c.key}: {fmt_time(c.wall() / c.repeat)} / {fmt_rss(c.rss())} / {c.faults():,.0f} faults  "
                  f"({len(c.samples)} rounds{starts})")
        return 0

    label = f"cores-{args.cores}" if args.cores else "all"
    save_data(os.path.join(DATA_DIR, f"{label}.json"), label, plan, args.runs, started, loads, commit)
    if not args.cores:
        plot(plan, os.path.abspath(args.plot), os.path.join(args.build, "bench"))
    datasets = data_sets()
    for data, p in datasets:
        print(targets_table(data_title(data), all_targets(data, p)).text())
    write_results(args.results, datasets, os.path.exists(args.plot))
    log(f"wrote {args.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
