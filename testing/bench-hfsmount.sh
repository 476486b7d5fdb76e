#!/usr/bin/env bash
# Benchmark of the FUSE mount of HFS Plus volumes (bwhfsmount): makes the volume of
# bench-rebuild.sh (200,000 files in 4,000 folders, hfsfixture populate) with a 1 GiB file added,
# then on that one image, with the caches dropped before every run, compares
#   - a full walk of the mount with a stat of every entry (find MOUNT -printf '%i %s %p\n') with
#     The Sleuth Kit's fls -r -p of the image, and
#   - reading the 1 GiB file through the mount (cat) with icat of it,
# each pair run in turn BENCH_RUNS times (5 by default; a fresh mount for every run, so that
# nothing the program cached earlier helps it), medians compared. It also reports the program's
# peak memory against the catalog file's size. Targets: walk ratio at most 1.0, read within
# 1.3 times icat, peak memory below the catalog file's size. A benchmark, not a test: it prints
# figures and fails only when it cannot measure. Needs root, loop devices, /dev/fuse and a built
# tree (build/ by default, BW_BUILD to change it).
#   testing/bench-hfsmount.sh [FILES [FOLDERS]]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${BW_BUILD:-build}
files=${1:-200000}
folders=${2:-4000}
runs=${BENCH_RUNS:-5}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "bench-hfsmount: BENCH_RUNS must be a positive number" >&2; exit 2; }
fixture=$(pwd)/$build/testing/hfsfixture
mounter=$(pwd)/$build/hfsmount/bwhfsmount
for tool in "$fixture" "$mounter"; do
  [ -x "$tool" ] || { echo "bench-hfsmount: $tool is not built" >&2; exit 2; }
done

work=$(mktemp -d)
loop=
mnt=$work/mnt
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
echo "making a tree of $files files in $folders folders and a 1 GiB file…"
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
    folder = paths[n % len(paths)]
    with open(os.path.join(folder, "file %d.txt" % n), "wb") as f:
        f.write((b"%d " % n) * (1 + n % 60))
block = bytes(range(256)) * 4096
with open(os.path.join(root, "big.bin"), "wb") as f:
    for i in range(1024):
        f.write(block)
PY
image=$work/volume.img
size=$(( (files * 1024 + folders * 4096) * 2 + (64 << 20) + (1 << 30) ))
truncate -s "$size" "$image"
mkfs.hfsplus -b 512 -v Bench "$image" >/dev/null 2>&1
echo "populating the volume…"
"$fixture" populate "$image" "$work/tree" >/dev/null
rm -rf "$work/tree"
catalog=$(python3 - "$image" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    f.seek(1024); h = f.read(512)
print(struct.unpack(">Q", h[272:280])[0])
PY
)
echo "catalog file: $catalog bytes"
loop=$(losetup --find --show --read-only --direct-io=on "$image")
mkdir -p "$mnt"
big_cnid=$(fls -p "$image" | sed -n 's/^r\/r \([0-9]*\):\tbig\.bin$/\1/p')
[ -n "$big_cnid" ] || { echo "bench-hfsmount: fls does not show big.bin" >&2; exit 1; }

drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
mount_it() {
  "$mounter" "$loop" "$mnt" -o "ro,blkdev,fsname=$loop,subtype=hfsplus,nosuid,nodev,allow_other,default_permissions"
}
server_pid() { pgrep -f -x "$mounter $loop $mnt -o .*" | head -n 1; }
# Seconds the command takes, its output going to the file given first.
timed() {
  local out=$1; shift
  python3 - "$out" "$@" <<'PY'
import subprocess, sys, time
with open(sys.argv[1], "wb") as out:
    start = time.monotonic()
    r = subprocess.run(sys.argv[2:], stdout=out, stderr=subprocess.DEVNULL)
    print("%.3f" % (time.monotonic() - start))
PY
}
median() { python3 -c "import statistics,sys; v=sorted(map(float,sys.argv[1:])); print('%.2f (%.2f-%.2f)' % (statistics.median(v), v[0], v[-1]))" "$@"; }
mid() { python3 -c "import statistics,sys; print(statistics.median(map(float,sys.argv[1:])))" "$@"; }
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

fls_all=(); walk_all=(); icat_all=(); read_all=(); peak=0
for ((run = 1; run <= runs; run++)); do
  drop; fls_s=$(timed "$work/fls.out" fls -r -p "$image")
  mount_it; drop
  walk_s=$(timed "$work/walk.out" find "$mnt" -printf '%i %s %p\n')
  umount "$mnt"
  drop; icat_s=$(timed /dev/null icat "$image" "$big_cnid")
  mount_it; drop
  read_s=$(timed /dev/null cat "$mnt/big.bin")
  pid=$(server_pid)
  hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$pid/status")
  umount "$mnt"
  (( hwm > peak )) && peak=$hwm
  echo "  run $run: fls ${fls_s} s, walk ${walk_s} s ($(wc -l < "$work/walk.out") entries, fls $(wc -l < "$work/fls.out")); icat ${icat_s} s, read ${read_s} s; peak ${hwm} KiB"
  fls_all+=("$fls_s"); walk_all+=("$walk_s"); icat_all+=("$icat_s"); read_all+=("$read_s")
done

# The last run again, whole, for the peak of a walk and a read in one mount.
mount_it; drop
find "$mnt" -printf '%i %s %p\n' > /dev/null
cat "$mnt/big.bin" > /dev/null
pid=$(server_pid)
hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$pid/status")
umount "$mnt"
(( hwm > peak )) && peak=$hwm

echo
echo "(medians and ranges of $runs runs taken in turn, caches dropped before each)"
echo "fls -r -p:                        $(median "${fls_all[@]}") s"
echo "walk of the mount (find, stat):   $(median "${walk_all[@]}") s"
echo "  walk / fls:                     $(ratio "$(mid "${walk_all[@]}")" "$(mid "${fls_all[@]}")") (target at most 1.0)"
echo "icat of the 1 GiB file:           $(median "${icat_all[@]}") s"
echo "read through the mount (cat):     $(median "${read_all[@]}") s"
echo "  read / icat:                    $(ratio "$(mid "${read_all[@]}")" "$(mid "${icat_all[@]}")") (target at most 1.3)"
echo "program's peak memory:            ${peak} KiB"
echo "  peak memory / catalog size:     $(ratio "$peak*1024" "$catalog") (target below 1.0)"
