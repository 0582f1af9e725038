#!/usr/bin/env python3
"""Writes the C++ examples of the README's "Writing checks" into sources
that the build compiles against the public header, so that an example that
no longer builds, or no longer passes, fails the build or its test.

An example is an indented code block preceded by a line
"<!-- compiled: KIND -->": "checks" for code at namespace scope, "body" for
statements (they become the body of a check), "main" for a program's own
main. Every block of the section that calls a RYN_ macro must be marked, so
that none escapes. #include lines are moved to the top of the file.

usage: extract_examples.py README.md OUT_DIR
"""
import pathlib
import re
import sys

MARK = re.compile(r"^<!-- compiled: (checks|body|main) -->$")
MACRO = re.compile(r"\bRYN_[A-Z_]+\(")


def section(lines):
    start = next(i for i, line in enumerate(lines) if line == "## Writing checks")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return start, lines[start:end]


def blocks(lines, first_number):
    """(line number, kind or None, block lines) for each indented block."""
    i = 0
    kind = None
    while i < len(lines):
        line = lines[i]
        mark = MARK.match(line)
        if mark:
            kind = mark.group(1)
            i += 1
            continue
        previous_blank = i == 0 or lines[i - 1].strip() == "" or MARK.match(lines[i - 1])
        if line.startswith("    ") and previous_blank:
            start = i
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or lines[i].strip() == ""):
                block.append(lines[i][4:])
                i += 1
            while block and block[-1].strip() == "":
                block.pop()
            yield first_number + start, kind, block
            kind = None
            continue
        if line.strip():
            kind = None
        i += 1


def main():
    readme, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    lines = readme.read_text(encoding="utf-8").split("\n")
    start, text = section(lines)
    includes = []
    checks = []
    main_parts = []
    errors = []
    for number, kind, block in blocks(text, start + 1):
        body = [line for line in block if not line.startswith("#include")]
        for line in block:
            if line.startswith("#include") and line not in includes:
                includes.append(line)
        where = f"// README.md:{number}"
        if kind is None:
            if any(MACRO.search(line) for line in block):
                errors.append(f"{readme}:{number}: an example that uses RYN_ macros has no <!-- compiled: ... --> mark")
            continue
        if kind == "checks":
            checks += [where, f"namespace readme_{number} {{"] + body + [f"}}  // namespace readme_{number}", ""]
        elif kind == "body":
            checks += [where, f"namespace readme_{number} {{", f"RYN_TEST(example) {{"]
            checks += ["    " + line if line else line for line in body]
            checks += ["}", f"}}  // namespace readme_{number}", ""]
        else:
            main_parts += [where] + body + [""]
    if errors:
        sys.stderr.write("\n".join(errors) + "\n")
        return 1
    if not main_parts:
        sys.stderr.write(f"{readme}: no example marked <!-- compiled: main -->\n")
        return 1
    head = ["// Written by tests/readme/extract_examples.py from README.md; do not edit.",
            '#include "prelude.hpp"'] + includes + [""]
    out.mkdir(parents=True, exist_ok=True)
    for name, content in (("examples.cpp", head + checks), ("main.cpp", head + main_parts)):
        (out / name).write_text("\n".join(content) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
