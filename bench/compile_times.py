#!/usr/bin/env python3
"""Compile and link times of a suite, ours against GoogleTest, Catch2 and
doctest (`make bench`).

Three workloads per system, each at -O0 and -O2 (both with -g, as a
developer builds): (a) a file that includes the framework's header and
defines no check, compiled to an object; (b) 100 checks of 10 non-fatal
equality comparisons each, compiled to an object; (c) the link of (b) with
the framework's provided main (ours: ryn::runner_main; GoogleTest:
gtest_main; Catch2 and doctest: their main in a file of its own, compiled
once beforehand and not timed). Every step runs three times, the systems
interleaved round by round so that drift of a noisy machine hits all alike;
the table shows the fastest of the three. Also shows how many lines the
preprocessor makes of (a), and checks that every linked program runs its
1,000 comparisons and passes.

Writes bench/COMPILE_TIMES.md whole and the table into README.md between
its compile-times markers.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SYSTEMS = ["ryn", "gtest", "catch2", "doctest"]
NAMES = {"ryn": "ours", "gtest": "GoogleTest", "catch2": "Catch2", "doctest": "doctest"}
LEVELS = ["-O0", "-O2"]
ROUNDS = 3
CHECKS = 100
COMPARISONS = 10
README_BEGIN = "<!-- compile-times begin: written by bench/compile_times.py -->"
README_END = "<!-- compile-times end -->"


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def run_checked(argv, **kwargs):
    log("+", " ".join(shlex.quote(a) for a in argv))
    return subprocess.run(argv, check=True, **kwargs)


HEADERS = {
    "ryn": '#include "ryn/test.hpp"\n',
    "gtest": "#include <gtest/gtest.h>\n",
    "catch2": "#include <catch2/catch.hpp>\n",
    "doctest": "#include <doctest/doctest.h>\n",
}


def check_source(system):
    """(b): CHECKS checks of COMPARISONS comparisons each."""
    out = [HEADERS[system]]
    if system == "ryn":
        out.append("namespace bench {\n")
    for t in range(CHECKS):
        if system == "ryn":
            out.append(f"RYN_TEST(t{t:03d}) {{\n    int v = {t};\n")
        elif system == "gtest":
            out.append(f"TEST(bench, t{t:03d}) {{\n    int v = {t};\n")
        else:
            out.append(f'TEST_CASE("bench::t{t:03d}") {{\n    int v = {t};\n')
        for c in range(COMPARISONS):
            left, right = f"v + {c}", f"{t} + {c}"
            if system == "ryn":
                out.append(f"    RYN_CHECK_EQ({left}, {right});\n")
            elif system == "gtest":
                out.append(f"    EXPECT_EQ({left}, {right});\n")
            elif system == "catch2":
                out.append(f"    CHECK({left} == {right});\n")
            else:
                out.append(f"    CHECK_EQ({left}, {right});\n")
        out.append("}\n")
    if system == "ryn":
        out.append("}  // namespace bench\n")
    return "".join(out)


PROVIDED_MAIN = {
    "catch2": "#define CATCH_CONFIG_MAIN\n#include <catch2/catch.hpp>\n",
    "doctest": "#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN\n#include <doctest/doctest.h>\n",
}


def our_link_libraries(build_dir):
    """The libraries a program on ryn::runner_main links, as CMake links
    them, relative paths made absolute."""
    link_file = os.path.join(build_dir, "tests", "CMakeFiles", "registered_suite.dir", "link.txt")
    words = shlex.split(open(link_file).read())
    after_output = words[words.index("-o") + 2:]
    base = os.path.join(build_dir, "tests")
    return [os.path.normpath(os.path.join(base, w)) if w.startswith("..") else w for w in after_output]


def timed(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, check=True, cwd=cwd, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


class Plan:
    def __init__(self, build_dir, work):
        self.work = work
        self.ryn_libs = our_link_libraries(build_dir)
        self.cxx = "g++"
        self.includes = {"ryn": ["-I", os.path.join(ROOT, "include"), "-I", ROOT]}

    def flags(self, system, level):
        return ["-std=c++23", level, "-g", "-w"] + self.includes.get(system, [])

    def path(self, system, level, name):
        return os.path.join(self.work, f"{system}{level}_{name}")

    def prepare(self):
        for system in SYSTEMS:
            with open(os.path.join(self.work, f"{system}_a.cpp"), "w") as f:
                f.write(HEADERS[system])
            with open(os.path.join(self.work, f"{system}_b.cpp"), "w") as f:
                f.write(check_source(system))
            if system in PROVIDED_MAIN:
                with open(os.path.join(self.work, f"{system}_main.cpp"), "w") as f:
                    f.write(PROVIDED_MAIN[system])
                for level in LEVELS:
                    run_checked([self.cxx, *self.flags(system, level), "-c", f"{system}_main.cpp", "-o",
                                 self.path(system, level, "main.o")], cwd=self.work)

    def steps(self, system, level):
        """(name, argv) of the three timed steps, in order."""
        a_obj, b_obj, exe = (self.path(system, level, n) for n in ("a.o", "b.o", "exe"))
        compile_a = [self.cxx, *self.flags(system, level), "-c", f"{system}_a.cpp", "-o", a_obj]
        compile_b = [self.cxx, *self.flags(system, level), "-c", f"{system}_b.cpp", "-o", b_obj]
        if system == "ryn":
            link = [self.cxx, level, "-g", b_obj, "-o", exe, *self.ryn_libs]
        elif system == "gtest":
            link = [self.cxx, level, "-g", b_obj, "-o", exe, "-lgtest_main", "-lgtest", "-pthread"]
        else:
            link = [self.cxx, level, "-g", b_obj, self.path(system, level, "main.o"), "-o", exe, "-pthread"]
        return [("a", compile_a), ("b", compile_b), ("c", link)]

    def preprocessed_lines(self, system):
        out = subprocess.run([self.cxx, *self.flags(system, "-O0"), "-E", f"{system}_a.cpp"], cwd=self.work,
                             check=True, capture_output=True, text=True).stdout
        return out.count("\n")

    def verify(self, system, level):
        """The linked program passes, having run every comparison."""
        exe = self.path(system, level, "exe")
        result = subprocess.run([exe], cwd=self.work, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"{exe} failed:\n{result.stdout}{result.stderr}")
        expected = {"ryn": f"{CHECKS} passed", "gtest": f"[  PASSED  ] {CHECKS} tests",
                    "catch2": f"{CHECKS * COMPARISONS} assertions in {CHECKS} test cases",
                    "doctest": f"{CHECKS * COMPARISONS} passed"}[system]
        if expected not in result.stdout:
            sys.exit(f"{exe} did not report '{expected}':\n{result.stdout}")


def measure(plan):
    best = {}
    for round_number in range(ROUNDS):
        log(f"round {round_number + 1} of {ROUNDS}")
        for level in LEVELS:
            for system in SYSTEMS:
                for name, argv in plan.steps(system, level):
                    seconds = timed(argv, plan.work)
                    key = (system, level, name)
                    best[key] = min(best.get(key, seconds), seconds)
    return best


WORKLOADS = {
    "a": "header alone, no check (compile)",
    "b": f"{CHECKS} checks of {COMPARISONS} comparisons (compile)",
    "c": "link of (b) with the provided main",
}


def tables(best, lines):
    rows = ["| Workload | Level | " + " | ".join(NAMES[s] for s in SYSTEMS) +
            " | ours / GoogleTest | ours / Catch2 | ours / doctest |",
            "|---|---|" + "---:|" * (len(SYSTEMS) + 3)]
    for name, title in WORKLOADS.items():
        for level in LEVELS:
            times = [best[(s, level, name)] for s in SYSTEMS]
            ours = times[0]
            rows.append(f"| ({name}) {title} | {level} | " + " | ".join(f"{t:.2f} s" for t in times) + " | " +
                        " | ".join(f"{ours / t:.2f}x" for t in times[1:]) + " |")
    rows.append("")
    rows.append("Preprocessed lines of (a): " +
                ", ".join(f"{NAMES[s]} {lines[s]:,}" for s in SYSTEMS) + ".")
    return "\n".join(rows)


def targets(best):
    def verdict(ok):
        return "met" if ok else "not met"

    a = best[("ryn", "-O0", "a")]
    b0, b0_doctest = best[("ryn", "-O0", "b")], best[("doctest", "-O0", "b")]
    b2, b2_gtest = best[("ryn", "-O2", "b")], best[("gtest", "-O2", "b")]
    c_worst = max(best[("ryn", level, "c")] / best[("gtest", level, "c")] for level in LEVELS)
    return "\n".join([
        "| Target | Measured | |",
        "|---|---|---|",
        f"| (a) at most 0.25 s at -O0 | {a:.2f} s | {verdict(a <= 0.25)} |",
        f"| (b) at most doctest's time at -O0 | {b0:.2f} s against {b0_doctest:.2f} s | {verdict(b0 <= b0_doctest)} |",
        f"| (b) at most 0.6x GoogleTest's at -O2 | {b2 / b2_gtest:.2f}x | {verdict(b2 <= 0.6 * b2_gtest)} |",
        f"| (c) at most 1.3x GoogleTest's link | {c_worst:.2f}x (the worse level) | {verdict(c_worst <= 1.3)} |",
    ])


# What each side compiles and links with. The suite's own files get the same
# flags on every side; the libraries each side links are as their makers
# ship them.
FLAGS = (
    "What is compiled and linked, the same for every side: each suite file with `g++ -std=c++23 LEVEL -g -w`, "
    "the link with `g++ LEVEL -g` and the linker g++ picks by default (GNU ld). The libraries are linked as they "
    "are built for use: ours, the runner's static libraries as this repository builds them (`RelWithDebInfo`: "
    "`-O2 -fstack-clash-protection`, and for the runner's own code line tables and function names only, `-g1 -fno-merge-debug-strings`, "
    "which is what its symbolized traces read; the suite keeps its full `-g`), and its `main` "
    "(`ryn::runner_main`); GoogleTest, Debian's `libgtest.a` and `libgtest_main.a` (as Debian ships them, without debug "
    "information); Catch2 and doctest, their `main` compiled with the suite's flags in a file of its own, "
    "beforehand and not timed. Of the standard library our header brings only `<cstdint>`, `<iosfwd>`, "
    "`<source_location>`, `<type_traits>` and `<typeinfo>` (the other standard types it names it declares), and "
    "no stream header: the values of a failed check and its message are written out of line, by one writer per "
    "type.")


def write(best, lines, load, out_path, readme_path):
    table = tables(best, lines)
    goal = targets(best)
    compiler = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    document = (
        "# Compile and link times\n\n"
        "Generated by `bench/compile_times.py` (`make bench`); do not edit.\n\n"
        f"Fastest of {ROUNDS} interleaved runs, {compiler}, `-std=c++23 -g`; "
        f"{os.cpu_count()} hardware threads, one step at a time; load average {load[0]:.1f} when the "
        f"measurement started, {os.getloadavg()[0]:.1f} when it ended (a shared machine: the times are "
        "inflated alike, the ratios are what to read).\n\n"
        + FLAGS + "\n\n" + table + "\n\n" + goal + "\n")
    with open(out_path, "w") as f:
        f.write(document)
    if readme_path and os.path.exists(readme_path):
        text = open(readme_path).read()
        if README_BEGIN in text and README_END in text:
            head, rest = text.split(README_BEGIN, 1)
            _, tail = rest.split(README_END, 1)
            text = head + README_BEGIN + "\n\n" + table + "\n\n" + goal + "\n\n" + README_END + tail
            with open(readme_path, "w") as f:
                f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-bench", help="build directory of the runner (RelWithDebInfo)")
    parser.add_argument("--jobs", default="4")
    parser.add_argument("--output", default=os.path.join(HERE, "COMPILE_TIMES.md"))
    parser.add_argument("--readme", default=os.path.join(ROOT, "README.md"))
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        run_checked(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    run_checked(["cmake", "--build", build_dir, "-j", str(args.jobs), "--target", "ryn_runner_main"],
                stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory(prefix="ryn_compile_times_") as work:
        plan = Plan(build_dir, work)
        plan.prepare()
        load = os.getloadavg()
        best = measure(plan)
        for level in LEVELS:
            for system in SYSTEMS:
                plan.verify(system, level)
        lines = {s: plan.preprocessed_lines(s) for s in SYSTEMS}
        write(best, lines, load, args.output, args.readme)
    log("wrote", args.output)


if __name__ == "__main__":
    main()
