#!/usr/bin/env python3
"""Writes testing/test-costs.txt from the times ctest recorded in a normal and a sanitizer build.

ctest starts the most costly tests first only when it knows what they cost; a fresh build has no
record, so the table gives each slow test its time (normal and sanitizer) from an earlier run.
Tests faster than the threshold are left out: they start after the listed ones.

  scripts/update-test-costs.py [build] [build-asan]
"""
import re
import sys
from pathlib import Path

THRESHOLD_SECONDS = 2.0
# A parameterized test's name ends in its parameter's bytes, which can hold addresses that change
# from build to build; the table keys on the name before it.
PARAM_MARK = "  # GetParam() = "


def read_costs(build):
    costs = {}
    path = Path(build) / "Testing" / "Temporary" / "CTestCostData.txt"
    if not path.exists():
        return costs
    for line in path.read_text(errors="replace").splitlines():
        if line == "---":
            break
        m = re.match(r"^(.*) (\d+) ([0-9.eE+-]+)$", line)
        if not m:
            continue
        name = m.group(1).split(PARAM_MARK, 1)[0]
        costs[name] = max(costs.get(name, 0.0), float(m.group(3)))
    return costs


def main():
    root = Path(__file__).resolve().parent.parent
    normal_dir = sys.argv[1] if len(sys.argv) > 1 else root / "build"
    sanitize_dir = sys.argv[2] if len(sys.argv) > 2 else root / "build-asan"
    normal, sanitize = read_costs(normal_dir), read_costs(sanitize_dir)
    rows = []
    for name in set(normal) | set(sanitize):
        n, s = normal.get(name, 0.0), sanitize.get(name, 0.0)
        if max(n, s) >= THRESHOLD_SECONDS and "\t" not in name and ";" not in name:
            rows.append((max(n, s), n, s, name))
    rows.sort(key=lambda r: (-r[0], r[3]))
    out = root / "testing" / "test-costs.txt"
    with out.open("w") as f:
        f.write("# Seconds each slow test took in a normal and a sanitizer build, so that ctest starts\n")
        f.write("# the longest first on a fresh build. Made by scripts/update-test-costs.py.\n")
        f.write("# normal<TAB>sanitizer<TAB>test name (without a parameter's printed value)\n")
        for _, n, s, name in rows:
            f.write(f"{n:.1f}\t{s:.1f}\t{name}\n")
    print(f"{len(rows)} tests written to {out}")


if __name__ == "__main__":
    main()
