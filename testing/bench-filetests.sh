#!/usr/bin/env bash
# Benchmark of the file tests server's file checks (0x7D | 0x1000) through the link against
# `find TREE -printf '%i %s\n'` on the same mount: 200,000 files in 4,000 folders (2,000 small
# property lists, 2,000 resource forks in attributes) on an ext4 loop device. Runs alternate,
# five each; prints the medians, their ratio and the server's peak memory. Target: at most
# 2.5 times find's wall time and below 64 MiB. Needs root (loop device, mount).
#   testing/bench-filetests.sh [BUILD]     (default build/)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
cmake --build "$build" --target BrindlewickFileTestsServer bwfiletestsbench >/dev/null
server="$PWD/$build/filetestsserver/BrindlewickFileTestsServer"
bench="$PWD/$build/filetestsserver/bwfiletestsbench"

work=$(mktemp -d)
loop=
cleanup() {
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
sync
echo 3 > /proc/sys/vm/drop_caches || true

declare -a server_times find_times peaks
for run in 1 2 3 4 5; do
  read -r seconds peak status < <("$bench" "$server" "$tree")
  [ "$status" = 0 ] || { echo "run failed with status $status" >&2; exit 1; }
  server_times+=("$seconds"); peaks+=("$peak")
  start=$(date +%s.%N)
  find "$tree" -printf '%i %s\n' >/dev/null
  find_times+=("$(echo "$(date +%s.%N) - $start" | bc)")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
ms=$(median "${server_times[@]}")
mf=$(median "${find_times[@]}")
mp=$(printf '%s\n' "${peaks[@]}" | sort -g | tail -1)
echo "ext4: file checks median ${ms}s, find median ${mf}s, ratio $(echo "scale=2; $ms / $mf" | bc), server peak ${mp} KiB"
echo "HFS Plus through bwhfsmount: not measured (the server does not yet read forks from a volume's catalog)"
