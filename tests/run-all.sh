#!/usr/bin/env bash
# Builds and runs every test: the Linux build, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the parallel sweep's tests
# under ThreadSanitizer, the Windows program under
# Wine when the MinGW-w64 cross compiler is installed, the restore log's
# reader fuzzed for twenty seconds from its corpus (clang, libFuzzer), a
# build of the tool alone as a machine without GoogleTest and Python makes
# it, and the packages.
#
# First it installs, with apt-get, the test tools a fresh Debian machine
# lacks (tests/install-test-tools.sh; set DUSTR_NO_INSTALL=1 to skip that):
# a test whose tool is still missing is skipped, with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DUSTR_NO_INSTALL:-}" ]; then
  tests/install-test-tools.sh
fi

cmake --workflow --preset default
cmake --workflow --preset sanitize
cmake --workflow --preset tsan
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  cmake --workflow --preset windows
else
  echo "Windows build skipped: install g++-mingw-w64-x86-64-posix and wine64"
fi

if command -v clang++ >/dev/null; then
  cmake --workflow --preset fuzz >/dev/null
  found=$(mktemp -d)
  build/fuzz/fuzz_log_reader -dict=tests/fuzz/log.dict -max_len=4096 -max_total_time=20 \
    -artifact_prefix=build/fuzz/ "$found" tests/fuzz/corpus 2>&1 | tail -1
  rm -rf "$found"
else
  echo "Fuzzing skipped: install clang"
fi

# The tool needs only a C++ compiler and CMake.
cmake -S . -B build/bare -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >/dev/null
cmake --build build/bare >/dev/null
status=0
out=$(tests/sandbox.sh bash -c 'export HOME=$TMPDIR XDG_STATE_HOME=$TMPDIR/state
      cd "$TMPDIR" && mkdir -p try/empty && "$1" -l try' \
      _ "$PWD/build/bare/dustr") || status=$?
if [ "$status" -eq 77 ]; then
  echo "SKIP  the tool alone: $out"
elif [ "$status" -eq 0 ] && [ "$out" = "Found empty try/empty" ]; then
  echo "ok    the tool builds and runs without the test dependencies"
else
  echo "FAIL  the tool built alone: $out (status $status)"
  exit 1
fi

tests/packages.sh
