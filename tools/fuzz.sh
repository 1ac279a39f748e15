#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs them one after
# the other on one core each:
#   tools/fuzz.sh [-t seconds | -n runs] [target...]
# VEXMIRA_FUZZ_WORKERS=N runs N fuzzing processes per target (libFuzzer's fork
# mode) instead of one. The model_file seeds are cut out of the real models by
# tools/make_model_seed.py, small enough for its -max_len.
# Targets: protocol gesture_file locale_file model_file face_frame (default:
# all). The seed corpora in fuzz/corpus/<target> are read, never written: new
# inputs go to build-fuzz/corpus/<target>, crashes to build-fuzz/crashes/<target>.
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo_root"

limit=(-max_total_time=60)
while getopts "t:n:" option; do
  case "$option" in
    t) limit=(-max_total_time="$OPTARG") ;;
    n) limit=(-runs="$OPTARG") ;;
    *) echo "usage: tools/fuzz.sh [-t seconds | -n runs] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(protocol gesture_file locale_file model_file face_frame)

dir="$repo_root/build-fuzz"
cmake -S "$repo_root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMIRA_FUZZ=ON \
  -DVEXMIRA_BENCHMARKS=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$dir" -j "${VEXMIRA_JOBS:-2}" --target "${targets[@]/%/_fuzzer}"

# The protocol and face_frame targets refuse blocks above 8 and 64 MiB
# themselves (see their sources); the malloc limit, above that, catches any
# other large block, and the RSS limit memory actually used.
declare -A extra=(
  [protocol]="-max_len=1024 -malloc_limit_mb=64 -rss_limit_mb=1536"
  [gesture_file]="-max_len=4096 -rss_limit_mb=1536"
  [locale_file]="-max_len=4096 -rss_limit_mb=1536"
  [model_file]="-max_len=20000 -rss_limit_mb=2048"
  [face_frame]="-max_len=32768 -malloc_limit_mb=128 -rss_limit_mb=1536"
)
status=0
for target in "${targets[@]}"; do
  work="$dir/corpus/$target"
  crashes="$dir/crashes/$target"
  mkdir -p "$work" "$crashes"
  echo "fuzz: $target"
  # shellcheck disable=SC2086
  "$dir/fuzz/${target}_fuzzer" "${limit[@]}" -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$crashes/" ${extra[$target]} \
    ${VEXMIRA_FUZZ_WORKERS:+-fork=$VEXMIRA_FUZZ_WORKERS} \
    "$work" "fuzz/corpus/$target" || status=1
done
exit "$status"
