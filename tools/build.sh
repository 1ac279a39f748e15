#!/usr/bin/env bash
# Configures and builds one build tree: tools/build.sh [release|sanitize]
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flavour="${1:-release}"
case "$flavour" in
  release)  dir="$repo_root/build";          args=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) dir="$repo_root/build-sanitize"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMIRA_SANITIZE=ON) ;;
  *) echo "usage: tools/build.sh [release|sanitize]" >&2; exit 2 ;;
esac
cmake -S "$repo_root" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
