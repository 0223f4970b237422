#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, checks the rest of the three programs' files with
# clang's thread-safety analysis (a finding fails the step), and runs each fuzz target for a
# bounded time. Usage: tools/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
tools/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${QX_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQX_FUZZ=ON -DQX_BUILD_BENCH=OFF -DQX_BUILD_TESTS=ON
cmake --build "$build" --target qx_fuzz_targets
# The analysis runs in clang's front end: the programs' files that the fuzz targets did not
# compile are only parsed.
python3 tools/clang_check.py "$build" qx-server qx-sync qx-notify
# The targets run side by side, each on its own core.
pids=()
for target in "$build"/tests/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  corpus="$build/corpus/$(basename "$target")"
  mkdir -p "$corpus"
  echo "== $(basename "$target") for ${seconds}s"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" \
    2>"$build/$(basename "$target").log" &
  pids+=("$!:$target")
done
status=0
for entry in "${pids[@]}"; do
  target=${entry#*:}
  wait "${entry%%:*}" || { status=1; echo "== $(basename "$target") failed"; tail -40 "$build/$(basename "$target").log"; }
done
exit $status
