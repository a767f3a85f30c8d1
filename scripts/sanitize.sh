#!/usr/bin/env bash
# Runs the tests a second time under sanitizers and fails on any report:
#   build/asan  every test, AddressSanitizer and UndefinedBehaviorSanitizer,
#               leaks included;
#   build/tsan  the tests of the subsystems that run threads, ThreadSanitizer.
# Usage: scripts/sanitize.sh [asan] [tsan]   (default: both)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)

# The subsystems whose tests run threads, sockets or child processes.
tsan_labels=(os writer logger extensions config files server stress faults security)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# check_printf=0: the formatter is tested with formats the interceptor cannot
# parse (it aborts on them), which the C library itself handles.
export TSAN_OPTIONS="halt_on_error=1 check_printf=0 suppressions=$root/tests/sanitizers/tsan.supp"
# An aborting test would otherwise leave a core file of the size of its heap.
ulimit -c 0
# The load test at a size that instrumented builds run in well under a minute.
export NORVTEST_STRESS_THREADS="${NORVTEST_STRESS_THREADS:-8}"
export NORVTEST_STRESS_MESSAGES="${NORVTEST_STRESS_MESSAGES:-4000}"

# Tests only; the tools are built too, as the server tests run norvlog-server.
# Line tables only, and no optimisation for AddressSanitizer (-O1 for
# ThreadSanitizer, which is slow without it): the build is most of the cost.
# The plain build checks the warnings: GCC's instrumented code gives false
# -Wmaybe-uninitialized reports, so no -Werror here.
configure() {
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="$3 -g1" -DCMAKE_C_FLAGS_DEBUG="$3 -g1" \
    -DNORVLOGGER_SANITIZE="$2" -DNORVLOGGER_WERROR=OFF \
    -DNORVLOGGER_BUILD_BENCH=OFF -DNORVLOGGER_BUILD_EXAMPLES=OFF >/dev/null
}

run_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$((jobs * 2))" --timeout 600 "${@:2}"
}

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      echo "sanitize: AddressSanitizer and UndefinedBehaviorSanitizer, every test"
      configure "$root/build/asan" address,undefined -O0
      cmake --build "$root/build/asan" -j "$jobs"
      run_tests "$root/build/asan"
      ;;
    tsan)
      echo "sanitize: ThreadSanitizer, labels ${tsan_labels[*]}"
      configure "$root/build/tsan" thread -O1
      # Everything is built: make builds several named targets one after
      # the other, which is slower than the whole tree in parallel.
      cmake --build "$root/build/tsan" -j "$jobs"
      pattern="^($(IFS='|'; echo "${tsan_labels[*]}"))\$"
      run_tests "$root/build/tsan" -L "$pattern"
      ;;
    *)
      echo "usage: $0 [asan] [tsan]" >&2
      exit 2
      ;;
  esac
done
echo "sanitize: passed"
