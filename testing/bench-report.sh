#!/usr/bin/env bash
# Benchmark of rendering a large report: a real report log of 100,000 details entries (each
# listing one of 2,000 file-test findings), rendered through the bundle's templates by
# bwreportbench. Times, in the same run, building the report window's row cache, writing the
# plain-text report and laying out and saving the PDF, each against one walk of the same
# records through the log store (target: each at most 20 times the walk). Then the peak memory
# of the report window with every row measured against the same window with none (target: at
# most 64 MiB above). The "layout floor" line lays out only each row's finished plain text with
# Qt, no templates and no log: the least measuring or printing a row can cost.
# A benchmark, not a test: it never fails on the figures.
#   testing/bench-report.sh                       build/ of this checkout
#   BW_BUILD=build-asan BW_BENCH_ENTRIES=20000 testing/bench-report.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=${BW_BUILD:-build}
entries=${BW_BENCH_ENTRIES:-100000}
tool="$build/testing/bwreportbench"
[ -x "$tool" ] || { echo "bench-report: build $tool first (cmake --build $build --target bwreportbench)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "bench-report: python3 is missing" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "report of $entries details entries"
"$tool" --entries "$entries" --out "$work" | tee "$work/times.out"
"$tool" --entries "$entries" --window empty | tee "$work/empty.out"
"$tool" --entries "$entries" --window rows | tee "$work/rows.out"

python3 - "$work/times.out" "$work/empty.out" "$work/rows.out" <<'PY'
import re, sys
def figures(path):
    return dict(re.findall(r"^([a-z ]+): ([0-9.]+) (?:s|KiB)", open(path).read(), re.M))
times = figures(sys.argv[1])
walk = float(times["walk"])
print(f"{'':28} {'seconds':>10} {'x walk':>8}")
print(f"{'walk of the records':28} {walk:10.3f}")
for name in ("row cache", "plain text", "pdf"):
    seconds = float(times[name])
    ratio = seconds / walk if walk > 0 else float("inf")
    print(f"{name:28} {seconds:10.3f} {ratio:8.1f}  (target <= 20.0)")
floor = float(times["layout floor"])
print(f"{'layout floor (Qt text only)':28} {floor:10.3f} {floor / walk if walk > 0 else float('inf'):8.1f}  "
      "(each row's finished text laid out at the row's width: no row can be measured or printed faster)")
empty = float(figures(sys.argv[2])["peak"]) / 1024
rows = float(figures(sys.argv[3])["peak"]) / 1024
print(f"peak memory: empty window {empty:.1f} MiB, all rows cached {rows:.1f} MiB, "
      f"{rows - empty:.1f} MiB above (target <= 64.0)")
PY
