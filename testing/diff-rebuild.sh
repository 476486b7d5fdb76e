#!/usr/bin/env bash
# The long run of the differential rebuild check: every case of the suite's DiffRebuild table
# (Mac-made, populated and full volumes; random damage in catalog, extents and attributes
# nodes) with SEEDS seeds each, starting at FIRST_SEED. Each seed damages a fresh copy, lists
# what The Sleuth Kit and 7-Zip read on it, rebuilds it with write-back through the test server
# program and requires fsck.hfsplus -fn to accept it, everything read before to read again and
# a second rebuild to find nothing. The damaged copy of every failing seed is kept in KEEP
# (default: a new folder whose name is printed) to run again by hand
# (`bwclient rebuild IMAGE`). Needs root (loop devices) and a built tree (build/ by default,
# BW_BUILD to change it). A FILTER narrows the cases (a GoogleTest pattern such as
# '*keramics*').
#   testing/diff-rebuild.sh [SEEDS [FIRST_SEED [FILTER]]]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${BW_BUILD:-build}
seeds=${1:-50}
first=${2:-1}
filter=${3:-*}
[[ "$seeds" =~ ^[1-9][0-9]*$ ]] || { echo "diff-rebuild: SEEDS must be a positive number" >&2; exit 2; }
[[ "$first" =~ ^[0-9]+$ ]] || { echo "diff-rebuild: FIRST_SEED must be a number" >&2; exit 2; }
program=$(pwd)/$build/rebuildserver/server/server_tests
[ -x "$program" ] || { echo "diff-rebuild: $program is not built" >&2; exit 2; }
keep=${KEEP:-$(mktemp -d /tmp/diff-rebuild.XXXXXX)}
mkdir -p "$keep"
echo "diff-rebuild: $seeds seeds a case from $first; failing images go to $keep"
status=0
BW_DIFF_SEEDS=$seeds BW_DIFF_FIRST_SEED=$first BW_DIFF_KEEP=$keep \
  "$program" --gtest_filter="Rescue/DiffRebuild.EverythingReadableComesBack/$filter" || status=$?
echo "diff-rebuild: $(ls "$keep" | grep -c '\.img$' || true) failing images in $keep"
exit $status
