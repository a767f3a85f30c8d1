#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time, starting from
# the seed corpus committed under tests/fuzz/corpus/<target>/.
# Usage: scripts/fuzz.sh [seconds per target]   (default 60)
# Findings (crashes, leaks, hangs) are kept in build/fuzz/artifacts/<target>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
jobs="$(nproc 2>/dev/null || echo 2)"
"$root/scripts/deps.sh" clang libclang-rt-14-dev

build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root/tests/fuzz" -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

targets=()
for seeds in "$root"/tests/fuzz/corpus/*/; do
  targets+=("$(basename "$seeds")")
done

# Runs one target: the working corpus grows in the build directory, the
# committed seeds stay as they are.
run_target() {
  local name="$1"
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  "$build/${name}_fuzz" -max_len=65536 -timeout=5 -rss_limit_mb=2048 \
    -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "$root/tests/fuzz/corpus/$name" \
    >"$build/$name.log" 2>&1
}

declare -A pids
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzz: $name for ${seconds}s"
  run_target "$name" &
  pids[$name]=$!
done

failures=0
for name in "${targets[@]}"; do
  if wait "${pids[$name]}"; then status=ok; else status=FAILED; failures=$((failures + 1)); fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$name.log" | tail -n 1)"
  units="$(find "$build/corpus/$name" -type f | wc -l)"
  echo "fuzz: $name: $status, ${runs:-?} executions, corpus of $units inputs"
  if [ "$status" = FAILED ]; then
    grep -E "ERROR|SUMMARY|Test unit written|runtime error" "$build/$name.log" | head -n 20 >&2 || true
    echo "fuzz: the log is $build/$name.log" >&2
  fi
done
if [ "$failures" -ne 0 ]; then
  echo "fuzz: $failures target(s) found a fault; artifacts in $build/artifacts/" >&2
  exit 1
fi
echo "fuzz: passed"
