#!/usr/bin/env bash
# Benchmark of the file tests server's file checks (0x7D | 0x1000) through the link against
# `find TREE -printf '%i %s\n'` on the same mount: 200,000 files in 4,000 folders (2,000 small
# property lists, 2,000 resource forks in attributes) on an ext4 loop device, then the same tree
# in HFS Plus (hfsfixture populate) mounted by bwhfsmount, where the forks come from the catalog.
# Runs alternate, five each; prints for each half the medians, their ratio and the server's peak
# memory. Target on each: at most 2.5 times find's wall time and below 64 MiB. Needs root (loop
# devices, mount, /dev/fuse).
#   testing/bench-filetests.sh [BUILD]     (default build/)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
cmake --build "$build" --target BrindlewickFileTestsServer bwfiletestsbench bwhfsmount hfsfixture >/dev/null
server="$PWD/$build/filetestsserver/BrindlewickFileTestsServer"
bench="$PWD/$build/filetestsserver/bwfiletestsbench"
mounter="$PWD/$build/hfsmount/bwhfsmount"
fixture="$PWD/$build/testing/hfsfixture"

work=$(mktemp -d)
loop=
hfsloop=
cleanup() {
  if mountpoint -q "$work/hfs"; then umount "$work/hfs"; fi
  if [ -n "$hfsloop" ]; then losetup -d "$hfsloop" || true; fi
  if mountpoint -q "$work/mnt"; then umount "$work/mnt"; fi
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

truncate -s 2G "$work/ext4.img"
mkfs.ext4 -q -F -N 300000 "$work/ext4.img"
loop=$(losetup --find --show "$work/ext4.img")
mkdir "$work/mnt"
mount "$loop" "$work/mnt"
tree="$work/mnt/tree"

python3 - "$tree" <<'PY'
import os, sys, struct
root = sys.argv[1]
def fork():
    # One 'STR ' resource of 5 bytes: data at 256, map after it.
    data = struct.pack(">I", 5) + b"hello"
    typelist = struct.pack(">H", 0) + b"STR " + struct.pack(">HH", 0, 10)
    refs = struct.pack(">hHI I", 128, 0xFFFF, 0, 0)
    m = bytearray(28) + typelist + refs
    struct.pack_into(">HH", m, 24, 28, 28 + len(typelist) + len(refs))
    header = struct.pack(">IIII", 256, 256 + len(data), len(data), len(m))
    m[0:16] = header
    return header + bytes(240) + data + bytes(m)
rsrc = fork()
plists = forks = 0
for d in range(4000):
    folder = os.path.join(root, "g%02d" % (d % 40), "f%04d" % d)
    os.makedirs(folder)
    for i in range(50):
        if i == 0 and plists < 2000:
            name = "Info%d.plist" % i
            with open(os.path.join(folder, name), "w") as f:
                f.write('{ CFBundleName = "x%d"; list = ( 1, 2, 3 ); }' % d)
            plists += 1
        else:
            name = "file%02d" % i
            with open(os.path.join(folder, name), "w") as f:
                f.write("x" * (i % 7))
            if i == 1 and forks < 2000:
                os.setxattr(os.path.join(folder, name), "user.com.apple.ResourceFork", rsrc)
                forks += 1
PY
# The file checks and find on one tree, alternated; the medians, their ratio and the peak.
measure() {
  local label=$1 tree=$2
  local -a server_times=() find_times=() peaks=()
  sync
  echo 3 > /proc/sys/vm/drop_caches || true
  for run in 1 2 3 4 5; do
    read -r seconds peak status < <("$bench" "$server" "$tree")
    [ "$status" = 0 ] || { echo "$label: run failed with status $status" >&2; exit 1; }
    server_times+=("$seconds"); peaks+=("$peak")
    start=$(date +%s.%N)
    find "$tree" -printf '%i %s\n' >/dev/null
    find_times+=("$(echo "$(date +%s.%N) - $start" | bc)")
  done
  local ms mf mp
  ms=$(median "${server_times[@]}")
  mf=$(median "${find_times[@]}")
  mp=$(printf '%s\n' "${peaks[@]}" | sort -g | tail -1)
  echo "$label: file checks median ${ms}s, find median ${mf}s, ratio $(echo "scale=2; $ms / $mf" | bc), server peak ${mp} KiB"
}
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }

measure ext4 "$tree"

# The same tree in HFS Plus, its forks taken from the attributes by hfsfixture populate.
truncate -s 1536M "$work/hfs.img"
mkfs.hfsplus -v Bench "$work/hfs.img" >/dev/null
"$fixture" populate "$work/hfs.img" "$tree" >/dev/null
umount "$work/mnt"
losetup -d "$loop"
loop=
hfsloop=$(losetup --find --show --read-only "$work/hfs.img")
mkdir "$work/hfs"
"$mounter" "$hfsloop" "$work/hfs" -o "ro,blkdev,fsname=$hfsloop,subtype=hfsplus,nosuid,nodev,allow_other,default_permissions"
measure "HFS Plus through bwhfsmount" "$work/hfs"
