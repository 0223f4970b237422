#!/usr/bin/env bash
# The first ranged read after start: GET /api/0/buckets/w/events?start=…&end=… over the last
# hour (3,600 events) of a bucket of EVENTS events (default 1M; the size users meet is 10M:
# EVENTS=10000000, about a minute more to seed), sent to a freshly started qx-server as soon as
# it answers GET /api/0/info, against the later reads of the same range in the same process
# (the median of LATER reads, default 5). Target: the first read within 2x of the later ones.
# ROUNDS fresh server processes (default 5) on the same store file, each headed by the load.
#   bench/first_read_bench.sh [build-dir] [events]   (a Release build; default: build, 1000000)
#   env: EVENTS (or the second argument), ROUNDS (5), LATER (5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
events=${2:-${EVENTS:-1000000}}
rounds=${ROUNDS:-5}
later=${LATER:-5}
server="$build/server/qx-server"
direct="$build/bench/export_import_direct"
source bench/server_common.sh
need "$server" "$direct"

echo "seeding $events events..."
"$direct" seed "$work/store.db" "$events" > /dev/null
# The seeded bucket holds one event a second from 2024-01-01T00:00:00Z.
last=$((1704067200 + events))
range="start=$(date -u -d "@$((last - 3600))" +%Y-%m-%dT%H:%M:%SZ)&end=$(date -u -d "@$last" +%Y-%m-%dT%H:%M:%SZ)"

# read_secs: the wall time of one read of the range, in seconds; the script ends unless 200.
read_secs() {
  local out
  out=$(curl -s --noproxy '*' -o /dev/null -w '%{time_total} %{http_code}' \
    "http://127.0.0.1:$port/api/0/buckets/w/events?$range")
  [[ ${out#* } == 200 ]] || { echo "the read answered ${out#* }" >&2; exit 1; }
  echo "${out% *}"
}

rows=()
for ((round = 1; round <= rounds; round++)); do
  show_load "round $round of $rounds ($events events)"
  start_server "run$round" --dbpath "$work/store.db"
  first=$(read_secs)
  times=()
  for ((k = 0; k < later; k++)); do times+=("$(read_secs)"); done
  stop_server "$pid"
  rm -rf "${work:?}/run$round"
  median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  rows+=("$(awk -v r="$round" -v f="$first" -v m="$median" \
    'BEGIN { printf "%-5d %9.1f ms %9.1f ms %7.1fx\n", r, f * 1e3, m * 1e3, f / m }')")
done

echo
echo "first read of the last hour after start, $events events in the bucket ($range):"
echo "round first read  later (median) first/later (target <= 2)"
printf '%s\n' "${rows[@]}"
