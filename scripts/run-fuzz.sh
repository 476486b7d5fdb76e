#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs each
# for a fixed time on seeds made from the Mac-made test volumes. Fails when a target crashes,
# overruns, hangs or breaks a round trip. The catalog walk and the rebuild targets read a volume
# on a loop device, so the script needs root.
#   scripts/run-fuzz.sh                          60 seconds of fuzzing in all, built in build-fuzz/
#   BW_FUZZ_SECONDS=600 scripts/run-fuzz.sh  (each target its share; as many side by side as
#                                             cores, or BW_FUZZ_JOBS)
#   BW_FUZZ_BUILD=build-asan scripts/run-fuzz.sh the fuzz targets of that build (./test.sh
#                                                --sanitize makes them), which is not configured
#                                                again
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${BW_FUZZ_SECONDS:-60}
build=${BW_FUZZ_BUILD:-build-fuzz}
fixtures=${BRINDLEWICK_FIXTURES:-testing/fixtures/hfs-images}

if [ -z "${BW_FUZZ_BUILD:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DBW_FUZZ=ON -DBW_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
elif ! grep -q '^BW_FUZZ:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "run-fuzz.sh: $build is no build with the fuzz targets (configure it with -DBW_FUZZ=ON," \
       "as ./test.sh --sanitize does)" >&2
  exit 2
fi
cmake --build "$build" --target bw_fuzz_node_swap bw_fuzz_tree bw_fuzz_node_scavenger bw_fuzz_catalog_walk \
  bw_fuzz_folder_walk bw_fuzz_rebuild bw_fuzz_preview_command bw_fuzz_resource_check bw_fuzz_filetests_message \
  bw_fuzz_plist_check bw_fuzz_filetests_report bw_fuzz_smart_report bw_fuzz_report_log_message \
  bw_fuzz_operation_string bw_fuzz_rich_text bw_fuzz_filevault_list -j "$(nproc)"

work=$(mktemp -d)
loop=
cleanup() {
  # Fuzzers still running (the run was stopped) are ended first: they hold the loop device.
  # A lane is ended before its fuzzer, so that it starts no other; then the fuzzers are given
  # up to 10 s to go.
  local pid child fuzzers=() tries
  for pid in ${running[@]+"${!running[@]}"}; do
    while read -r child; do fuzzers+=("$child"); done < <(pgrep -P "$pid")
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in ${fuzzers[@]+"${fuzzers[@]}"}; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in ${fuzzers[@]+"${fuzzers[@]}"}; do
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
  done
  wait 2>/dev/null || true
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# A stopped run still ends its fuzzers and frees the loop device (through the EXIT trap).
trap "exit 130" INT
trap "exit 143" TERM

# The catalog walk and folder walk targets overlay the catalog of this volume (hard links, a
# resource fork, compressed files) on a loop device; the rebuild target then overlays its catalog
# and, with the input's bytes past the catalog's length, its extents file, and scavenges and
# builds it.
xz -dc "$fixtures/keramics/hfsplus_zlib.partition4.hfs.xz" > "$work/volume.img"
fork_size() {
  python3 -c 'import struct,sys; h=open(sys.argv[1],"rb").read(1536)[1024:]; o=int(sys.argv[2]); print(struct.unpack(">Q", h[o:o+8])[0])' "$work/volume.img" "$1"
}
catalog_bytes=$(fork_size 272)
extents_bytes=$(fork_size 192)
python3 scripts/fuzz-seeds.py "$fixtures" "$work" "$catalog_bytes" "$extents_bytes"
cp "$work/volume.img" "$work/volume.orig"
loop=$(losetup --find --show --read-only "$work/volume.img")
export BW_FUZZ_IMAGE="$work/volume.img" BW_FUZZ_DEVICE="${loop#/dev/}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/fuzz-artifacts"

# The node scavenger target starts from a copy of the node swap seeds (same selector bytes).
cp -r "$work/swap" "$work/scavenger"
# The folder walk target starts from a copy of the catalog walk seeds (the same catalogs).
cp -r "$work/catalog" "$work/folder"
# The seeds of the targets that start from a few small ones of their own.
# The file tests server's checks and wire.
mkdir -p "$work/preview" "$work/rsrc" "$work/ftmsg" "$work/plist" "$work/ftreport"
printf '\x00\x00\x00\x01\x00\x00\x00\x01\x10' > "$work/rsrc/header"
printf '\x01\x00rprt\x95\x11\x00\x00\x01\x00\x00\x00\x06\x00\x00\x00\x02\x00\x00\x00/V' > "$work/ftmsg/report"
printf '{ a = ( b, <00ff>, "c" ); }' > "$work/plist/old"
# A folder-holds-too-many-items report: volume path, name, parent and number.
printf '\x01\x00trpr\x99\x11\x00\x00\x1d\x00\x00\x00\x1c\x00\x00\x00\x02\x00\x00\x00/V\x01\x00\x00\x00n\x01\x00\x00\x00/\x08\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00' > "$work/ftreport/crowded"
printf 'bplist00\xa1\x01\x51a\x08\x0a\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0c' > "$work/plist/bin"
# The rebuild link's report-log and operation-string readers: a code selector byte and a
# message; the list, index and count of an operation string and its parameters.
mkdir -p "$work/lgmsg" "$work/ostp"
printf '\x00\x01\x00\x00\x00\x02\x00\x00\x00' > "$work/lgmsg/begin"
printf '\x0c\x03abc' > "$work/lgmsg/pascal"
printf '\xd1\x07\x00\x00\x12\x00\x00\x00\x01\x00\x00\x0012,345\x00' > "$work/ostp/one"
# The report templates' rich-text reader starts from a small template.
mkdir -p "$work/rtf"
printf '{\\rtf1\\ansi{\\fonttbl{\\f0 Helvetica;}}{\\colortbl;\\red255\\green0\\blue0;}\\pard\\qc{\\b\\cf1 T ::1}\\par \\u8364?\\'"'"'e9\\tab x}' > "$work/rtf/template"
# The daemon's disk reports start from the captured reports of its tests.
mkdir -p "$work/smart" && cp daemon/tests/captures/*.json "$work/smart/"
# The FileVault list reply: one record with six short texts.
mkdir -p "$work/fvlist"
printf '\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00a\x01\x00\x00\x00b\x01\x00\x00\x00c\x01\x00\x00\x00d\x01\x00\x00\x00e\x01\x00\x00\x00f' > "$work/fvlist/one"

# folder of the target, target, corpus, seconds, longest input
run() {
  echo "fuzzing $2 for $4 s"
  "$build/$1/$2" "$work/$3" -max_total_time="$4" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$5" -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$2-"
}
swap_seconds=$((seconds / 5))
scavenger_seconds=$((seconds / 6))
tree_seconds=$((seconds / 8))
rebuild_seconds=$((seconds * 3 / 10))
folder_seconds=$((seconds / 10))
catalog_seconds=$((seconds - swap_seconds - scavenger_seconds - tree_seconds - rebuild_seconds - folder_seconds))
small_seconds=$((seconds / 20 + 1))
# The targets that read the volume on the loop device run one after the other: each reads the
# volume's own special files when it starts, so the last input of the target before is put back
# first.
volume_targets() {
  run library/fuzz bw_fuzz_catalog_walk catalog "$catalog_seconds" "$catalog_bytes" &&
  dd if="$work/volume.orig" of="$work/volume.img" conv=notrunc status=none &&
  run library/fuzz bw_fuzz_folder_walk folder "$folder_seconds" "$catalog_bytes" &&
  dd if="$work/volume.orig" of="$work/volume.img" conv=notrunc status=none &&
  run rebuildserver/scavenging/fuzz bw_fuzz_rebuild rebuild "$rebuild_seconds" $((catalog_bytes + extents_bytes))
}

# Each target fuzzes for its own time; as many run side by side as there are cores, the longest
# first. A target's output is printed whole when it ends.
lanes=${BW_FUZZ_JOBS:-$(nproc)}
declare -A running=()
failed=()
finish_one() {
  local pid='' rc=0
  wait -n -p pid || rc=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  cat "$work/$name.log"
  if [ "$rc" != 0 ]; then
    echo "fuzzing $name failed (status $rc)"
    failed+=("$name")
  fi
}
# start NAME COMMAND...: runs the command beside the others, once a lane is free.
start() {
  local name=$1
  shift
  while [ "${#running[@]}" -ge "$lanes" ]; do finish_one; done
  "$@" > "$work/$name.log" 2>&1 &
  running[$!]=$name
}
start volume volume_targets
start bw_fuzz_node_swap run library/fuzz bw_fuzz_node_swap swap "$swap_seconds" 32774
start bw_fuzz_node_scavenger run rebuildserver/scavenging/fuzz bw_fuzz_node_scavenger scavenger "$scavenger_seconds" 32774
start bw_fuzz_tree run library/fuzz bw_fuzz_tree tree "$tree_seconds" 1048585
start bw_fuzz_preview_command run previewdriver/fuzz bw_fuzz_preview_command preview "$small_seconds" 65536
start bw_fuzz_resource_check run filetestsserver bw_fuzz_resource_check rsrc "$small_seconds" 70000
start bw_fuzz_filetests_message run filetestsserver bw_fuzz_filetests_message ftmsg "$small_seconds" 4096
start bw_fuzz_plist_check run filetestsserver bw_fuzz_plist_check plist "$small_seconds" 65536
start bw_fuzz_filetests_report run app/operations bw_fuzz_filetests_report ftreport "$small_seconds" 8192
start bw_fuzz_report_log_message run app/operations bw_fuzz_report_log_message lgmsg "$small_seconds" 1024
start bw_fuzz_operation_string run app/operations bw_fuzz_operation_string ostp "$small_seconds" 8192
start bw_fuzz_rich_text run app/ui/report bw_fuzz_rich_text rtf "$small_seconds" 16384
start bw_fuzz_smart_report run daemon bw_fuzz_smart_report smart "$small_seconds" 65536
start bw_fuzz_filevault_list run app/drives bw_fuzz_filevault_list fvlist "$small_seconds" 65536
while [ "${#running[@]}" -gt 0 ]; do finish_one; done
if [ "${#failed[@]}" != 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs that failed are in $build/fuzz-artifacts)"
  exit 1
fi
echo "fuzzing clean"
