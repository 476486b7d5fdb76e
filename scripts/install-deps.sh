#!/usr/bin/env bash
# Installs the Debian packages listed in packages.txt that are not installed yet.
# hfsprogs lives in Debian's non-free component, so the component is added to the
# machine's existing apt sources entry first (no host names are written).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
list="$here/packages.txt"

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$list")
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

add_non_free() {
  local changed=0
  # deb822 entries: add non-free to the Components line of every Debian entry.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    if grep -qE '^URIs:.*debian' "$f" && grep -qE '^Components:' "$f" \
        && ! grep -qE '^Components:.*[[:space:]]non-free([[:space:]]|$)' "$f"; then
      $sudo sed -i -E '/^Components:/ s/$/ non-free/' "$f"
      changed=1
    fi
  done
  # one-line entries in sources.list
  if [ -f /etc/apt/sources.list ]; then
    if grep -qE '^deb .*debian.* main' /etc/apt/sources.list \
        && ! grep -qE '^deb .*debian.* main.*[[:space:]]non-free([[:space:]]|$)' /etc/apt/sources.list; then
      $sudo sed -i -E '/^deb .*debian/ { / non-free( |$)/! s/$/ non-free/ }' /etc/apt/sources.list
      changed=1
    fi
  fi
  return 0
}

for p in "${missing[@]}"; do
  if [ "$p" = hfsprogs ]; then add_non_free; fi
done
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
