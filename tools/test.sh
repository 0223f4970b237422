#!/usr/bin/env bash
# Sets up the machine, checks the include layering, that the programs create files and folders
# only through the private-file helpers, and the formatting, then builds and runs
# the tests three ways: with AddressSanitizer and UBSan (Debug), with ThreadSanitizer (both with
# warnings as errors under CI), and optimised with warnings as errors (benchmarks built too, so
# they keep compiling). Last, builds the fuzz targets with clang and runs each briefly so that
# they keep compiling and keep finding nothing; that build also compiles the programs, so that
# clang's thread-safety analysis checks every library. QX_FUZZ_SECONDS=0 skips the fuzz step;
# QX_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs=${QX_JOBS:-$(nproc)}
prefix=${QX_BUILD_DIR:-build-test}

echo "== include layering"
python3 tools/check_includes.py

echo "== private files"
python3 tools/check_private_files.py

echo "== formatting"
tools/check_format.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"

run() {  # run <build dir> <cmake options…>: configure, build, test
  local dir=$1
  shift
  echo "== $dir: $*"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# The ThreadSanitizer and optimised builds merge a target's files eight at a time (a unity
# build: about half the compile time), the AddressSanitizer build its libraries' files. A file
# that forgets an include still fails: each test file is compiled alone in the AddressSanitizer
# build, each of the programs' files in the clang step.
run "$prefix" -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=address -DQX_BUILD_BENCH=OFF \
  -DQX_UNITY_LIBRARIES=ON
run "$prefix-tsan" -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=thread -DQX_BUILD_BENCH=OFF \
  -DCMAKE_UNITY_BUILD=ON
run "$prefix-release" -DCMAKE_BUILD_TYPE=Release -DQX_WERROR=ON -DQX_BUILD_BENCH=ON \
  -DCMAKE_UNITY_BUILD=ON

fuzz_seconds=${QX_FUZZ_SECONDS:-10}
if [ "$fuzz_seconds" -gt 0 ]; then
  tools/fuzz.sh "$fuzz_seconds"
fi
