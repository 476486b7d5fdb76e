#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
#   ./test.sh                  normal build in build/
#   ./test.sh --sanitize       AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   ./test.sh --strict-skips   also fails when a test skipped for a reason not listed in
#                              testing/allowed-skips.txt
#   ./test.sh -R BlockCache    any other argument goes to ctest (here: only matching tests)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

mode=normal
strict_skips=no
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) mode=sanitize ;;
    --strict-skips) strict_skips=yes ;;
    *) ctest_args+=("$arg") ;;
  esac
done

./scripts/install-deps.sh

if [ "$mode" = sanitize ]; then
  build=build-asan
  # Built with clang, whose sanitizers also make the fuzz targets in the same tree: one build
  # serves the sanitizer suite and the fuzzing (scripts/run-fuzz.sh with BW_FUZZ_BUILD).
  flags=(-DBW_SANITIZE=ON -DBW_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug
         -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  build=build
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

jobs=$(nproc)
start=$SECONDS
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
echo "build ($mode) took $((SECONDS - start)) s"
start=$SECONDS

log="$build/ctest-output.txt"
status=0
# Many tests spend much of their time waiting on child processes, loop devices and mounts: two
# more tests than cores keep the cores busy while they wait.
ctest --test-dir "$build" --output-on-failure -j "$((jobs + 2))" "${ctest_args[@]}" 2>&1 | tee "$log" || status=$?
echo "tests ($mode) took $((SECONDS - start)) s"
# ctest lists every test that did not run with "(Skipped)"; the reason is in the test's output.
skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)
echo "skipped tests: $skipped"
if [ "$skipped" != 0 ]; then
  grep -E '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true
fi
if [ "$strict_skips" = yes ]; then
  python3 scripts/check-skips.py "$build" testing/allowed-skips.txt || status=1
fi
exit $status
