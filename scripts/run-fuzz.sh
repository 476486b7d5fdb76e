#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each for a fixed time on seeds made from the Mac-made test volumes.
# Fails when a target crashes, overruns, hangs or breaks a round trip.
#   scripts/run-fuzz.sh            60 seconds in all
#   BW_FUZZ_SECONDS=600 scripts/run-fuzz.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${BW_FUZZ_SECONDS:-60}
build=build-fuzz
fixtures=${BRINDLEWICK_FIXTURES:-../shared/fixtures/hfs-images}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DBW_FUZZ=ON -DBW_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target bw_fuzz_node_swap bw_fuzz_tree bw_fuzz_node_scavenger -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 scripts/fuzz-seeds.py "$fixtures" "$work"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/fuzz-artifacts"

# folder of the target, target, corpus, seconds, longest input
run() {
  echo "fuzzing $2 for $4 s"
  "$build/$1/$2" "$work/$3" -max_total_time="$4" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$5" -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$2-"
}
# The node scavenger target starts from a copy of the node swap seeds (same selector bytes).
cp -r "$work/swap" "$work/scavenger"
swap_seconds=$((seconds * 4 / 9))
scavenger_seconds=$((seconds * 3 / 9))
run library/fuzz bw_fuzz_node_swap swap "$swap_seconds" 32774
run rebuildserver/scavenging/fuzz bw_fuzz_node_scavenger scavenger "$scavenger_seconds" 32774
run library/fuzz bw_fuzz_tree tree $((seconds - swap_seconds - scavenger_seconds)) 1048585
echo "fuzzing clean"
