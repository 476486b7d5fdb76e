#!/usr/bin/env bash
# Benchmark of listing a large volume: makes an HFS Plus volume of 200,000 files (a generated
# host tree put on a fresh mkfs.hfsplus volume by `hfsfixture populate`), then times
# `hfsfixture list` against The Sleuth Kit's `fls -r -p` and `fsck.hfsplus -fn` on the same
# image (best of three runs after a warm-up) and prints the wall-time ratios and each one's
# peak memory. The target: the listing is
# no slower than fls (ratio <= 1.0). A benchmark, not a test: it never fails on the figures.
#   testing/bench-listing.sh                    200,000 files, build/ of this checkout
#   BW_BENCH_FILES=50000 BW_BUILD=build-asan testing/bench-listing.sh
# Needs root (hfsfixture reads the image through a loop device).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

files=${BW_BENCH_FILES:-200000}
build=${BW_BUILD:-build}
tool="$build/testing/hfsfixture"
[ -x "$tool" ] || { echo "bench-listing: build $tool first (./test.sh or cmake --build $build)" >&2; exit 2; }
for program in mkfs.hfsplus fls fsck.hfsplus /usr/bin/time; do
  command -v "$program" >/dev/null || { echo "bench-listing: $program is missing" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The host tree: 200 folders of files with short contents, a few in nested folders.
python3 - "$work/tree" "$files" <<'EOF'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
per_folder = 1000
for i in range(count):
    folder = os.path.join(root, f"folder{i // per_folder:04d}", f"sub{(i // 100) % 10}")
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"file{i:06d}.txt"), "w") as f:
        f.write(f"file {i}\n" if i % 10 == 0 else "")
EOF

image="$work/volume.img"
# Room for the files, their catalog records and the catalog's growth.
size_mb=$(( files / 200 + 256 ))
truncate -s "${size_mb}M" "$image"
mkfs.hfsplus -v Bench "$image" >/dev/null
start=$SECONDS
"$tool" populate "$image" "$work/tree" >/dev/null
echo "volume of $files files made in $((SECONDS - start)) s ($size_mb MB)"

# name, command...: runs once to warm the page cache, then three times timed; sets $name_secs
# (the shortest wall time, the least disturbed by other work on the machine) and $name_kb (the
# largest peak memory).
measure() {
  local name=$1
  shift
  "$@" >/dev/null 2>&1 || true
  local best="" peak=0 secs kb
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>/dev/null || true
    read -r secs kb <"$work/$name.time"
    if [ -z "$best" ] || python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' "$secs" "$best"; then
      best=$secs
    fi
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  printf -v "${name}_secs" '%s' "$best"
  printf -v "${name}_kb" '%s' "$peak"
}

measure list "$tool" list "$image"
measure fls fls -r -p "$image"
measure fsck fsck.hfsplus -fn "$image"

lines=$(wc -l <"$work/list.out")
echo "hfsfixture list: $lines lines"
printf '%-22s %10s %14s\n' "" "wall (s)" "peak (MB)"
for name in list fls fsck; do
  secs_var=${name}_secs kb_var=${name}_kb
  case $name in
    list) label="hfsfixture list" ;;
    fls) label="fls -r -p" ;;
    fsck) label="fsck.hfsplus -fn" ;;
  esac
  printf '%-22s %10s %14s\n' "$label" "${!secs_var}" "$(( ${!kb_var} / 1024 ))"
done
ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.2f}' if b > 0 else 'n/a')" "$1" "$2"; }
echo "ratio list / fls:  $(ratio "$list_secs" "$fls_secs")  (target <= 1.0)"
echo "ratio list / fsck: $(ratio "$list_secs" "$fsck_secs")"
