#!/usr/bin/env bash
# Installs a build into a temporary prefix, builds examples/consumer against
# the installed package in both ways (the CMake package and pkg-config), runs
# every host in a fresh directory and checks what it printed and logged.
# Usage: scripts/install_check.sh [BUILD_DIR]   (default: build/test)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/test}"
jobs="$(nproc 2>/dev/null || echo 2)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/norvlogger-install.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
failures=0

fail() { echo "install check: FAILED: $*" >&2; failures=$((failures + 1)); }
pass() { echo "install check: ok: $*"; }

# The start of every log line: time stamp and thread.
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} \[0x[0-9a-f]{8}\]'

# expect_line FILE REGEX: FILE holds a line matching REGEX (ERE, whole line).
expect_line() {
  if grep -Eq "^$2\$" "$1" 2>/dev/null; then
    local shown="${2#"$stamp "}"
    pass "$(basename "$(dirname "$(dirname "$1")")"): ${shown//\\/}"
  else
    fail "no line /$2/ in $1"
    [ -f "$1" ] && sed 's/^/    /' "$1" >&2
  fi
}

# run_host NAME PROGRAM [ENV ARGS...]: runs PROGRAM under env in a fresh directory
# $tmp/run-NAME and checks that it printed "ok".
run_host() {
  local name="$1" program="$2"
  shift 2
  local dir="$tmp/run-$name"
  mkdir -p "$dir"
  local out
  if ! out="$(cd "$dir" && env "$@" -- "$program" 2>&1)"; then
    fail "$name exited with an error: $out"
  elif [[ "$out" != *": ok" ]]; then
    fail "$name printed: $out"
  else
    pass "$name ran: $out"
  fi
}

echo "install check: installing $build into $prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"

# The installed files.
lib="$(find "$prefix" -name 'libnorvlogger.so.*.*.*' -type f | head -n 1)"
if [ -z "$lib" ]; then
  fail "no versioned libnorvlogger.so.X.Y.Z installed"
else
  libdir="$(dirname "$lib")"
  soname="$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [ "$soname" = "libnorvlogger.so.1" ] && pass "SONAME $soname" || fail "SONAME is '$soname'"
  [ -L "$libdir/libnorvlogger.so" ] && [ -L "$libdir/$soname" ] &&
    pass "library links libnorvlogger.so and $soname" || fail "library links missing in $libdir"
  # Whole outputs first: grep -q would end a pipe early (pipefail).
  symbols="$(nm -D --defined-only "$lib")"
  missing=""
  for f in WriteLog WriteLogEx SetConfig LogFree; do
    grep -q " T $f\$" <<<"$symbols" || missing="$missing $f"
  done
  [ -z "$missing" ] && pass "flat functions exported" || fail "not exported:$missing"
fi
for f in include/norvlogger/norvlogger.h include/norvlogger/norvlogger_c.h bin/norvlog; do
  [ -e "$prefix/$f" ] && pass "installed $f" || fail "$f is not installed"
done
config="$(find "$prefix" -name NorvLoggerConfig.cmake | head -n 1)"
pcfile="$(find "$prefix" -name norvlogger.pc | head -n 1)"
[ -n "$config" ] && [ -f "$(dirname "$config")/NorvLoggerConfigVersion.cmake" ] &&
  pass "CMake package in ${config#"$prefix/"}" || fail "no CMake package"
[ -n "$pcfile" ] && pass "pkg-config file ${pcfile#"$prefix/"}" || fail "no norvlogger.pc"
if [ "$failures" -ne 0 ]; then
  echo "install check: $failures failure(s)" >&2
  exit 1
fi

# The public headers compile with the installed include directory alone
# (libxml2's headers live outside the default search path).
if echo '#include <norvlogger/norvlogger.h>' |
  g++ -std=c++17 -fsyntax-only -x c++ - -I"$prefix/include" 2>"$tmp/headers.log"; then
  pass "public headers compile alone"
else
  fail "public headers do not compile with only the installed include directory"
  sed 's/^/    /' "$tmp/headers.log" >&2
fi

# Both ways of finding the package, each with a C++ and a C host.
for way in config pkgconfig; do
  bdir="$tmp/consumer-$way"
  if ! (
    export PKG_CONFIG_PATH="$(dirname "$pcfile")"
    cmake -S "$root/examples/consumer" -B "$bdir" \
      -DNORVLOGGER_CONSUMER_WITH="$way" \
      -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$bdir.log" 2>&1 &&
      cmake --build "$bdir" -j "$jobs" >>"$bdir.log" 2>&1
  ); then
    fail "consumer ($way) did not configure or build; see below"
    sed 's/^/    /' "$bdir.log" >&2
    continue
  fi
  pass "consumer built with $way"
  # CMake gives both builds a runpath to the installed library.
  run_host "$way-cpp" "$bdir/consumer_cpp" -u LD_LIBRARY_PATH
  run_host "$way-c" "$bdir/consumer_c" -u LD_LIBRARY_PATH

  log="$tmp/run-$way-cpp/Log/$(date +%F).log"
  expect_line "$log" "$stamp INFO RUNNING 0 ConsumerCpp built against the installed package \\($way\\) "
  expect_line "$log" "$stamp WARNING OPERATION 42 ConsumerCpp pressure 7 bar "
  expect_line "$log" "$stamp INFO COMMUNICATION 0 ConsumerCpp frame 01ABFF "
  expect_line "$log" "$stamp ERROR PARAMETERS -3 ConsumerCpp own record "
  log="$tmp/run-$way-c/Log/$(date +%F).log"
  expect_line "$log" "$stamp INFO RUNNING 0 ConsumerC flat write \\($way\\) "
  expect_line "$log" "$stamp WARNING COMMUNICATION 7 ConsumerC 616263 "
  if grep -q '<Filter>flat</Filter>' "$tmp/run-$way-c/LogConfigs/Default.config" 2>/dev/null; then
    pass "$way-c: SetConfig saved LogConfigs/Default.config"
  else
    fail "$way-c: LogConfigs/Default.config holds no Filter 'flat'"
  fi
done

# A host that uses nothing but pkg-config and the compiler.
if PKG_CONFIG_PATH="$(dirname "$pcfile")" \
  gcc -o "$tmp/plain_c" "$root/examples/consumer/consumer.c" -DCONSUMER_WAY='"plain"' \
  $(PKG_CONFIG_PATH="$(dirname "$pcfile")" pkg-config --cflags --libs norvlogger) \
  -Wl,-rpath,"$libdir" 2>"$tmp/plain.log"; then
  run_host "plain-c" "$tmp/plain_c" -u LD_LIBRARY_PATH
  expect_line "$tmp/run-plain-c/Log/$(date +%F).log" "$stamp INFO RUNNING 0 ConsumerC flat write \\(plain\\) "
else
  fail "gcc with pkg-config --cflags --libs failed"
  sed 's/^/    /' "$tmp/plain.log" >&2
fi

# The installed norvlog finds the installed library by itself.
mkdir -p "$tmp/run-norvlog"
if (cd "$tmp/run-norvlog" && env -u LD_LIBRARY_PATH "$prefix/bin/norvlog" -c InstallCheck -l error -e 5 installed norvlog); then
  expect_line "$tmp/run-norvlog/Log/$(date +%F).log" "$stamp ERROR RUNNING 5 InstallCheck installed norvlog "
else
  fail "the installed norvlog did not run"
fi

if [ "$failures" -ne 0 ]; then
  echo "install check: $failures failure(s)" >&2
  exit 1
fi
echo "install check: passed"
