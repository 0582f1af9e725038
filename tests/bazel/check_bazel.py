#!/usr/bin/env python3
"""Builds the self-test and an outside project's checks with Bazel, from source, and checks what Bazel saw.

Usage: check_bazel.py [--build BUILD_DIR] [--jobs N]

Runs `bazel test` offline in two workspaces: the repository's own (its root:
the runner's layers, the driver library and //:ryn-driver-selftest), and the
outside project of tests/bazel/outside, which takes this repository in as
@ryn with local_repository and registers its own checks with RYN_TEST. No
CMake output is used. The repositories that Bazel's tools would download are
the stubs in bazel/stubs and Debian's rules_java, as both WORKSPACE files
say. Bazel's output tree stays in BUILD_DIR/bazel (where the repository's
.bazelrc puts it too), both servers are shut down at the end, and every Bazel
command has a time limit.

Checks, each reported as "ok - ..." or "not ok - ..." (exit status 1 when any
failed):
  - `bazel test //:ryn-driver-selftest` (three shards) passes, each shard's
    log shows it ran exactly one of the three checks, and the three test.xml
    files validate against the JUnit schema and hold the three checks;
  - with --test_filter=framing only the framing check runs, on one shard;
  - the outside project's `bazel test //:checks` (three shards) passes, the
    shards run its checks between them, each once, and count the ignored one;
  - its `bazel test //:failing_checks` fails, and its test.xml names the
    failed check.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

SOURCE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(SOURCE, "..", ".."))
OUTSIDE = os.path.join(SOURCE, "outside")
SCHEMA = os.path.join(ROOT, "tests", "data", "junit-10.xsd")
CHECKS = [
    "tests::decodes_every_ryn21_exception_type",
    "tests::detects_reused_host_transfer_storage",
    "tests::framing_marks_final_packet",
]
# `bazel test` exits with 3 when everything built but a test failed.
TESTS_FAILED = 3


class Report:
    def __init__(self):
        self.failures = 0

    def check(self, condition, what, detail=""):
        if condition:
            print(f"ok - {what}", flush=True)
        else:
            self.failures += 1
            print(f"not ok - {what}", flush=True)
            if detail:
                for line in str(detail).rstrip("\n").split("\n"):
                    print(f"    {line}", flush=True)
        return condition


def mask_durations(text):
    return re.sub(r"\b[0-9]+\.[0-9]+s\b", "<T>s", text)


def runner_output(log_path):
    """What the test program printed: the test log after Bazel's header."""
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    header_end = log.find("-" * 20)
    if header_end < 0:
        return log
    return log[log.index("\n", header_end) + 1:]


def in_finishing_order(text):
    """The report with its "test ..." lines sorted: checks on parallel threads finish in any order."""
    lines = text.split("\n")
    tests = [i for i, line in enumerate(lines) if line.startswith("test ") and " ... " in line]
    for i, line in zip(tests, sorted(lines[i] for i in tests)):
        lines[i] = line
    return "\n".join(lines)


def pretty_ok(lines, filtered):
    """The pretty report of a run whose every check passed or was ignored."""
    count = f"{len(lines)} test" if len(lines) == 1 else f"{len(lines)} tests"
    passed = sum(1 for line in lines if line.endswith(" ... ok"))
    ignored = len(lines) - passed
    text = f"\nrunning {count}\n"
    text += "".join(f"{line}\n" for line in sorted(lines))
    text += (f"\ntest result: ok. {passed} passed; 0 failed; {ignored} ignored; 0 measured; "
             f"{filtered} filtered out; finished in <T>s\n\n")
    return text


def schema_errors(path):
    result = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, path], capture_output=True, text=True)
    return None if result.returncode == 0 else result.stderr


def testcases(path):
    """(full test name, "passed" or "failed") for each testcase of the runner's document."""
    root = ElementTree.parse(path).getroot()
    suites = root.findall("testsuite")
    # Bazel writes a document of its own when a test program writes none; the
    # runner's one has this suite, with this program's fixed attributes.
    if len(suites) != 1 or suites[0].get("name") != "test" or suites[0].get("package") != "test":
        return None
    cases = []
    for case in suites[0].findall("testcase"):
        outcome = "failed" if case.find("failure") is not None else "passed"
        cases.append((case.get("classname") + "::" + case.get("name"), outcome))
    return cases


def skipped_count(path):
    """The skipped count of the runner's document; None when there is none."""
    try:
        suites = ElementTree.parse(path).getroot().findall("testsuite")
    except (OSError, ElementTree.ParseError):
        return None
    return int(suites[0].get("skipped")) if len(suites) == 1 else None


class Bazel:
    def __init__(self, workspace, work, symlink_prefix, jobs, timeout):
        self.workspace = workspace
        self.work = work
        self.timeout = timeout
        self.startup = ["bazel", "--nohome_rc",
                        f"--output_user_root={os.path.join(work, 'output_user_root')}",
                        # A server that outlives a killed check goes away on its own.
                        "--max_idle_secs=300"]
        self.options = [
            "--color=no", "--curses=no", "--noshow_progress",
            "--nocache_test_results",
            "--test_timeout=120",
            f"--jobs={jobs}",
            f"--symlink_prefix={symlink_prefix}",
            f"--repository_cache={os.path.join(work, 'repository_cache')}",
        ]
        self.testlogs = symlink_prefix + "testlogs"
        self.runs = 0

    def test(self, *arguments):
        """Runs `bazel test ARGUMENTS`; returns its status and where its output went."""
        self.runs += 1
        name = os.path.basename(self.workspace) or "root"
        log = os.path.join(self.work, f"bazel-test-{name}-{self.runs}.log")
        with open(log, "w") as out:
            try:
                status = subprocess.run(self.startup + ["test"] + self.options + list(arguments), cwd=self.workspace,
                                        stdout=out, stderr=subprocess.STDOUT, timeout=self.timeout).returncode
            except subprocess.TimeoutExpired:
                status = None
        return status, log

    def shutdown(self):
        subprocess.run(self.startup + ["shutdown"], cwd=self.workspace, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)


def tail(path, lines=40):
    with open(path, encoding="utf-8", errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def check_shards(report, logs, what, expected_outputs):
    """Each shard's log, schema check and testcases; returns all testcases."""
    cases = []
    total = len(expected_outputs)
    for shard, expected in enumerate(expected_outputs, 1):
        directory = os.path.join(logs, f"shard_{shard}_of_{total}")
        output = in_finishing_order(mask_durations(runner_output(os.path.join(directory, "test.log"))))
        report.check(output == expected, f"{what}: shard {shard} of {total} ran its share",
                     f"expected:\n{expected!r}\ngot:\n{output!r}")
        xml = os.path.join(directory, "test.xml")
        if not report.check(os.path.isfile(xml), f"{what}: shard {shard} of {total} has a test.xml"):
            continue
        errors = schema_errors(xml)
        report.check(errors is None, f"{what}: shard {shard} of {total} test.xml validates against the JUnit schema",
                     errors)
        found = testcases(xml)
        if report.check(found is not None, f"{what}: shard {shard} of {total} test.xml is the runner's document",
                        open(xml).read()):
            cases.extend(found)
        report.check(os.path.exists(os.path.join(directory, "test.shard")),
                     f"{what}: shard {shard} of {total} said it honours the split")
    return cases


def check_no_size_warning(report, log, what):
    """Bazel warns when a test's size asks for far more time than the test takes."""
    with open(log, encoding="utf-8", errors="replace") as f:
        warnings = [line for line in f if "size is too big" in line]
    report.check(not warnings, f"{what}: Bazel finds no test's size too big", "".join(warnings))


def check_selftest(report, bazel):
    logs = os.path.join(bazel.testlogs, "ryn-driver-selftest")
    status, log = bazel.test("//:ryn-driver-selftest")
    report.check(status == 0, "bazel test //:ryn-driver-selftest builds from source and passes", tail(log))
    check_no_size_warning(report, log, "//:ryn-driver-selftest")
    cases = check_shards(report, logs, "//:ryn-driver-selftest",
                         [pretty_ok([f"test {name} ... ok"], 2) for name in CHECKS])
    report.check(sorted(cases) == [(name, "passed") for name in CHECKS],
                 "//:ryn-driver-selftest: the three test.xml files hold the three checks between them, passed",
                 cases)

    status, log = bazel.test("//:ryn-driver-selftest", "--test_filter=framing")
    report.check(status == 0, "bazel test //:ryn-driver-selftest --test_filter=framing passes", tail(log))
    cases = check_shards(report, logs, "--test_filter=framing",
                         [pretty_ok([f"test {CHECKS[2]} ... ok"], 2), pretty_ok([], 3), pretty_ok([], 3)])
    report.check(cases == [(CHECKS[2], "passed")], "--test_filter=framing: the documents hold the framing check alone",
                 cases)


def check_outside(report, bazel):
    status, log = bazel.test("//:checks")
    report.check(status == 0, "outside: bazel test //:checks builds the runner as @ryn and passes", tail(log))
    check_no_size_warning(report, log, "outside //:checks")
    # The runner gives shard i of n every n-th check in name order, from the i-th.
    cases = check_shards(report, os.path.join(bazel.testlogs, "checks"), "outside //:checks", [
        pretty_ok(["test outside::adds ... ok", "test outside::waits_for_hardware ... ignored, no board here"], 2),
        pretty_ok(["test outside::counts_frames ... ok"], 3),
        pretty_ok(["test outside::joins_words ... ok"], 3),
    ])
    # An ignored check never ran: the document counts it as skipped, with no testcase.
    report.check(sorted(cases) == [("outside::adds", "passed"), ("outside::counts_frames", "passed"),
                                   ("outside::joins_words", "passed")],
                 "outside //:checks: the test.xml files hold each check that ran once, passed", cases)
    skipped = [skipped_count(os.path.join(bazel.testlogs, "checks", f"shard_{shard}_of_3", "test.xml"))
               for shard in (1, 2, 3)]
    report.check(skipped == [1, 0, 0], "outside //:checks: the first shard's document counts the ignored check",
                 skipped)

    status, log = bazel.test("//:failing_checks")
    report.check(status == TESTS_FAILED, "outside: bazel test //:failing_checks fails because a check failed",
                 f"status {status}\n" + tail(log))
    directory = os.path.join(bazel.testlogs, "failing_checks")
    output = runner_output(os.path.join(directory, "test.log"))
    report.check("assertion `left == right` failed: frame 7\n" in output and "panicked at failing.cpp:14:5:\n" in output,
                 "outside //:failing_checks: the log has the failure report at the check's own position", output)
    xml = os.path.join(directory, "test.xml")
    if report.check(os.path.isfile(xml), "outside //:failing_checks has a test.xml"):
        errors = schema_errors(xml)
        report.check(errors is None, "outside //:failing_checks: test.xml validates against the JUnit schema", errors)
        cases = testcases(xml)
        report.check(cases is not None and sorted(cases) == [("outside::adds", "passed"),
                                                             ("outside::compares_lists", "failed")],
                     "outside //:failing_checks: test.xml names the failed check, the other passed",
                     cases if cases is not None else open(xml).read())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="the build directory whose bazel/ holds Bazel's output tree")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="Bazel's jobs")
    parser.add_argument("--timeout", type=int, default=600, help="seconds allowed for each bazel command")
    args = parser.parse_args()

    work = os.path.join(os.path.abspath(args.build), "bazel")
    os.makedirs(work, exist_ok=True)
    report = Report()
    own = Bazel(ROOT, work, os.path.join(work, "ryn-"), args.jobs, args.timeout)
    outside = Bazel(OUTSIDE, work, os.path.join(work, "outside-"), args.jobs, args.timeout)
    # A time limit from outside (make's `timeout`) still shuts the servers down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(124))
    try:
        check_selftest(report, own)
        check_outside(report, outside)
    finally:
        own.shutdown()
        outside.shutdown()

    print(f"{'FAILED' if report.failures else 'ok'}: {report.failures} failed checks", flush=True)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
