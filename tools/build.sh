#!/usr/bin/env bash
# Configures and builds one build tree: tools/build.sh [release|sanitize|tsan]
# VEXMIRA_JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flavour="${1:-release}"
case "$flavour" in
  release)  dir="$repo_root/build";          args=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) dir="$repo_root/build-sanitize"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMIRA_SANITIZE=ON) ;;
  tsan)     dir="$repo_root/build-tsan";     args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMIRA_TSAN=ON -DVEXMIRA_BENCHMARKS=OFF) ;;
  *) echo "usage: tools/build.sh [release|sanitize|tsan]" >&2; exit 2 ;;
esac
cmake -S "$repo_root" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j "${VEXMIRA_JOBS:-$(nproc)}"
