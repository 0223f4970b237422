#!/usr/bin/env bash
# The REST benchmark: wrk against qx-server over the benchmark day (17,280 window events, the
# away status and twelve heartbeat buckets, seeded by bench/rest_direct), each paired in the same
# run with the same work done by direct calls (bench/rest_direct, no HTTP):
#   POST heartbeat, 12 connections, one bucket each    rate, target >= 0.5 of the direct rate
#   GET events of the day, one connection               latency, target <= 1.5x direct read + JSON
#   POST query, time by category over the day, no cache latency, target <= 1.2x direct run_query
#   POST query, cacheable period, cache on, 12 conns    rate, target >= 20,000 requests/s
#   bench/rest_bench.sh [build-dir]     (a Release or RelWithDebInfo build; default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
server="$build/server/qx-server"
direct="$build/bench/rest_direct"
for bin in "$server" "$direct"; do
  [[ -x $bin ]] || { echo "missing $bin: build qx-server and rest_direct first" >&2; exit 1; }
done
command -v wrk > /dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v jq > /dev/null || { echo "jq is not installed" >&2; exit 1; }

source bench/server_common.sh

"$direct" seed "$work/day.db" "$work/query.json"
start_server day --dbpath "$work/day.db"
base="http://127.0.0.1:$port"

cat > "$work/heartbeat.lua" << 'LUA'
-- One bucket per thread (one connection each): a heartbeat one second after the last, merged.
local n = 0
function setup(thread)
  thread:set("id", n)
  n = n + 1
end
local t = 0
function request()
  t = t + 1
  local ts = os.date("!%Y-%m-%dT%H:%M:%SZ", 1735689600 + id * 1000000 + t)
  local body = '{"timestamp":"' .. ts .. '","duration":0,"data":{"app":"bench"}}'
  return wrk.format("POST", "/api/0/buckets/hb" .. id .. "/heartbeat?pulsetime=10",
                    {["Content-Type"] = "application/json"}, body)
end
LUA
{
  echo 'wrk.method = "POST"'
  echo 'wrk.headers["Content-Type"] = "application/json"'
  printf 'wrk.body = %s\n' "$(jq -Rs . < "$work/query.json")"
} > "$work/query.lua"

# The mean latency in microseconds and the rate of one wrk run's output.
latency_us() {
  awk '$1 == "Latency" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); print v} else if (v ~ /ms$/) {sub(/ms/,"",v); print v*1000} else if (v ~ /s$/) {sub(/s/,"",v); print v*1000000}}'
}
rate() { awk '/Requests\/sec/ {print $2}'; }

echo "direct baselines..."
"$direct" --benchmark_format=json --benchmark_min_time=2 > "$work/direct.json" 2> /dev/null
d_hb=$(jq '.benchmarks[] | select(.name | startswith("BM_DirectHeartbeat") and endswith("threads:12")) | .items_per_second' "$work/direct.json")
d_hb1=$(jq '.benchmarks[] | select(.name | startswith("BM_DirectHeartbeat") and endswith("threads:1")) | .items_per_second' "$work/direct.json")
d_ev=$(jq '.benchmarks[] | select(.name | startswith("BM_DirectGetEventsJson")) | .real_time' "$work/direct.json")
d_q=$(jq '.benchmarks[] | select(.name | startswith("BM_DirectRunQuery")) | .real_time' "$work/direct.json")

echo "wrk runs..."
h_hb=$(wrk -t 12 -c 12 -d 10s -s "$work/heartbeat.lua" "$base" | rate)
day='start=2024-05-01T00:00:00Z&end=2024-05-02T00:00:00Z'
h_ev=$(wrk -t 1 -c 1 -d 10s "$base/api/0/buckets/qx-watcher-window_bench/events?$day" | latency_us)
h_q=$(wrk -t 1 -c 1 -d 10s -s "$work/query.lua" "$base/api/0/query?cache=false" | latency_us)
h_qc=$(wrk -t 4 -c 12 -d 10s -s "$work/query.lua" "$base/api/0/query" | rate)
codes=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data-binary @"$work/query.json" "$base/api/0/query")
[[ $codes == 200 ]] || { echo "query answered $codes" >&2; exit 1; }

awk -v d1="$d_hb1" -v dh="$d_hb" -v hh="$h_hb" -v de="$d_ev" -v he="$h_ev" -v dq="$d_q" -v hq="$h_q" -v hc="$h_qc" 'BEGIN {
  printf "heartbeat:   qx-server %.0f/s, direct %.0f/s, ratio %.2f (target >= 0.5)\n", hh, dh, hh / dh
  printf "             (direct from one thread, one request at a time as the write lock lets the routes: %.0f/s)\n", d1
  printf "events/day:  qx-server %.0f us, direct %.0f us, ratio %.2f (target <= 1.5)\n", he, de, he / de
  printf "query:       qx-server %.0f us, direct %.0f us, ratio %.2f (target <= 1.2)\n", hq, dq, hq / dq
  printf "query cache: qx-server %.0f/s (target >= 20000)\n", hc
}'
