#!/usr/bin/env bash
# Sets up the machine, builds the three programs (not the tests and benchmarks) and runs the
# server in the foreground under the testing profile (http://127.0.0.1:5666); Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${QX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target qx-server qx-sync qx-notify
exec "$build/server/qx-server" --testing
