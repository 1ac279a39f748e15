#!/bin/sh
# Runs one bounded fuzz pass with TMPDIR in a fresh folder and fails when the
# pass leaves anything there:
#   fuzz/leaves_no_scratch.sh <bounded pass> <its arguments>...
set -eu
dir=$(mktemp -d)
status=0
TMPDIR="$dir" "$@" >/dev/null || status=$?
leftover=$(ls -A "$dir")
rm -rf "$dir"
if [ "$status" -ne 0 ]; then exit "$status"; fi
if [ -n "$leftover" ]; then
  echo "$1 left behind in TMPDIR: $leftover" >&2
  exit 1
fi
