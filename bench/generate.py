#!/usr/bin/env python3
"""Writes the benchmark programs' sources for every system into a directory.

Each workload becomes one program per system, with the same tests doing the
same work:

  trivial_N   N empty passing tests (N = 6, 1,000, 10,000, 100,000; ours also 3)
  work        1,000 tests that each keep a CPU busy for BENCH_WORK_US
  sleep       64 tests that each sleep 20 ms
  print       1,000 tests that each print 100 KiB from the body and 100 KiB
              from a thread the body starts
  crash_10000 (ours only) 10,000 empty tests, of which the one that
              BENCH_CRASH_TEST names calls abort()

Our runner gets a static, name-sorted `TestCase` array handed to
`runner_main`; the peers get their own registration macros. Ours also gets
`registered_100000`: the same 100,000 empty tests written with RYN_TEST, the
way a project registers its checks, run through `registered_tests()`. Bodies are
spread over translation units of at most CHUNK tests so that the build runs
in parallel and no compiler process grows too large.

Files are rewritten only when their text changes, so a second `make bench`
rebuilds nothing. The directory also receives `targets.cmake`, which
bench/CMakeLists.txt includes.
"""

import argparse
import os
import sys

CHUNK = 1000
SYSTEMS = ("ryn", "gtest", "catch2", "doctest")
TRIVIAL_SIZES = (6, 1000, 10000, 100000)

# (program, test count, body call, name prefix)
PROGRAMS = [(f"trivial_{n}", n, None, "bench") for n in TRIVIAL_SIZES] + [
    ("work", 1000, "bench::busy_work();", "work"),
    ("sleep", 64, "bench::sleep_20ms();", "sleep"),
    ("print", 1000, "bench::print_from_body_and_thread();", "print"),
]
# Our runner alone also gets the 3-test list that the --exact target compares to,
# and the crash workload of the isolated run (bench/bench_crash.hpp).
RYN_ONLY = [("trivial_3", 3, None, "bench"), ("crash_10000", 10000, "bench::crash_if_chosen(__func__);", "bench")]
# Our runner alone: the largest list again, registered where each test is written.
RYN_REGISTERED = [("registered_100000", 100000, None, "bench")]


def digits(count):
    return max(4, len(str(count - 1)))


def test_id(i, count):
    return f"t{i:0{digits(count)}d}"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def body_text(call):
    return "{ " + call + " }" if call else "{}"


def chunks(count):
    for start in range(0, count, CHUNK):
        yield start // CHUNK, range(start, min(count, start + CHUNK))


def includes(call):
    if not call:
        return ""
    return '#include "bench_crash.hpp"\n' if "crash" in call else '#include "bench_body.hpp"\n'


def ryn_sources(program, count, call, prefix):
    files = {}
    for k, ids in chunks(count):
        lines = [includes(call), "namespace generated {\n"]
        for i in ids:
            lines.append(f"void {test_id(i, count)}() {body_text(call)}\n")
        lines.append("}  // namespace generated\n")
        files[f"chunk_{k:03d}.cpp"] = "".join(lines)

    lines = [
        f"// {count} tests of the {program} workload, sorted by name as the runner expects.\n",
        '#include "runner/cli/command_line.hpp"\n',
        '#include "runner/execution/test_case.hpp"\n\n',
        "namespace generated {\n",
    ]
    for i in range(count):
        lines.append(f"void {test_id(i, count)}();\n")
    lines.append("}  // namespace generated\n\n")
    lines.append("namespace {\n\nusing ryn::runner::TestCase;\n\n")
    lines.append("constinit const TestCase tests[] = {\n")
    for i in range(count):
        tid = test_id(i, count)
        # Zero-padded numbers make byte order and numeric order agree.
        lines.append(
            f'    {{{{.name = "{prefix}::{tid}", .source_path = "{program}.cpp", '
            f".start_line = {i + 1}, .start_column = 6, .end_line = {i + 1}, "
            f".end_column = {6 + len(tid)}}}, &generated::{tid}}},\n"
        )
    lines.append("};\n\n}  // namespace\n\n")
    lines.append("int main() {\n    ryn::runner::runner_main(tests);\n    return 0;\n}\n")
    files["list.cpp"] = "".join(lines)
    return files


def ryn_registered_sources(program, count, call, prefix):
    files = {}
    for k, ids in chunks(count):
        lines = [includes(call), '#include "runner/execution/registration.hpp"\n\n', f"namespace {prefix} {{\n"]
        for i in ids:
            lines.append(f"RYN_TEST({test_id(i, count)}) {body_text(call)}\n")
        lines.append(f"}}  // namespace {prefix}\n")
        files[f"chunk_{k:03d}.cpp"] = "".join(lines)
    files["main.cpp"] = (
        f"// {count} tests of the {program} workload, registered where they are written.\n"
        '#include "runner/cli/command_line.hpp"\n'
        '#include "runner/execution/registration.hpp"\n\n'
        "int main() {\n    ryn::runner::runner_main(ryn::runner::registered_tests());\n    return 0;\n}\n")
    return files


def peer_sources(system, count, call, prefix):
    header = {
        "gtest": "#include <gtest/gtest.h>\n",
        "catch2": "#include <catch2/catch.hpp>\n",
        "doctest": "#include <doctest/doctest.h>\n",
    }[system]
    files = {}
    for k, ids in chunks(count):
        lines = [header, includes(call)]
        for i in ids:
            tid = test_id(i, count)
            if system == "gtest":
                lines.append(f"TEST({prefix}, {tid}) {body_text(call)}\n")
            else:
                lines.append(f'TEST_CASE("{prefix}::{tid}") {body_text(call)}\n')
        files[f"chunk_{k:03d}.cpp"] = "".join(lines)
    return files


MAINS = {
    "catch2_main.cpp": "#define CATCH_CONFIG_MAIN\n#include <catch2/catch.hpp>\n",
    "doctest_main.cpp": "#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN\n#include <doctest/doctest.h>\n",
}


def generate(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, text in MAINS.items():
        write_if_changed(os.path.join(out_dir, name), text)
    targets = ["# Generated by bench/generate.py: one program per system and workload.\n"]
    jobs = ([(s, p) for s in SYSTEMS for p in PROGRAMS] + [("ryn", p) for p in RYN_ONLY]
            + [("ryn-registered", p) for p in RYN_REGISTERED])
    for system, (program, count, call, prefix) in jobs:
        name = f"{system.split('-')[0]}_{program}"
        directory = os.path.join(out_dir, name)
        os.makedirs(directory, exist_ok=True)
        if system == "ryn-registered":
            files = ryn_registered_sources(program, count, call, prefix)
            system = "ryn"
        elif system == "ryn":
            files = ryn_sources(program, count, call, prefix)
        else:
            files = peer_sources(system, count, call, prefix)
        for file_name, text in files.items():
            write_if_changed(os.path.join(directory, file_name), text)
        for stale in set(os.listdir(directory)) - set(files):
            os.remove(os.path.join(directory, stale))
        sources = " ".join(f"${{RYN_BENCH_GEN}}/{name}/{f}" for f in sorted(files))
        targets.append(f"ryn_bench_program({name} {system} {sources})\n")
    write_if_changed(os.path.join(out_dir, "targets.cmake"), "".join(targets))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    generate(parser.parse_args().out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
