#!/usr/bin/env python3
"""Fails when a test of the last ctest run skipped for a reason not on the allowed list.

usage: check-skips.py BUILD_DIR ALLOWED_LIST

Reads BUILD_DIR/Testing/Temporary/LastTest.log, where ctest keeps every test's output. A
skipped GoogleTest prints "FILE:LINE: Skipped" and then its message, which starts with a
reason and a colon ("needs-loop-devices: ..."). Prints every skip with its reason; exit
status 1 when a skip's reason is not in ALLOWED_LIST (or it gave none), 2 when the log is
missing.
"""
import pathlib
import re
import sys


def main():
    build, allowed_path = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    allowed = {line.strip() for line in allowed_path.read_text().splitlines()
               if line.strip() and not line.startswith("#")}
    log = build / "Testing" / "Temporary" / "LastTest.log"
    if not log.exists():
        print(f"check-skips: {log} is missing: run the tests first", file=sys.stderr)
        return 2
    lines = log.read_text(errors="replace").splitlines()
    test = None
    refused = 0
    skips = 0
    for i, line in enumerate(lines):
        started = re.match(r"^\d+/\d+ Test: (.*)$", line)
        if started:
            test = started.group(1)
            continue
        if re.match(r"^\S+:\d+: Skipped$", line):
            skips += 1
            message = lines[i + 1] if i + 1 < len(lines) else ""
            reason = message.split(":", 1)[0].strip() if ":" in message else ""
            ok = reason in allowed
            refused += 0 if ok else 1
            print(f"{'allowed' if ok else 'REFUSED'} skip: {test}: {message}")
    print(f"check-skips: {skips} skipped, {refused} for reasons not allowed")
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
