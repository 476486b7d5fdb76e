#!/usr/bin/env bash
# Benchmark of a whole directory rebuild: makes an HFS Plus volume of 200,000 files in 4,000
# folders (hfsfixture populate), then measures on that one image the wall time and peak memory
# of fsck.hfsplus -fn verifying it, of scavenging plus building ('BtrR', through
# `bwclient rebuild --examine`; the step's own time as bwclient measures it), and of the whole
# rebuild with the write-back, and prints them as ratios. Both rebuilds run through the test
# server program bwhurriedserver with its wall clock 1000 times faster (BW_SERVER_CLOCK_FACTOR),
# so that the figures leave out the steps' minimum durations and the pace of progress messages
# (the delivered server waits at least 2 s per step, 2 s for the building and for the
# compaction, and sends progress at most once a second). Targets: scavenging plus building
# faster than fsck.hfsplus -fn verifies (ratio below 1.0); peak memory below three times the
# catalog file's size. Wall times on a shared or virtual machine swing by a third from one run to
# the next, so fsck.hfsplus and the examining rebuild run in turn BENCH_RUNS times (5 by default)
# and their medians are compared; every run's figures are printed too. A benchmark, not a test:
# it prints figures and fails only when it cannot measure. Needs root and a built tree (build/ by
# default, BW_BUILD to change it).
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

measure() { # command...: prints "seconds peak_kib" of the command and its children (the
  # server), its output going to $work/last.out
  python3 - "$work/last.out" "$@" <<'PY'
import resource, subprocess, sys, time
with open(sys.argv[1], "wb") as out:
    start = time.monotonic()
    subprocess.run(sys.argv[2:], stdout=out, stderr=subprocess.STDOUT)
    seconds = time.monotonic() - start
print("%.2f %d" % (seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
}
# The median of the numbers given, and their range.
median() { python3 -c "import statistics,sys; v=sorted(map(float,sys.argv[1:])); print('%.2f (%.2f-%.2f)' % (statistics.median(v), v[0], v[-1]))" "$@"; }
mid() { python3 -c "import statistics,sys; print(statistics.median(map(float,sys.argv[1:])))" "$@"; }
most() { python3 -c "import sys; print(max(map(int,sys.argv[1:])))" "$@"; }

cp --sparse=always "$image" "$work/copy.img"
fsck_all=(); fsck_kibs=(); btrr_all=(); examine_all=(); examine_kibs=()
for ((run = 1; run <= runs; run++)); do
  read -r fsck_s fsck_kib < <(measure fsck.hfsplus -fn "$image")
  grep -q "appears to be OK" "$work/last.out" || { echo "fsck.hfsplus does not accept the volume:"; cat "$work/last.out"; }
  read -r examine_s examine_kib < <(measure "$client" rebuild "$image" --examine --server "$server")
  btrr_s=$(sed -n 's/^ *BtrR: 0 (\([0-9.]*\) s)$/\1/p' "$work/last.out")
  [ -n "$btrr_s" ] || { echo "bench-rebuild: the examination failed:"; tail -n 30 "$work/last.out"; exit 1; }
  echo "  run $run: fsck.hfsplus -fn ${fsck_s} s, 'BtrR' ${btrr_s} s (examining run ${examine_s} s)"
  fsck_all+=("$fsck_s"); fsck_kibs+=("$fsck_kib"); btrr_all+=("$btrr_s"); examine_all+=("$examine_s"); examine_kibs+=("$examine_kib")
done
read -r whole_s whole_kib < <(measure "$client" rebuild "$work/copy.img" --server "$server")
whole_ok=yes
grep -q "^ *CpyD: 0 " "$work/last.out" || whole_ok=no

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
echo
fsck_mid=$(mid "${fsck_all[@]}"); btrr_mid=$(mid "${btrr_all[@]}"); examine_kib=$(most "${examine_kibs[@]}"); fsck_kib=$(most "${fsck_kibs[@]}")
echo "(rebuilds through bwhurriedserver, clock factor $BW_SERVER_CLOCK_FACTOR: minimum step durations excluded;"
echo " times are the median (and range) of $runs runs taken in turn)"
echo "fsck.hfsplus -fn:                 $(median "${fsck_all[@]}") s, peak ${fsck_kib} KiB"
echo "scavenging + building ('BtrR'):   $(median "${btrr_all[@]}") s (whole examining run $(median "${examine_all[@]}") s), peak ${examine_kib} KiB"
echo "  time ratio to fsck:             $(ratio "$btrr_mid" "$fsck_mid") (target below 1.0)"
echo "  peak memory / catalog size:     $(ratio "$examine_kib*1024" "$catalog") (target below 3.0)"
if [ "$whole_ok" = yes ]; then
  echo "whole rebuild with write-back:    ${whole_s} s, peak ${whole_kib} KiB"
  echo "  time ratio to fsck:             $(ratio "$whole_s" "$fsck_mid")"
  echo "  peak memory / catalog size:     $(ratio "$whole_kib*1024" "$catalog")"
else
  echo "whole rebuild with write-back:    did not complete (${whole_s} s):"
  grep -A20 "^  steps:" "$work/last.out" | sed 's/^/  /'
fi
