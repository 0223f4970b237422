#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UBSan (warnings as errors
# under CI), runs the tests, then builds the fuzz targets with clang and runs each briefly so
# that they keep compiling and keep finding nothing. QX_FUZZ_SECONDS=0 skips the fuzz step.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${QX_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=address \
  -DQX_BUILD_BENCH=ON
cmake --build "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

fuzz_seconds=${QX_FUZZ_SECONDS:-10}
if [ "$fuzz_seconds" -gt 0 ]; then
  tools/fuzz.sh "$fuzz_seconds"
fi
