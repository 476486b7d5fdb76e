#!/usr/bin/env python3
"""Prints, for each test that failed in a build folder's last ctest run, its name and the end of
its output, so that a CI log whose middle is lost still says what failed and why.

    scripts/failed-tests.py BUILD_FOLDER [LINES]
"""
import pathlib
import re
import sys


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: failed-tests.py BUILD_FOLDER [LINES]", file=sys.stderr)
        return 2
    build = pathlib.Path(sys.argv[1])
    lines_each = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    temporary = build / "Testing" / "Temporary"
    failed_list = temporary / "LastTestsFailed.log"
    if not failed_list.exists():
        return 0
    failed = []
    for line in failed_list.read_text(errors="replace").splitlines():
        _, _, name = line.partition(":")
        if name:
            failed.append(name.strip())
    if not failed:
        return 0
    print(f"{len(failed)} test(s) failed in {build}:")
    outputs = {}
    log = temporary / "LastTest.log"
    if log.exists():
        text = log.read_text(errors="replace")
        # Each test's section: "N/M Test: NAME" ... "Output:" then a rule, its output, then
        # "<end of output>".
        for match in re.finditer(
            r"^\d+/\d+ Test: (.+?)\n.*?^Output:\n-+\n(.*?)<end of output>",
            text,
            re.S | re.M,
        ):
            outputs[match.group(1).strip()] = match.group(2)
    for name in failed:
        print(f"--- {name}")
        output = outputs.get(name)
        if output is None:
            print("  (no output recorded)")
            continue
        tail = output.rstrip("\n").splitlines()[-lines_each:]
        for line in tail:
            print("  " + line[:300])
    return 0


if __name__ == "__main__":
    sys.exit(main())
