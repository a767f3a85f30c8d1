#!/usr/bin/env bash
# Builds and runs the comparison with spdlog, log4cxx and glog: installs
# Debian's packages of the peers (and matplotlib for the chart) when they are
# missing, builds bench/compare/ on its own in build-compare/, and runs every
# workload. Arguments go to compare.py (--repeat N, --quick, --only ...).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${NORVLOGGER_COMPARE_BUILD:-$root/build-compare}"

missing=()
for pkg in libspdlog-dev liblog4cxx-dev libgoogle-glog-dev python3-matplotlib; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# The Debian matplotlib belongs to the system's python3; another python3
# earlier on PATH may not see it.
python=""
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c "import matplotlib" 2>/dev/null; then
    python="$candidate"
    break
  fi
done
[ -n "$python" ] || python=python3

exec "$python" "$here/compare.py" --bin "$build" "$@"
