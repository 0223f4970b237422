#!/usr/bin/env bash
# The HTTP benchmark: wrk against GET /api/0/info of qx-server at one connection (wrk -t1 -c1,
# one request after another, as a watcher sends them) and at 12 (-t4 -c12), each beside two
# trivial Beast servers (bench/trivial_http_server.cc) that answer the same bytes: a one-thread
# one and one on 8 I/O threads (fewer on a machine with fewer cores), its fastest: its threads
# share one I/O context, which more of them slow down (15 threads: a third of 8's rate). Also
# GET /api/0/buckets/ (a route that reads the store) in the same rounds. The targets are ratios
# to the trivial servers measured in the same round:
#   info, 1 connection     rate >= 0.7 of the one-thread trivial server
#   info, 12 connections   rate >= 0.7 of the N-thread trivial server, p99 <= 2x
# ROUNDS rounds (default 3), the servers taking turns in an order reversed every other round,
# each round headed by the machine's load; each run prints requests per second, p99 and the
# server's CPU time per request (from /proc/PID/stat, steadier than the rate on a busy machine).
# Then, on the same qx-server:
#   idle CPU               its CPU time over IDLE_SECONDS (default 10) with no request, per s,
#                          right after start and after the rounds
#   idle-pace heartbeats   one POST heartbeat every 100 ms for 10 s on one kept-alive
#                          connection (what a watcher sends), its CPU time per heartbeat,
#                          beside the one-thread trivial server's CPU per request at that pace
#   bench/http_bench.sh [build-dir]     (a Release build; default: build)
#   env: ROUNDS (3), BENCH_SECONDS per wrk run (5), IDLE_SECONDS (10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${ROUNDS:-3}
server="$build/server/qx-server"
trivial="$build/bench/qx_trivial_http"
source bench/server_common.sh
need "$server" "$trivial" wrk

# The N-thread trivial server's threads (see above).
io_threads=$(($(nproc) < 8 ? $(nproc) : 8))

start_server qx
qx_port=$port qx_pid=$pid
curl -s --noproxy '*' "http://127.0.0.1:$qx_port/api/0/info" > "$work/body.json"

start_trivial "$work/body.json" 1
one_port=$port one_pid=$pid
start_trivial "$work/body.json" "$io_threads"
many_port=$port many_pid=$pid

# idle_cpu: the qx-server's CPU time over IDLE_SECONDS with nothing asked of it, per second,
# and how often its threads were put on a CPU.
idle_cpu() {
  local seconds=${IDLE_SECONDS:-10} n0 n1 r0 r1 t0 t1
  sleep 1
  t0=$(find "/proc/$qx_pid/task" -mindepth 1 -maxdepth 1 | wc -l)
  n0=$(cpu_ns "$qx_pid") r0=$(cpu_runs "$qx_pid")
  sleep "$seconds"
  n1=$(cpu_ns "$qx_pid") r1=$(cpu_runs "$qx_pid")
  t1=$(find "/proc/$qx_pid/task" -mindepth 1 -maxdepth 1 | wc -l)
  awk -v d="$((n1 - n0))" -v r="$((r1 - r0))" -v s="$seconds" -v t0="$t0" -v t1="$t1" 'BEGIN {
    printf "%.3f ms of CPU per second over %d s, threads run %.1f times a second (%d threads, %d after)\n",
      d / 1e6 / s, s, r / s, t0, t1 }'
}
idle_fresh=$(idle_cpu)

# The runs of a round: name, port, pid, path.
targets=(
  "trivial-1-thread $one_port $one_pid /api/0/info"
  "trivial-$io_threads-threads $many_port $many_pid /api/0/info"
  "qx-info $qx_port $qx_pid /api/0/info"
  "qx-buckets $qx_port $qx_pid /api/0/buckets/"
)
declare -A rate p99
for ((round = 1; round <= rounds; round++)); do
  show_load "round $round of $rounds"
  printf '%-22s %5s %12s %10s %13s\n' "" "conns" "requests/s" "p99 (us)" "CPU/req (us)"
  order=("${targets[@]}")
  if ((round % 2 == 0)); then
    order=()
    for ((i = ${#targets[@]} - 1; i >= 0; i--)); do order+=("${targets[i]}"); done
  fi
  for conns in 1 12; do
    threads=$((conns < 4 ? conns : 4))
    for t in "${order[@]}"; do
      read -r name p id path <<< "$t"
      read -r r l c _ _ <<< "$(wrk_run "$p" "$id" "$conns" "$threads" "$path")"
      key="$name,$conns,$round"
      rate[$key]=$r p99[$key]=$l
      printf '%-22s %5d %12.0f %10.1f %13.1f\n' "$name" "$conns" "$r" "$l" "$c"
    done
  done
done

many="trivial-$io_threads-threads"
echo
echo "ratios per round: qx-server over its baseline (qx-server and baseline requests/s)"
printf '%-6s %-32s %-32s %-18s %s\n' round "info 1 conn / trivial 1 thread" \
  "info 12 / trivial $io_threads threads" "p99 info/trivial" "buckets/info rate"
printf '%-6s %-32s %-32s %-18s %s\n' "" "(target >= 0.7)" "(target >= 0.7)" "12 (<= 2)" "1 conn | 12"
for ((round = 1; round <= rounds; round++)); do
  awk -v a="${rate[qx-info,1,$round]}" -v b="${rate[trivial-1-thread,1,$round]}" \
    -v c="${rate[qx-info,12,$round]}" -v d="${rate[$many,12,$round]}" \
    -v e="${p99[qx-info,12,$round]}" -v f="${p99[$many,12,$round]}" \
    -v g="${rate[qx-buckets,1,$round]}" -v h="${rate[qx-buckets,12,$round]}" -v r="$round" \
    'BEGIN {
      printf "%-6d %-32s %-32s %-18s %.2f | %.2f\n", r, sprintf("%.2f (%.0f / %.0f)", a / b, a, b),
             sprintf("%.2f (%.0f / %.0f)", c / d, c, d), sprintf("%.2f", e / f), g / a, h / c }'
done

echo
show_load "idle and idle pace"
echo "idle qx-server, right after start: $idle_fresh"
echo "idle qx-server, after the rounds:  $(idle_cpu)"

# idle_pace PORT PID PATH BODY: POSTs BODY to PATH every 100 ms for 10 s on one connection;
# prints the server's CPU time per request in microseconds and its threads' wake-ups per request.
idle_pace() {
  local n0 n1 r0 r1 count
  n0=$(cpu_ns "$2") r0=$(cpu_runs "$2")
  count=$(python3 - "$1" "$3" "$4" << 'PY'
import http.client, sys, time
port, path, body = sys.argv[1], sys.argv[2], sys.argv[3]
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10)
start = time.monotonic()
count = 0
for k in range(100):
    time.sleep(max(0.0, start + k * 0.1 - time.monotonic()))
    stamp = "2024-06-01T00:%02d:%02d.%dZ" % (k // 600, k // 10 % 60, k % 10)
    conn.request("POST", path, body.replace("STAMP", stamp),
                 {"Content-Type": "application/json"})
    answer = conn.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit("%s answered %d" % (path, answer.status))
    count += 1
print(count)
PY
  )
  n1=$(cpu_ns "$2") r1=$(cpu_runs "$2")
  awk -v d="$((n1 - n0))" -v r="$((r1 - r0))" -v n="$count" 'BEGIN { printf "%.1f %.1f", d / 1e3 / n, r / n }'
}
curl -s --noproxy '*' -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d '{"type":"currentwindow","client":"bench","hostname":"bench"}' \
  "http://127.0.0.1:$qx_port/api/0/buckets/idle-pace"
beat='{"timestamp":"STAMP","duration":0,"data":{"app":"editor","title":"document"}}'
read -r hb_us hb_runs <<< "$(idle_pace "$qx_port" "$qx_pid" "/api/0/buckets/idle-pace/heartbeat?pulsetime=10" "$beat")"
read -r base_us base_runs <<< "$(idle_pace "$one_port" "$one_pid" "/api/0/buckets/idle-pace/heartbeat?pulsetime=10" "$beat")"
echo "idle-pace heartbeats (10/s for 10 s, one connection): qx-server $hb_us us of CPU each (target <= 80),"
echo "  $hb_runs thread wake-ups each; the one-thread trivial server $base_us us and $base_runs wake-ups"
echo "  per request at the same pace"
