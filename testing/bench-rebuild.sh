#!/usr/bin/env bash
# Benchmark of a whole directory rebuild: makes an HFS Plus volume of 200,000 files in 4,000
# folders (hfsfixture populate), then measures on that one image, against fsck.hfsplus -fn
# verifying it (the anchor, measured in the same run): the CPU time (user + system, of every
# process the command runs: client, server, preview driver and the mount program serving the
# preview, taken with `perf stat`, which follows every process started beneath it) of
# `bwclient rebuild --examine`; the scavenging and building step alone ('BtrR', its own time as
# bwclient measures it: one thread of the server working alone); the CPU time of the whole
# rebuild with the write-back of a copy whose first catalog leaf is zeroed; and the server's
# peak memory (the largest process's peak resident size) against the catalog file's size. Each
# is printed as a ratio to the anchor beside its target. Both rebuilds run through the test
# server program bwhurriedserver with its wall clock 1000 times faster
# (BW_SERVER_CLOCK_FACTOR), so that the figures leave out the steps' minimum durations and the
# pace of progress messages. Times on a shared or virtual machine swing from one run to the
# next, so fsck.hfsplus and the rebuilds run in turn BENCH_RUNS times (5 by default) and
# their medians are compared; every run's figures are printed too. A benchmark, not a test: it
# prints figures and fails only when it cannot measure. Needs root, perf and a built tree
# (build/ by default, BW_BUILD to change it). On a busy machine run it on cores of its own
# (taskset -c 2-7 testing/bench-rebuild.sh).
#   testing/bench-rebuild.sh [FILES [FOLDERS]]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${BW_BUILD:-build}
files=${1:-200000}
folders=${2:-4000}
runs=${BENCH_RUNS:-5}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "bench-rebuild: BENCH_RUNS must be a positive number" >&2; exit 2; }
client=$(pwd)/$build/bwclient/bwclient
fixture=$(pwd)/$build/testing/hfsfixture
server=$(pwd)/$build/testing/bwhurriedserver
export BW_SERVER_CLOCK_FACTOR=1000
for tool in "$client" "$fixture" "$server"; do
  [ -x "$tool" ] || { echo "bench-rebuild: $tool is not built" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "making a tree of $files files in $folders folders…"
python3 - "$work/tree" "$files" "$folders" <<'PY'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
top = max(1, int(folders ** 0.5))
paths = []
# folders: `top` folders at the top, the rest spread beneath them (two levels deep)
os.makedirs(root)
for t in range(top):
    p = os.path.join(root, "folder %d" % t)
    os.mkdir(p); paths.append(p)
i = 0
while len(paths) < folders:
    p = os.path.join(paths[i % top], "sub %d" % (i // top))
    os.mkdir(p); paths.append(p); i += 1
for n in range(files):
    folder = paths[n % len(paths)]
    with open(os.path.join(folder, "file %d.txt" % n), "wb") as f:
        f.write((b"%d " % n) * (1 + n % 60))
PY
image=$work/volume.img
size=$(( (files * 1024 + folders * 4096) * 2 + (64 << 20) ))
truncate -s "$size" "$image"
mkfs.hfsplus -b 512 -v Bench "$image" >/dev/null 2>&1
echo "populating the volume…"
start=$(date +%s.%N)
"$fixture" populate "$image" "$work/tree" >/dev/null
echo "  populate took $(python3 -c "import time;print(round(time.time()-$start,1))") s"
rm -rf "$work/tree"
catalog=$(python3 - "$image" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    f.seek(1024); h = f.read(512)
print(struct.unpack(">Q", h[272:280])[0])
PY
)
echo "catalog file: $catalog bytes"

command -v perf >/dev/null || { echo "bench-rebuild: perf is not installed" >&2; exit 2; }
measure() { # command...: prints "cpu_seconds wall_seconds peak_kib" of the command and every
  # process beneath it, its output going to $work/last.out
  python3 - "$work/last.out" "$work/perf.csv" "$@" <<'PY'
import resource, subprocess, sys, time
out_path, perf_path, command = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(out_path, "wb") as out:
    start = time.monotonic()
    subprocess.run(["perf", "stat", "-x", ",", "-o", perf_path, "-e", "task-clock", "--"] + command,
                   stdout=out, stderr=subprocess.STDOUT)
    seconds = time.monotonic() - start
cpu = None
with open(perf_path) as f:
    for line in f:
        fields = line.strip().split(",")
        if len(fields) > 2 and fields[2].startswith("task-clock"):
            try:
                cpu = float(fields[0]) / 1000.0
            except ValueError:
                pass
if cpu is None:
    sys.exit("bench-rebuild: perf stat gave no task-clock figure")
print("%.3f %.2f %d" % (cpu, seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
}
# The median of the numbers given, and their range.
median() { python3 -c "import statistics,sys; v=sorted(map(float,sys.argv[1:])); print('%.2f (%.2f-%.2f)' % (statistics.median(v), v[0], v[-1]))" "$@"; }
mid() { python3 -c "import statistics,sys; print(statistics.median(map(float,sys.argv[1:])))" "$@"; }
most() { python3 -c "import sys; print(max(map(int,sys.argv[1:])))" "$@"; }
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

fsck_cpu=(); fsck_wall=(); btrr_all=(); examine_cpu=(); examine_wall=(); examine_kibs=(); whole_cpu=(); whole_kibs=()
whole_failed=0
for ((run = 1; run <= runs; run++)); do
  read -r cpu wall kib < <(measure fsck.hfsplus -fn "$image")
  grep -q "appears to be OK" "$work/last.out" || { echo "fsck.hfsplus does not accept the volume:"; cat "$work/last.out"; }
  fsck_cpu+=("$cpu"); fsck_wall+=("$wall")
  read -r cpu wall kib < <(measure "$client" rebuild "$image" --examine --server "$server")
  btrr_s=$(sed -n 's/^ *BtrR: 0 (\([0-9.]*\) s)$/\1/p' "$work/last.out")
  [ -n "$btrr_s" ] || { echo "bench-rebuild: the examination failed:"; tail -n 30 "$work/last.out"; exit 1; }
  examine_cpu+=("$cpu"); examine_wall+=("$wall"); examine_kibs+=("$kib"); btrr_all+=("$btrr_s")
  line="  run $run: fsck.hfsplus -fn ${fsck_cpu[-1]} s CPU; examine ${cpu} s CPU (${wall} s wall), 'BtrR' ${btrr_s} s"
  # The whole rebuild writes: each run rebuilds a fresh copy with its first catalog leaf zeroed.
  cp --sparse=always "$image" "$work/copy.img"
  "$fixture" damage "$work/copy.img" zero-first-leaf --seed 1 >/dev/null 2>&1 ||
    { echo "bench-rebuild: the copy could not be damaged" >&2; exit 1; }
  read -r cpu wall kib < <(measure "$client" rebuild "$work/copy.img" --server "$server")
  if grep -q "^ *CpyD: 0 " "$work/last.out"; then
    whole_cpu+=("$cpu"); whole_kibs+=("$kib")
    line+="; whole rebuild ${cpu} s CPU (${wall} s wall)"
  else
    whole_failed=$((whole_failed + 1))
    line+="; whole rebuild did not complete:"
    line+=$'\n'$(grep -A20 "^  steps:" "$work/last.out" | sed 's/^/    /' || true)
  fi
  echo "$line"
done

echo
fsck_mid=$(mid "${fsck_cpu[@]}"); examine_mid=$(mid "${examine_cpu[@]}"); btrr_mid=$(mid "${btrr_all[@]}")
examine_kib=$(most "${examine_kibs[@]}")
echo "(rebuilds through bwhurriedserver, clock factor $BW_SERVER_CLOCK_FACTOR: minimum step durations excluded;"
echo " CPU is user + system of every process, medians (and ranges) of $runs runs taken in turn)"
echo "anchor, fsck.hfsplus -fn:            $(median "${fsck_cpu[@]}") s CPU, $(median "${fsck_wall[@]}") s wall"
echo "examine (bwclient rebuild --examine): $(median "${examine_cpu[@]}") s CPU  -> $(ratio "$examine_mid" "$fsck_mid")x the anchor (target <= 0.6)"
echo "scavenging + building ('BtrR'):       $(median "${btrr_all[@]}") s     -> $(ratio "$btrr_mid" "$fsck_mid")x the anchor (target <= 0.5)"
if [ "${#whole_cpu[@]}" -gt 0 ]; then
  whole_mid=$(mid "${whole_cpu[@]}")
  echo "whole rebuild, write-back (zeroed leaf): $(median "${whole_cpu[@]}") s CPU  -> $(ratio "$whole_mid" "$fsck_mid")x the anchor (target <= 1.0)"
  examine_kib=$(most "${examine_kibs[@]}" "${whole_kibs[@]}")
fi
[ "$whole_failed" -eq 0 ] || echo "whole rebuild with write-back: $whole_failed of $runs runs did not complete"
echo "server peak memory:                   $((examine_kib / 1024)) MiB -> $(ratio "$examine_kib*1024" "$catalog")x the catalog's $catalog bytes (target <= 1.0)"
echo "(the preview read against the raw device is testing/bench-preview.sh's figure)"
