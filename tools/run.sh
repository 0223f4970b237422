#!/usr/bin/env bash
# Sets up the machine, builds the three programs (not the tests and benchmarks) and runs the
# server in the foreground under the testing profile (http://127.0.0.1:5666); Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
# ccache only slows a first build (a tenth here), and ninja rebuilds no more than what changed.
export CCACHE_DISABLE=1
build=${QX_BUILD_DIR:-build}
# Optimised without debugging information and with the common headers precompiled: the first
# build takes about half the time of one with debugging information.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DQX_PCH=ON
cmake --build "$build" --target qx-server qx-sync qx-notify
exec "$build/server/qx-server" --testing
