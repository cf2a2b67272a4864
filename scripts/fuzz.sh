#!/usr/bin/env bash
# Runs every fuzz target of a QUORVANE_FUZZ build for a bounded time, starting
# from its committed seeds (tests/fuzz/corpus/<target>):
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]      (defaults: build/fuzz, 15)
#   JOBS   targets run at once (default: the number of processors)
# New inputs the fuzzer keeps go to a scratch folder, never into the seeds.
# A crash, hang, leak or sanitizer report fails the run; the input that
# caused it is kept in BUILD_DIR/fuzz-findings and the log is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-15}
jobs=${JOBS:-$(nproc)}

targets=()
for t in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$t" ] && targets+=("${t##*/fuzz_}")
done
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets in $build (configure with CC=clang CXX=clang++ -DQUORVANE_FUZZ=ON)" >&2
  exit 1
fi

work="$build/fuzz-work"
findings="$build/fuzz-findings"
rm -rf "$work"
mkdir -p "$work" "$findings"
echo "== fuzzing ${#targets[@]} targets for ${seconds} s each, $jobs at a time"

run_one() {
  local name=$1 build=$2 seconds=$3 work=$4 findings=$5
  local dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/tmp"
  # Each target gets its own temporary folder for the files it writes.
  if TMPDIR="$PWD/$dir/tmp" "$build/tests/fuzz/fuzz_$name" "$dir/corpus" "tests/fuzz/corpus/$name" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$findings/$name-" -print_final_stats=1 >"$dir/log" 2>&1; then
    echo "  ok      $name ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$') runs)"
  else
    echo "  FAILED  $name (log below; input kept in $findings)"
    tail -n 60 "$dir/log"
    return 1
  fi
}
export -f run_one

status=0
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" "$work" "$findings" || status=$?
rm -rf "$work"
if ((status != 0)); then
  echo "== fuzzing found a problem" >&2
  exit 1
fi
echo "== fuzzing: no crash, hang or sanitizer report"
