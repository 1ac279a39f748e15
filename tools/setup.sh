#!/usr/bin/env bash
# Installs what Vexmira needs on a fresh Debian 12 machine, then builds the
# face model bundle and fetches the test footage. Safe to run again: only
# missing packages are installed, and a bundle or footage that is already
# there and matches its hashes is kept.
set -euo pipefail

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo_root"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

mapfile -t wanted < <(grep -Ev '^\s*(#|$)' tools/apt-packages.txt)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
# Node.js and npm fetch the published face models; take Debian's only when
# the machine has none of its own.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
else
  echo "setup: all packages present"
fi

if [ -x tools/build_model_bundle.sh ]; then
  tools/build_model_bundle.sh
fi
# Real people's footage for the face engine's tests.
tools/fetch_footage.sh
