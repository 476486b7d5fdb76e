#!/usr/bin/env bash
# Benchmark of building the drive list: attaches 16 loop devices with 4 HFS Plus partitions
# each, then times the drive-list build through the real (hurried) rebuild server, its
# warm-up turns on the same hurried clock (bwdrivelistbench), against `blkid -p` of the same
# 80 devices (16 disks and their 64 partitions) in the same run, each the median of 5 runs,
# and prints the ratio. The target: the build takes at most 3 times as long as blkid. The build
# looks at every block device of the machine, not only these. A benchmark, not a test: it
# never fails on the figures.
#   testing/bench-drivelist.sh               build/ of this checkout
#   BW_BUILD=build-asan BW_BENCH_RUNS=3 testing/bench-drivelist.sh
# Needs root (loop devices, and the server takes user id 0).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=${BW_BUILD:-build}
runs=${BW_BENCH_RUNS:-5}
disks=16
tool="$build/testing/bwdrivelistbench"
[ -x "$tool" ] || { echo "bench-drivelist: build $tool first (cmake --build $build --target bwdrivelistbench)" >&2; exit 2; }
for program in losetup sfdisk mkfs.hfsplus blkid partx python3; do
  command -v "$program" >/dev/null || { echo "bench-drivelist: $program is missing" >&2; exit 2; }
done

work=$(mktemp -d)
loops=()
cleanup() {
  for loop in "${loops[@]}"; do losetup --detach "$loop" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Waits for the device manager's rules, where one runs.
settle() { if command -v udevadm >/dev/null; then udevadm settle --timeout=10 || true; fi; }

layout='label: gpt
size=4M, type=48465300-0000-11AA-AA11-00306543ECAC, name="One"
size=4M, type=48465300-0000-11AA-AA11-00306543ECAC, name="Two"
size=4M, type=48465300-0000-11AA-AA11-00306543ECAC, name="Three"
type=48465300-0000-11AA-AA11-00306543ECAC, name="Four"'

devices=()
for n in $(seq 1 "$disks"); do
  image="$work/disk$n.img"
  truncate -s 20M "$image"
  sfdisk -q "$image" <<<"$layout"
  loop=$(losetup --find --show --partscan "$image")
  loops+=("$loop")
  settle
  # A kernel without the partition-table parsers makes no partition devices of its own.
  [ -e "${loop}p1" ] || { partx --add "$loop" 2>/dev/null || true; settle; }
  devices+=("$loop")
  for p in 1 2 3 4; do
    [ -b "${loop}p$p" ] || { echo "bench-drivelist: ${loop}p$p did not appear" >&2; exit 1; }
    mkfs.hfsplus -v "Bench $n.$p" "${loop}p$p" >/dev/null
    devices+=("${loop}p$p")
  done
done
settle
echo "${#devices[@]} devices on $disks loop devices"

# Seconds of one blkid -p over every device (low-level probe of each, no cache).
blkid_once() {
  local start end
  start=$(date +%s.%N)
  blkid -p "${devices[@]}" >/dev/null || true
  end=$(date +%s.%N)
  python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.3f}")' "$start" "$end"
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

blkid_once >/dev/null  # warms the page cache, as the build's first run does below
blkid_times=()
for _ in $(seq 1 "$runs"); do blkid_times+=("$(blkid_once)"); done

"$tool" --runs "$runs" | tee "$work/build.out"
build_median=$(sed -n 's/^median: \([0-9.]*\) s$/\1/p' "$work/build.out")
blkid_median=$(median "${blkid_times[@]}")

echo "blkid -p runs: ${blkid_times[*]}"
printf '%-28s %10s\n' "" "median (s)"
printf '%-28s %10s\n' "drive-list build" "$build_median" "blkid -p (${#devices[@]} devices)" "$blkid_median"
python3 - "$build_median" "$blkid_median" <<'PY'
import sys
build, blkid = float(sys.argv[1]), float(sys.argv[2])
ratio = build / blkid if blkid > 0 else float("inf")
print(f"ratio build / blkid: {ratio:.2f} (target <= 3.00)")
PY
