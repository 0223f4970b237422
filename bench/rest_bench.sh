#!/usr/bin/env bash
# The REST benchmark: wrk against qx-server over the benchmark day (17,280 window events, the
# away status, seeded by bench/rest_direct), at one connection (wrk -t1 -c1: one request after
# another) and at 12, each beside the baseline that does the same work, in the same round:
#   POST heartbeat, one bucket per connection, merged
#     1 connection    rate >= 0.5 of the one-thread trivial Beast server (bench/qx_trivial_http)
#                     at one connection; beside it direct store calls from one thread
#     12 connections  rate >= 0.5 of direct store calls from 12 threads
#   GET events, one day (17,280), its last hour (720, the first cut), limit=100 (the newest)
#     cost per read against raw SQLite (bench/raw_event_json.h: the store's SELECT with its
#     pragmas, the rows written as the route's JSON; checked byte for byte against the route
#     once): day <= 1.2x, hour <= 1.5x, limit 100 <= 3x, at one connection against one thread
#     and at 12 against 12 threads; beside it the store library's read and JSON (one thread)
#   POST query, time by category over the day, no cache, 1 connection: latency <= 1.2x direct
#     run_query; with the cache, 1 and 12 connections: rate >= 20,000 requests/s
# ROUNDS rounds (default 3), the direct baselines first in odd rounds and last in even ones, each
# round headed by the machine's load; every wrk run also prints qx-server's CPU per request.
#   bench/rest_bench.sh [build-dir]     (a Release build; default: build)
#   env: ROUNDS (3), BENCH_SECONDS per wrk run (5), DIRECT_SECONDS per direct baseline (1)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${ROUNDS:-3}
server="$build/server/qx-server"
direct="$build/bench/rest_direct"
trivial="$build/bench/qx_trivial_http"
source bench/server_common.sh
need "$server" "$direct" "$trivial" wrk jq

# The N-thread trivial server's threads: 8 (fewer on a machine with fewer cores), its fastest, as
# in bench/http_bench.sh.
io_threads=$(($(nproc) < 8 ? $(nproc) : 8))

"$direct" seed "$work/day.db" "$work/query.json"
start_server day --dbpath "$work/day.db"
qx_port=$port qx_pid=$pid
base="http://127.0.0.1:$qx_port"
bucket_events="/api/0/buckets/qx-watcher-window_bench/events"

# The raw baseline answers each read with the route's bytes, or the comparison means nothing.
mapfile -t reads < <("$direct" reads)
for line in "${reads[@]}"; do
  read -r name query <<< "$line"
  curl -s --noproxy '*' "$base$bucket_events?$query" > "$work/$name.route"
  "$direct" raw-read "$work/day.db" "$name" > "$work/$name.raw"
  cmp -s "$work/$name.route" "$work/$name.raw" || {
    echo "the raw baseline's answer to the $name read differs from the route's" >&2
    exit 1
  }
done
echo "raw baseline answers checked: byte for byte the route's ($(wc -c < "$work/day.route") bytes for the day)"

# The trivial servers, driven with the same heartbeat requests, answer a merged heartbeat's bytes.
curl -s --noproxy '*' -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d '{"type":"t","client":"b","hostname":"h"}' "$base/api/0/buckets/probe"
curl -s --noproxy '*' -X POST -H 'Content-Type: application/json' \
  -d '{"timestamp":"2025-01-01T00:00:00Z","duration":0,"data":{"app":"bench"}}' \
  "$base/api/0/buckets/probe/heartbeat?pulsetime=10" > "$work/beat.json"
start_trivial "$work/beat.json" 1
one_port=$port one_pid=$pid
start_trivial "$work/beat.json" "$io_threads"
many_port=$port many_pid=$pid

# heartbeat_lua PREFIX: a wrk script posting, on each thread (one connection each), heartbeats
# to the bucket PREFIX<thread number>, one second after the last, merged.
heartbeat_lua() {
  cat << LUA
local n = 0
function setup(thread)
  thread:set("id", n)
  n = n + 1
end
local t = 0
function request()
  t = t + 1
  local ts = os.date("!%Y-%m-%dT%H:%M:%SZ", 1735689600 + t)
  local body = '{"timestamp":"' .. ts .. '","duration":0,"data":{"app":"bench"}}'
  return wrk.format("POST", "/api/0/buckets/$1" .. id .. "/heartbeat?pulsetime=10",
                    {["Content-Type"] = "application/json"}, body)
end
LUA
}
{
  echo 'wrk.method = "POST"'
  echo 'wrk.headers["Content-Type"] = "application/json"'
  printf 'wrk.body = %s\n' "$(jq -Rs . < "$work/query.json")"
} > "$work/query.lua"
codes=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data-binary @"$work/query.json" "$base/api/0/query")
[[ $codes == 200 ]] || { echo "query answered $codes" >&2; exit 1; }

# direct_round: the baselines of one round, as "name rate" lines in $work/direct.
direct_round() {
  "$direct" --benchmark_format=json --benchmark_min_time="${DIRECT_SECONDS:-1}" \
    > "$work/direct.json" 2> /dev/null
  jq -r '.benchmarks[] | "\(.name)\(if .label then "/" + .label else "" end) \(.items_per_second)"' \
    "$work/direct.json" > "$work/direct"
}
# direct NAME-PATTERN: the rate of the baseline whose name matches.
direct() { awk -v p="$1" '$1 ~ p {print $2; exit}' "$work/direct"; }

declare -A rate mean
# run KEY PORT PID CONNS THREADS PATH [WRK-ARGS...]
run() {
  local key=$1 r c m
  shift
  read -r r _ c m _ <<< "$(wrk_run "$@")"
  rate[$key]=$r mean[$key]=$m
  printf '%-22s %12.0f %12.1f %13.1f\n' "$key" "$r" "$m" "$c"
}
wrk_round() {
  local round=$1
  printf '%-22s %12s %12s %13s\n' "wrk run" "requests/s" "mean (us)" "CPU/req (us)"
  local b
  for b in one-r$round-0 $(seq -f "many-r$round-%g" 0 11); do
    curl -s --noproxy '*' -o /dev/null -X POST -H 'Content-Type: application/json' \
      -d '{"type":"t","client":"b","hostname":"h"}' "$base/api/0/buckets/$b"
  done
  heartbeat_lua "one-r$round-" > "$work/hb1.lua"
  heartbeat_lua "many-r$round-" > "$work/hb12.lua"
  run "trivial-1-thread@1" "$one_port" "$one_pid" 1 1 / -s "$work/hb1.lua"
  run "trivial-$io_threads-threads@12" "$many_port" "$many_pid" 12 12 / -s "$work/hb12.lua"
  run "heartbeat@1" "$qx_port" "$qx_pid" 1 1 / -s "$work/hb1.lua"
  run "heartbeat@12" "$qx_port" "$qx_pid" 12 12 / -s "$work/hb12.lua"
  for line in "${reads[@]}"; do
    read -r name query <<< "$line"
    run "events-$name@1" "$qx_port" "$qx_pid" 1 1 "$bucket_events?$query"
    run "events-$name@12" "$qx_port" "$qx_pid" 12 4 "$bucket_events?$query"
  done
  run "query-nocache@1" "$qx_port" "$qx_pid" 1 1 "/api/0/query?cache=false" -s "$work/query.lua"
  run "query-cache@1" "$qx_port" "$qx_pid" 1 1 /api/0/query -s "$work/query.lua"
  run "query-cache@12" "$qx_port" "$qx_pid" 12 4 /api/0/query -s "$work/query.lua"
}

summary=()
for ((round = 1; round <= rounds; round++)); do
  show_load "round $round of $rounds"
  if ((round % 2 == 1)); then
    direct_round
    wrk_round "$round"
  else
    wrk_round "$round"
    direct_round
  fi
  echo "direct baselines (per second):"
  sed 's/^/  /' "$work/direct"
  line=$(
    awk -v r="$round" -v hb1="${rate[heartbeat@1]}" -v t1="${rate[trivial-1-thread@1]}" \
      -v hb12="${rate[heartbeat@12]}" -v tn="${rate[trivial-$io_threads-threads@12]}" \
      -v d1="$(direct 'BM_DirectHeartbeat/real_time/threads:1$')" \
      -v d12="$(direct 'BM_DirectHeartbeat/real_time/threads:12$')" \
      'BEGIN { printf "%d|heartbeat@1|%.2f|one-thread trivial server %.0f/s (direct 1 thread %.0f/s: %.3f)|>= 0.5\n",
                 r, hb1 / t1, t1, d1, hb1 / d1
               printf "%d|heartbeat@12|%.2f|direct 12 threads %.0f/s (trivial %d threads %.0f/s: %.3f)|>= 0.5\n",
                 r, hb12 / d12, d12, '"$io_threads"', tn, hb12 / tn }'
  )
  summary+=("$line")
  for entry in "day 1.2" "hour 1.5" "limit100 3"; do
    read -r name goal <<< "$entry"
    raw1=$(direct "BM_RawEventsJson/[0-9]/real_time/threads:1/$name")
    raw12=$(direct "BM_RawEventsJson/[0-9]/real_time/threads:12/$name")
    lib=$(direct "BM_StoreEventsJson/[0-9]/real_time/$name")
    summary+=("$(awk -v r="$round" -v n="$name" -v g="$goal" -v q1="${rate[events-$name@1]}" \
      -v q12="${rate[events-$name@12]}" -v m1="${mean[events-$name@1]}" -v r1="$raw1" \
      -v r12="$raw12" -v lib="$lib" 'BEGIN {
        printf "%d|events-%s@1|%.2f|raw SQLite 1 thread %.0f us, qx %.0f us (store library %.0f us)|<= %s\n",
          r, n, r1 / q1, 1e6 / r1, m1, 1e6 / lib, g
        printf "%d|events-%s@12|%.2f|raw SQLite 12 threads %.0f/s, qx %.0f/s|<= %s\n",
          r, n, r12 / q12, r12, q12, g }')")
  done
  summary+=("$(awk -v r="$round" -v q="${mean[query-nocache@1]}" -v d="$(direct BM_DirectRunQuery)" \
    -v c1="${rate[query-cache@1]}" -v c12="${rate[query-cache@12]}" 'BEGIN {
      printf "%d|query-nocache@1|%.2f|direct run_query %.0f us, qx %.0f us|<= 1.2\n", r, q / (1e6 / d), 1e6 / d, q
      printf "%d|query-cache@1|%.0f|requests/s|>= 20000\n", r, c1
      printf "%d|query-cache@12|%.0f|requests/s|>= 20000\n", r, c12 }')")
done

echo
echo "figures per round: ratio (qx-server's cost or rate against the baseline named)"
printf '%s\n' "${summary[@]}" | sort -s -t'|' -k2,2 -k1,1n |
  awk -F'|' '{ printf "%-3s %-20s %7s  %-8s %s\n", $1, $2, $3, $5, $4 }'
