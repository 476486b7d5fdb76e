#!/usr/bin/env bash
# Benchmark of the Directory Optimization Index calculator: makes an HFS Plus volume of 200,000
# files in 4,000 folders (hfsfixture populate) on a loop device, then in the same run times
#   - the calculator over that device (bwdoibench: the hurried rebuild server mounts the volume
#     with bwhfsmount and carries every node read), and
#   - The Sleuth Kit's fls -r -p of the same device,
# each the median of BENCH_RUNS runs (5 by default) after one untimed run that warms the page
# cache, and prints the ratio and the calculator's memory peak. Targets: the calculator takes at
# most half as long as fls; its peak is at most 16 MiB. A benchmark, not a test: it prints
# figures and fails only when it cannot measure. Needs root, loop devices, /dev/fuse and a built
# tree (build/ by default, BW_BUILD to change it).
#   testing/bench-doi.sh [FILES [FOLDERS]]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${BW_BUILD:-build}
files=${1:-200000}
folders=${2:-4000}
runs=${BENCH_RUNS:-5}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "bench-doi: BENCH_RUNS must be a positive number" >&2; exit 2; }
[[ "$files" =~ ^[1-9][0-9]*$ && "$folders" =~ ^[1-9][0-9]*$ ]] || { echo "bench-doi: FILES and FOLDERS are positive numbers" >&2; exit 2; }
fixture=$(pwd)/$build/testing/hfsfixture
tool=$(pwd)/$build/testing/bwdoibench
for program in "$fixture" "$tool" "$(pwd)/$build/hfsmount/bwhfsmount"; do
  [ -x "$program" ] || { echo "bench-doi: $program is not built (cmake --build $build --target bwdoibench hfsfixture)" >&2; exit 2; }
done
for program in losetup mkfs.hfsplus fls python3; do
  command -v "$program" >/dev/null || { echo "bench-doi: $program is missing" >&2; exit 2; }
done

work=$(mktemp -d)
loop=
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
echo "making a tree of $files files in $folders folders…"
python3 - "$work/tree" "$files" "$folders" <<'PY'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
top = max(1, int(folders ** 0.5))
paths = []
os.makedirs(root)
for t in range(top):
    p = os.path.join(root, "folder %d" % t)
    os.mkdir(p); paths.append(p)
i = 0
while len(paths) < folders:
    p = os.path.join(paths[i % top], "sub %d" % (i // top))
    os.mkdir(p); paths.append(p); i += 1
for n in range(files):
    with open(os.path.join(paths[n % len(paths)], "file %d.txt" % n), "wb") as f:
        f.write(b"%d\n" % n)
PY
image=$work/volume.img
truncate -s $(( (files * 4096 + folders * 8192) * 2 + (64 << 20) )) "$image"
mkfs.hfsplus -v "DOI Bench" "$image" >/dev/null 2>&1
echo "populating the volume…"
"$fixture" populate "$image" "$work/tree" >/dev/null
rm -rf "$work/tree"
loop=$(losetup --find --show "$image")
name=${loop#/dev/}

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
fls_once() {
  local start end
  start=$(date +%s.%N)
  fls -r -p "$loop" >"$work/fls.out"
  end=$(date +%s.%N)
  python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.3f}")' "$start" "$end"
}

fls_once >/dev/null
echo "fls lists $(wc -l <"$work/fls.out") entries"
fls_times=()
for _ in $(seq 1 "$runs"); do fls_times+=("$(fls_once)"); done

"$tool" --device "$name" --runs $(( runs + 1 )) | tee "$work/doi.out"
# The first run warms the cache, as fls's untimed run did.
doi_times=($(sed -n 's/^run \([0-9]*\): \([0-9.]*\) s,.*/\1 \2/p' "$work/doi.out" | awk '$1 > 1 {print $2}'))
doi_peak=$(sed -n 's/^peak: \([0-9.]*\) MiB$/\1/p' "$work/doi.out")
process_peak=$(sed -n 's/^process peak: \([0-9.]*\) MiB$/\1/p' "$work/doi.out")
doi_median=$(median "${doi_times[@]}")
fls_median=$(median "${fls_times[@]}")

echo "fls -r -p runs: ${fls_times[*]}"
echo "calculator runs: ${doi_times[*]}"
printf '%-28s %10s\n' "" "median (s)"
printf '%-28s %10s\n' "index calculator" "$doi_median" "fls -r -p" "$fls_median"
python3 - "$doi_median" "$fls_median" "$doi_peak" "$process_peak" <<'PY'
import sys
doi, fls, peak, process = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
ratio = doi / fls if fls > 0 else float("inf")
print(f"ratio calculator / fls: {ratio:.2f} (target <= 0.50)")
print(f"calculator peak memory: {peak:.2f} MiB (target <= 16.00); whole process at most {process:.2f} MiB")
PY
