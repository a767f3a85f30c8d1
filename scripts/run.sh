#!/usr/bin/env bash
# The main job: builds the library and runs the example host in a fresh
# directory, then shows what it produced.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNORVLOGGER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
work="$(mktemp -d)"
echo "Working directory: $work"
cd "$work"
"$build/examples/example_host/example_host"
