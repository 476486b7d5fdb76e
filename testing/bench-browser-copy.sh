#!/usr/bin/env bash
# Benchmark of the preview browser's copy: makes an HFS Plus volume holding a tree of mixed
# files (about 2 GB: large, medium and many small files; a generated host tree put on a fresh
# mkfs.hfsplus volume by `hfsfixture populate`), mounts it read-only with bwhfsmount, and
# copies the tree to a fresh ext4 volume with the copy task (`bwbrowsercopy`) and with `cp -a`
# in the same run, page cache dropped before each. Prints the wall times and their ratio (the
# target: the copy task <= 1.3 x cp -a). Then copies trees of 10,000 and 100,000 small files
# and prints the copy task's peak memory for each (the target: flat in the number of files).
# A benchmark, not a test: it never fails on the figures.
#   testing/bench-browser-copy.sh                      2 GB, build/ of this checkout
#   BW_BENCH_MB=400 BW_BENCH_SMALL=20000 BW_BENCH_RUNS=5 testing/bench-browser-copy.sh
#   BW_BUILD=other-build testing/bench-browser-copy.sh   another build folder of this checkout
#   BW_BENCH_BEFORE=/path/to/old/bwbrowsercopy ...       also times another copy tool (an older
#                                                        build) in every run, alternated with the
#                                                        others, and prints its ratio too
#   BW_BENCH_SYNC=1 ...                                  each time also counts a sync after the
#                                                        copy (the data cp -a leaves in the cache)
# Needs root (loop devices, mounts, dropping the page cache).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

total_mb=${BW_BENCH_MB:-2048}
small=${BW_BENCH_SMALL:-100000}
runs=${BW_BENCH_RUNS:-3}
build=${BW_BUILD:-build}
before=${BW_BENCH_BEFORE:-}
with_sync=${BW_BENCH_SYNC:-0}
[[ "$total_mb" =~ ^[1-9][0-9]*$ ]] || { echo "bench-browser-copy: BW_BENCH_MB must be a positive number" >&2; exit 2; }
[[ "$small" =~ ^[1-9][0-9]*$ ]] || { echo "bench-browser-copy: BW_BENCH_SMALL must be a positive number" >&2; exit 2; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "bench-browser-copy: BW_BENCH_RUNS must be a positive number" >&2; exit 2; }
fixture=$(pwd)/$build/testing/hfsfixture
mounter=$(pwd)/$build/hfsmount/bwhfsmount
copier=$(pwd)/$build/testing/bwbrowsercopy
[ -z "$before" ] || before=$(realpath -- "$before")
for tool in "$fixture" "$mounter" "$copier" ${before:+"$before"}; do
  [ -x "$tool" ] || { echo "bench-browser-copy: $tool is not built (cmake --build $build --target $(basename "$tool"))" >&2; exit 2; }
done
for program in mkfs.hfsplus mkfs.ext4 losetup /usr/bin/time; do
  command -v "$program" >/dev/null || { echo "bench-browser-copy: $program is missing" >&2; exit 2; }
done

work=$(mktemp -d)
loops=()
mounts=()
made=
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    mountpoint -q "${mounts[i]}" 2>/dev/null && umount "${mounts[i]}"
  done
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null || true; done
  # bwhfsmount ends when its volume is unmounted; its loop device goes once it has.
  sleep 1
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null || true; done
  for mnt in "${mounts[@]}"; do
    if mountpoint -q "$mnt" 2>/dev/null; then
      echo "bench-browser-copy: $mnt is still mounted; $work is left" >&2
      return
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }

# tree FOLDER MB SMALLFILES: mixed files of about MB megabytes plus SMALLFILES small ones.
tree() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, mb, small = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(root)
block = bytes(range(256)) * 4096  # 1 MiB
# Half the megabytes in 256 MiB files, a quarter in 64 MiB ones, then 16, 4 and 1 MiB files.
left = mb
n = 0
for size, share in ((256, 2), (64, 4), (16, 8), (4, 16), (1, 1)):
    folder = os.path.join(root, "size %d" % size)
    os.makedirs(folder, exist_ok=True)
    budget = left if size == 1 else mb // share
    while budget >= size and left >= size:
        with open(os.path.join(folder, "file %d.bin" % n), "wb") as f:
            for _ in range(size):
                f.write(block)
        budget -= size
        left -= size
        n += 1
for i in range(small):
    folder = os.path.join(root, "small", "folder %d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, "file %d.txt" % i), "wb") as f:
        f.write((b"%d " % i) * (1 + i % 200))
PY
}

# The volume functions run in this shell (never in $(...)), so that cleanup knows every mount
# and loop device; each leaves its mount folder in $made.
# hfs_volume NAME TREE MB: an HFS Plus volume made from TREE, mounted read-only.
hfs_volume() {
  local name=$1 source=$2 mb=$3
  local image=$work/$name.img mnt=$work/$name
  truncate -s "$(( mb * 13 / 10 + 256 ))M" "$image"
  mkfs.hfsplus -v "$name" "$image" >/dev/null
  "$fixture" populate "$image" "$source" >/dev/null
  local loop
  loop=$(losetup --find --show --read-only "$image")
  loops+=("$loop")
  mkdir -p "$mnt"
  mounts+=("$mnt")
  "$mounter" "$loop" "$mnt" -o "ro,blkdev,fsname=$loop,subtype=hfsplus,nosuid,nodev,allow_other,default_permissions"
  made=$mnt
}

# ext4_volume NAME MB: a fresh ext4 volume.
ext4_volume() {
  local name=$1 mb=$2
  local image=$work/$name.img mnt=$work/$name
  truncate -s "${mb}M" "$image"
  mkfs.ext4 -q -F -E lazy_itable_init=1,lazy_journal_init=1 "$image"
  local loop
  loop=$(losetup --find --show "$image")
  loops+=("$loop")
  mkdir -p "$mnt"
  mounts+=("$mnt")
  mount "$loop" "$mnt"
  made=$mnt
}

# timed NAME command...: wall seconds and peak memory of one run into NAME_secs and NAME_kb.
timed() {
  local name=$1
  shift
  drop
  local started=$EPOCHREALTIME
  /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>&1 || {
    echo "bench-browser-copy: $name failed:" >&2
    tail -5 "$work/$name.out" >&2
    exit 1
  }
  local secs kb
  read -r secs kb <"$work/$name.time"
  if [ "$with_sync" = 1 ]; then
    sync
    secs=$(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$started" "$EPOCHREALTIME")
  fi
  printf -v "${name}_secs" '%s' "$secs"
  printf -v "${name}_kb" '%s' "$kb"
}

echo "making a tree of about $total_mb MB…"
tree "$work/mixed" "$total_mb" 2000
hfs_volume Mixed "$work/mixed" "$total_mb"
source=$made
rm -rf "$work/mixed"
# Room for every copy of a run: two, or three with the other copy tool.
ext4_volume target "$(( total_mb * (${before:+1} + 2) + total_mb / 2 + 512 ))"
target=$made
# Runs alternate the copy task, the other copy tool when there is one, and cp -a (BW_BENCH_RUNS
# rounds): a busy machine's noise falls on all of them, and the median ratio is the figure.
sources=("$source/size 256" "$source/size 64" "$source/size 16" "$source/size 4" "$source/size 1" "$source/small")
[ "$with_sync" = 1 ] && echo "times include a sync after each copy"
ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.2f}' if b > 0 else 'n/a')" "$1" "$2"; }
ratios=()
before_ratios=()
for ((run = 1; run <= runs; run++)); do
  rm -rf "$target/task" "$target/cp" "$target/before"
  mkdir "$target/task" "$target/cp"
  if [ -n "$before" ]; then
    mkdir "$target/before"
    # Which of the two copy tools goes first changes from run to run.
    if ((run % 2)); then
      timed before "$before" "${sources[@]}" "$target/before"
      timed task "$copier" "${sources[@]}" "$target/task"
    else
      timed task "$copier" "${sources[@]}" "$target/task"
      timed before "$before" "${sources[@]}" "$target/before"
    fi
  else
    timed task "$copier" "${sources[@]}" "$target/task"
  fi
  timed cp cp -a "${sources[@]}" "$target/cp"
  if ((run == 1)); then
    cmp_out=$(diff -r "$target/task" "$target/cp" 2>&1 | head -3 || true)
    [ -z "$cmp_out" ] || echo "bench-browser-copy: the two copies differ: $cmp_out" >&2
  fi
  ratios+=("$(ratio "$task_secs" "$cp_secs")")
  line=$(printf 'run %d: copy task %8s s (peak %5s MB)   cp -a %8s s (peak %5s MB)   ratio %s' "$run" "$task_secs" \
    "$(( task_kb / 1024 ))" "$cp_secs" "$(( cp_kb / 1024 ))" "${ratios[-1]}")
  if [ -n "$before" ]; then
    before_ratios+=("$(ratio "$before_secs" "$cp_secs")")
    line+=$(printf '   before %8s s, ratio %s' "$before_secs" "${before_ratios[-1]}")
  fi
  echo "$line"
done
median() {
  python3 -c "
import statistics, sys
r = [float(x) for x in sys.argv[2:] if x != 'n/a']
if r: print(f'ratio {sys.argv[1]} / cp -a: median {statistics.median(r):.2f}, spread {min(r):.2f}-{max(r):.2f} over {len(r)} runs  (target <= 1.3)')
" "$@"
}
median "copy task" "${ratios[@]}"
[ -z "$before" ] || median "before" "${before_ratios[@]}"

echo "memory against the number of files…"
for count in $(( small / 10 )) "$small"; do
  tree "$work/small-$count" 0 "$count"
  hfs_volume "Small$count" "$work/small-$count" $(( count / 100 + 64 ))
  volume=$made
  rm -rf "$work/small-$count"
  ext4_volume "out-$count" $(( count / 50 + 256 ))
  out=$made
  timed "small$count" "$copier" "$volume/small" "$out"
  kb_var=small${count}_kb secs_var=small${count}_secs
  printf '%8s small files: %8s s, peak %6s MB\n' "$count" "${!secs_var}" "$(( ${!kb_var} / 1024 ))"
done
