#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs
# every test. Run from anywhere; builds into build/test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
jobs="$(nproc 2>/dev/null || echo 2)"
build="$root/build/test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVLOGGER_WERROR=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$((jobs * 2))" --timeout 300
bash "$root/scripts/install_check.sh" "$build"
bash "$root/scripts/sanitize.sh"
