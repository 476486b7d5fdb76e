#!/usr/bin/env bash
# Benchmark of the preview disk's read path: makes an HFS Plus volume of at least 1 GiB
# (hfsfixture populate: a 1 GiB file beside a tree of small files), puts it on a loop
# device, has `bwclient rebuild DEVICE --preview --examine` build the new directory ('BtrR') and
# publish the preview ('PrvD', the real preview driver), and while the client waits reads the
# preview device and the original device whole the same way (dd, 1 MiB reads, the caches
# dropped before every read); the medians are compared. Target: the preview within 1.5 times
# the original's time. The rebuild runs through the test server program bwhurriedserver (clock
# 1000 times faster) with the built preview driver. A benchmark, not a test: it prints figures
# and fails only when it cannot measure. Needs root, loop devices, /dev/fuse and a built tree
# (build/ by default, BW_BUILD to change it). The volume's image is made in TMPDIR: on a tmpfs
# (TMPDIR=/dev/shm/...) the original reads from memory and the figures show the read path alone.
# BENCH_RUNS (5 by default) rounds are made; in each the preview is published and read once.
# With BW_OLD_DRIVER naming another driver program (a copy of an earlier build's), every round
# publishes and reads the preview with that driver too, in turn with the built one, so both are
# measured in the same window against the same original.
# Run pinned (taskset), the preview pays more than the original for the same CPUs: the driver
# inherits the pinning and copies every answer into the kernel there, while the original's
# loop device copies from its image on kernel threads that run anywhere. The driver checks
# that its requests come from the server program it was started for, so a rebuild of the
# tree during the run (the server's file replaced) stops the previews from being taken
# down: with others building in the same tree, copy the four programs to a folder of their
# own (bwclient/, testing/, previewdriver/ under it) and name it with BW_BUILD.
#   testing/bench-preview.sh [FILES]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${BW_BUILD:-build}
files=${1:-20000}
runs=${BENCH_RUNS:-5}
[[ "$files" =~ ^[0-9]+$ ]] || { echo "bench-preview: FILES must be a number" >&2; exit 2; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "bench-preview: BENCH_RUNS must be a positive number" >&2; exit 2; }
client=$(pwd)/$build/bwclient/bwclient
fixture=$(pwd)/$build/testing/hfsfixture
server=$(pwd)/$build/testing/bwhurriedserver
driver=$(pwd)/$build/previewdriver/BrindlewickPreviewDriver
for tool in "$client" "$fixture" "$server" "$driver"; do
  [ -x "$tool" ] || { echo "bench-preview: $tool is not built" >&2; exit 2; }
done
old_driver=${BW_OLD_DRIVER:-}
if [ -n "$old_driver" ]; then
  [[ "$old_driver" == /* && -x "$old_driver" ]] || { echo "bench-preview: BW_OLD_DRIVER must be an absolute path of a program" >&2; exit 2; }
fi
export BW_SERVER_CLOCK_FACTOR=1000

work=$(mktemp -d)
# A runtime folder of the run's own: the server's and the driver's ports and the media's mount
# collide with no other rebuild of this machine.
mkdir -m 700 "$work/run"
export BRINDLEWICK_RUNTIME_DIR="$work/run"
loop=
client_pid=
cleanup() {
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
    exec 7>&- || true
    for _ in $(seq 300); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "making a tree of $files small files and a 1 GiB file…"
python3 - "$work/tree" "$files" <<'PY'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
folders = [os.path.join(root, "folder %d" % i) for i in range(max(1, files // 200))]
for p in folders:
    os.mkdir(p)
for n in range(files):
    with open(os.path.join(folders[n % len(folders)], "file %d.txt" % n), "wb") as f:
        f.write((b"%d " % n) * (1 + n % 300))
block = bytes((i * 7) % 251 for i in range(1 << 20))
with open(os.path.join(root, "big.bin"), "wb") as f:
    for i in range(1024):
        f.write(block)
PY
image=$work/volume.img
truncate -s $(( (1 << 30) + files * 4096 + (128 << 20) )) "$image"
mkfs.hfsplus -b 4096 -v Bench "$image" >/dev/null 2>&1
echo "populating the volume…"
"$fixture" populate "$image" "$work/tree" >/dev/null
rm -rf "$work/tree"
loop=$(losetup --find --show "$image")
echo "volume: $(($(blockdev --getsize64 "$loop") >> 20)) MiB on $loop"

read_whole() { # DEVICE: prints the seconds dd takes to read it whole in 1 MiB reads
  sync
  echo 3 > /proc/sys/vm/drop_caches
  local start end
  start=$(date +%s.%N)
  dd if="$1" of=/dev/null bs=1M status=none
  end=$(date +%s.%N)
  python3 -c "print('%.2f' % ($end - $start))"
}

# publish DRIVER: starts the client with that preview driver; sets preview (the device).
publish() {
  rm -f "$work/enter" "$work/client.out"
  # The client waits for Enter on a pipe this script holds open.
  mkfifo "$work/enter"
  BW_TEST_PREVIEW_DRIVER="$1" "$client" rebuild "$loop" --preview --examine --server "$server" \
    < "$work/enter" > "$work/client.out" 2>&1 &
  client_pid=$!
  exec 7> "$work/enter"
  for _ in $(seq 3000); do
    grep -q "Press Enter" "$work/client.out" && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.2
  done
  preview=$(sed -n 's|^Preview disk: \(/dev/[a-z0-9]*\).*|\1|p' "$work/client.out")
  if [ -z "$preview" ]; then
    echo "bench-preview: no preview was published:"
    tail -n 40 "$work/client.out"
    exit 1
  fi
}
unpublish() {
  exec 7>&-
  wait "$client_pid" || { echo "bench-preview: the client ended with $?:"; tail -n 20 "$work/client.out"; }
  client_pid=
}

labels=(built); drivers=("$driver")
[ -n "$old_driver" ] && { labels=(old built); drivers=("$old_driver" "$driver"); }
declare -A original_all preview_all
for ((run = 1; run <= runs; run++)); do
  for i in "${!drivers[@]}"; do
    label=${labels[$i]}
    publish "${drivers[$i]}"
    # The order turns round from round to round: what a read costs depends on the read before
    # it (a preview read right after the original's took up to ten times the driver's time of
    # one after another preview read), and that cost would otherwise fall on one side.
    if (( run % 2 )); then
      o=$(read_whole "$loop"); p=$(read_whole "$preview")
    else
      p=$(read_whole "$preview"); o=$(read_whole "$loop")
    fi
    unpublish
    echo "  run $run, $label driver ($preview): original ${o} s, preview ${p} s"
    original_all[$label]+=" $o"; preview_all[$label]+=" $p"
  done
done

median() { python3 -c "import statistics,sys; v=sorted(map(float,sys.argv[1:])); print('%.2f (%.2f-%.2f)' % (statistics.median(v), v[0], v[-1]))" "$@"; }
mid() { python3 -c "import statistics,sys; print(statistics.median(map(float,sys.argv[1:])))" "$@"; }
echo
echo "(whole-device reads, 1 MiB each, caches dropped before each; median (and range) of $runs runs in turn)"
for label in "${labels[@]}"; do
  echo "$label driver:"
  echo "  original device: $(median ${original_all[$label]}) s"
  echo "  preview device:  $(median ${preview_all[$label]}) s"
  echo "  ratio: $(python3 -c "print('%.2f' % ($(mid ${preview_all[$label]}) / $(mid ${original_all[$label]})))") (target at most 1.5)"
done
