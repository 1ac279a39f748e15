#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: first the release build,
# then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# then under ThreadSanitizer.
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo_root"

readonly usage="usage: tools/run-tests.sh (no arguments; VEXMIRA_SKIP_SANITIZE=1 and VEXMIRA_SKIP_TSAN=1 skip the second and third suites)"
if [ "$#" -gt 0 ]; then
  case "$1" in
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "run-tests.sh: takes no arguments, got: $*" >&2; echo "$usage" >&2; exit 2 ;;
  esac
fi

tools/setup.sh
tools/build.sh release
ctest --test-dir build --output-on-failure -j "$(nproc)"

if [ "${VEXMIRA_SKIP_SANITIZE:-0}" != 1 ]; then
  tools/build.sh sanitize
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"
fi

# The same suite under ThreadSanitizer; the suppressions cover libraries built
# without it (see the file). The end-to-end tests are left out here: under
# ThreadSanitizer's slowdown their waits on the live landmarker became timing-
# dependent; the live-stream unit tests cover the two threads meeting.
if [ "${VEXMIRA_SKIP_TSAN:-0}" != 1 ]; then
  tools/build.sh tsan
  TSAN_OPTIONS="halt_on_error=1:suppressions=$repo_root/tools/tsan-suppressions.txt" \
    ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" -LE e2e
fi
