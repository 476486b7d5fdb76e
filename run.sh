#!/usr/bin/env bash
# Rebuilds the directory of an HFS or HFS Plus volume.
#   ./run.sh           the example: a scratch copy of a volume kept in the repository is damaged
#                      so that fsck.hfsplus cannot repair it, then rebuilt; fsck's verdict and the
#                      item count before and after are shown beside the undamaged original
#   ./run.sh TARGET    rebuilds TARGET: a block device (sdb2, /dev/sdb2) or an image file
#                      (further arguments go to `bwclient rebuild`, e.g. --examine)
#   ./run.sh --app     builds the application bundle and starts the application Brindlewick,
#                      under xvfb-run when there is no display
# Needs root (the server opens raw devices; images go on loop devices), except --app, which a
# user may start (its servers then need the polkit policy installed). Installs the Debian
# packages it needs and builds first, as ./test.sh does (--app as a user only builds).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

if [ "${1:-}" = "--app" ]; then
  if [ "$(id -u)" -eq 0 ]; then ./scripts/install-deps.sh; fi
  jobs=${BW_JOBS:-$(nproc)}
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs" --target brindlewick_bundle BrindlewickDaemon BrindlewickSmartReader >/dev/null
  app=build/Brindlewick.app/Contents/MacOS/Brindlewick
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then exec xvfb-run -a "$app"; fi
  exec "$app"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root (raw devices and loop devices)" >&2
  exit 2
fi
./scripts/install-deps.sh
jobs=${BW_JOBS:-$(nproc)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target bwclient hfsfixture BrindlewickRebuildServer >/dev/null
client=build/bwclient/bwclient

if [ $# -ge 1 ]; then
  exec "$client" rebuild "$@"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
original=$scratch/original.img
damaged=$scratch/damaged.img
xz -dc testing/fixtures/hfs-images/penguin359-hfsplus-rs/hfsp-many2.img.xz > "$original"
cp "$original" "$damaged"

verdict() { # the last line of fsck.hfsplus -fn on the image
  fsck.hfsplus -fn "$1" 2>&1 | tail -n 1 || true
}
items() { # how many items The Sleuth Kit lists on the image
  fls -r -p "$1" 2>/dev/null | wc -l || true
}

echo "== The example volume: a Mac-made HFS Plus volume (hfsp-many2), $(items "$original") items"
echo "   fsck.hfsplus -fn on the original: $(verdict "$original")"
echo "== Damaging a scratch copy: one catalog index node and the first catalog leaf zeroed"
build/testing/hfsfixture damage "$damaged" zero-index-node --seed 1 | sed 's/^/   /'
build/testing/hfsfixture damage "$damaged" zero-first-leaf | sed 's/^/   /'
echo "   fsck.hfsplus -fn on the damaged copy: $(verdict "$damaged")"
echo "   items The Sleuth Kit finds on the damaged copy: $(items "$damaged")"
echo "== bwclient rebuild $damaged"
status=0
"$client" rebuild "$damaged" || status=$?
echo "== After the rebuild (bwclient exit status $status)"
echo "   fsck.hfsplus -fn: $(verdict "$damaged")"
echo "   items: $(items "$damaged") (the original holds $(items "$original"); items whose own record was"
echo "   in the zeroed nodes are lost, the rest are back, in \"Rescued Items\" where their folder was lost)"
exit $status
