#!/usr/bin/env python3
"""Runs the built self-test under a real Bazel and checks what Bazel saw.

Usage: check_bazel.py --build BUILD_DIR

Copies the workspace of tests/bazel/workspace into BUILD_DIR/bazel, puts the
built self-test (BUILD_DIR/ryn-driver-selftest) and its mutant
(BUILD_DIR/fixtures/ryn-driver-selftest-mutant) beside its files and runs
`bazel test` there, offline: the three repositories Bazel would download are
overridden with the stubs in tests/bazel/stubs and Debian's own rules_java.
Bazel's output tree and caches stay under BUILD_DIR/bazel, its server is shut
down at the end, and every Bazel command has a time limit.

Checks, each reported as "ok - ..." or "not ok - ..." (exit status 1 when any
failed):
  - `bazel test //:selftest` (three shards) passes, each shard's log shows it
    ran exactly one of the three checks, and the three test.xml files validate
    against the JUnit schema and hold the three checks between them;
  - with --test_filter=framing only the framing check runs, on one shard;
  - `bazel test //:mutant_selftest` fails, and its test.xml names the failed
    framing check.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

CHECKS = [
    "tests::decodes_every_ryn21_exception_type",
    "tests::detects_reused_host_transfer_storage",
    "tests::framing_marks_final_packet",
]
SOURCE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(SOURCE, "..", "data", "junit-10.xsd")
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


def rules_java_dir():
    """Where Debian's bazel-rules-java keeps the repository (its WORKSPACE)."""
    listed = subprocess.run(["dpkg", "-L", "bazel-rules-java"], capture_output=True, text=True, check=True)
    for path in listed.stdout.split("\n"):
        if path.endswith("/WORKSPACE"):
            return os.path.dirname(path)
    sys.exit("check_bazel: bazel-rules-java lists no WORKSPACE file")


def mask_durations(text):
    return re.sub(r"\b[0-9]+\.[0-9]+s\b", "<T>s", text)


def runner_output(log_path):
    """What the self-test printed: the test log after Bazel's header."""
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    header_end = log.find("-" * 20)
    if header_end < 0:
        return log
    return log[log.index("\n", header_end) + 1:]


def pretty_ok(names, filtered):
    count = f"{len(names)} test" if len(names) == 1 else f"{len(names)} tests"
    text = f"\nrunning {count}\n"
    text += "".join(f"test {name} ... ok\n" for name in names)
    text += (f"\ntest result: ok. {len(names)} passed; 0 failed; 0 ignored; 0 measured; "
             f"{filtered} filtered out; finished in <T>s\n\n")
    return text


def schema_errors(path):
    result = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, path], capture_output=True, text=True)
    return None if result.returncode == 0 else result.stderr


def testcases(path):
    """(full test name, failed) for each testcase of the runner's document."""
    root = ElementTree.parse(path).getroot()
    suites = root.findall("testsuite")
    # Bazel writes a document of its own when a test program writes none; the
    # runner's one has this suite, with this program's fixed attributes.
    if len(suites) != 1 or suites[0].get("name") != "test" or suites[0].get("package") != "test":
        return None
    return [(case.get("classname") + "::" + case.get("name"), case.find("failure") is not None)
            for case in suites[0].findall("testcase")]


class Bazel:
    def __init__(self, workspace, work, timeout):
        self.workspace = workspace
        self.work = work
        self.timeout = timeout
        self.startup = ["bazel", "--nohome_rc", "--noworkspace_rc",
                        f"--output_user_root={os.path.join(work, 'output_user_root')}",
                        # A server that outlives a killed check goes away on its own.
                        "--max_idle_secs=300"]
        self.options = [
            # Debian's system bazelrc turns sandbox debugging on, which would
            # write the sandbox's own messages into every test log.
            "--nosandbox_debug",
            "--color=no", "--curses=no", "--noshow_progress",
            "--nocache_test_results",
            "--test_timeout=120",
            f"--repository_cache={os.path.join(work, 'repository_cache')}",
            f"--override_repository=remote_coverage_tools={os.path.join(SOURCE, 'stubs', 'remote_coverage_tools')}",
            f"--override_repository=rules_cc={os.path.join(SOURCE, 'stubs', 'rules_cc')}",
            f"--override_repository=rules_java={rules_java_dir()}",
        ]
        self.runs = 0

    def test(self, *arguments):
        """Runs `bazel test ARGUMENTS`; returns its status and where its output went."""
        self.runs += 1
        log = os.path.join(self.work, f"bazel-test-{self.runs}.log")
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


def check_shards(report, bazel, logs, what, expected_outputs):
    """Each shard's log, schema check and testcases; returns all testcases."""
    cases = []
    for shard, expected in enumerate(expected_outputs, 1):
        directory = os.path.join(logs, f"shard_{shard}_of_3")
        output = mask_durations(runner_output(os.path.join(directory, "test.log")))
        report.check(output == expected, f"{what}: shard {shard} of 3 ran its share",
                     f"expected:\n{expected!r}\ngot:\n{output!r}")
        xml = os.path.join(directory, "test.xml")
        if not report.check(os.path.isfile(xml), f"{what}: shard {shard} of 3 has a test.xml"):
            continue
        errors = schema_errors(xml)
        report.check(errors is None, f"{what}: shard {shard} of 3 test.xml validates against the JUnit schema", errors)
        found = testcases(xml)
        if report.check(found is not None, f"{what}: shard {shard} of 3 test.xml is the runner's document",
                        open(xml).read()):
            cases.extend(found)
        report.check(os.path.exists(os.path.join(directory, "test.shard")),
                     f"{what}: shard {shard} of 3 said it honours the split")
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--timeout", type=int, default=600, help="seconds allowed for each bazel command")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    work = os.path.join(build, "bazel")
    workspace = os.path.join(work, "workspace")
    # A fresh copy each time; Bazel's output tree beside it is kept and reused.
    shutil.rmtree(workspace, ignore_errors=True)
    shutil.copytree(os.path.join(SOURCE, "workspace"), workspace)
    shutil.copy2(os.path.join(build, "ryn-driver-selftest"), workspace)
    shutil.copy2(os.path.join(build, "fixtures", "ryn-driver-selftest-mutant"), workspace)

    report = Report()
    bazel = Bazel(workspace, work, args.timeout)
    # A time limit from outside (make's `timeout`) still shuts the server down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(124))
    logs = os.path.join(workspace, "bazel-testlogs")
    try:
        status, log = bazel.test("//:selftest")
        report.check(status == 0, "bazel test //:selftest passes", tail(log))
        cases = check_shards(report, bazel, os.path.join(logs, "selftest"), "//:selftest",
                             [pretty_ok([name], 2) for name in CHECKS])
        report.check(sorted(name for name, _ in cases) == CHECKS and not any(failed for _, failed in cases),
                     "//:selftest: the three test.xml files hold the three checks between them, passed", cases)

        status, log = bazel.test("//:selftest", "--test_filter=framing")
        report.check(status == 0, "bazel test //:selftest --test_filter=framing passes", tail(log))
        cases = check_shards(report, bazel, os.path.join(logs, "selftest"), "--test_filter=framing",
                             [pretty_ok([CHECKS[2]], 2), pretty_ok([], 3), pretty_ok([], 3)])
        report.check(cases == [(CHECKS[2], False)], "--test_filter=framing: the documents hold the framing check alone",
                     cases)

        status, log = bazel.test("//:mutant_selftest")
        report.check(status == TESTS_FAILED, "bazel test //:mutant_selftest fails because a test failed",
                     f"status {status}\n" + tail(log))
        xml = os.path.join(logs, "mutant_selftest", "test.xml")
        if report.check(os.path.isfile(xml), "//:mutant_selftest has a test.xml"):
            errors = schema_errors(xml)
            report.check(errors is None, "//:mutant_selftest: test.xml validates against the JUnit schema", errors)
            cases = testcases(xml)
            # Results arrive in the order the checks finish, on parallel threads.
            expected = [(CHECKS[0], False), (CHECKS[1], False), (CHECKS[2], True)]
            report.check(cases is not None and sorted(cases) == expected,
                         "//:mutant_selftest: test.xml names the failed framing check, the others passed",
                         cases if cases is not None else open(xml).read())
    finally:
        bazel.shutdown()

    print(f"{'FAILED' if report.failures else 'ok'}: {report.failures} failed checks", flush=True)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
