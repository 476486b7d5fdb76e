#!/usr/bin/env bash
# Benchmark: the time the rebuild server takes for a burst of small messages on one
# connection, for bursts of a few sizes. Time should grow in proportion to the burst.
#   testing/bench-server-burst.sh [BUILD_DIR] [MIB ...]     (default: build, 1 2 4 8 16)
# Needs root (the server takes user id 0), like the server tests.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 2 4 8 16)
cmake --build "$build" --target bwburstbench BrindlewickRebuildServer -j 3 >/dev/null
"$build/testing/bwburstbench" "${sizes[@]}"
