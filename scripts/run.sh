#!/usr/bin/env bash
# The main job: builds the library, starts norvlog-server on a free loopback
# port, runs the example host in a fresh directory against it, and shows
# what stayed local and what reached the server.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNORVLOGGER_BUILD_TESTS=OFF \
  -DNORVLOGGER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
work="$(mktemp -d)"
cd "$work"

server_out="$work/server.out"
"$build/tools/norvlog-server/norvlog-server" --port 0 --dir "$work/ServerLog" --stats >"$server_out" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$server_out")"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "norvlog-server did not start" >&2; exit 1; }
echo "norvlog-server listening on 127.0.0.1:$port, writing under ServerLog/"

"$build/examples/example_host/example_host" --server 127.0.0.1 "$port"

# The server writes everything it received before it exits.
kill -TERM "$server_pid"
wait "$server_pid" || true
trap - EXIT
echo
echo "What reached the log server (ServerLog/):"
find ServerLog -type f | sort | while read -r file; do
  echo "--- $file ($(wc -l <"$file") lines)"
  sed 's/^/    /' "$file"
done
echo
echo "Server counts:"
grep -v '^listening on' "$server_out" | sed 's/^/    /'
