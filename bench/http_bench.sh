#!/usr/bin/env bash
# The HTTP benchmark: wrk with 12 connections for 10 s against GET /api/0/info of qx-server, and
# in the same run against a trivial Beast server (bench/trivial_http_server.cc) that answers the
# same bytes on the same number of I/O threads, in two alternating rounds. Prints requests per
# second, p99 latency and CPU time per request of both, and the ratios (targets: at least 0.7
# of the baseline's rate, p99 at most 2x). Also GET /api/0/buckets/ (a blocking route: it runs
# on a thread kept for blocking work and reads the store) beside /api/0/info of the same round.
#   bench/http_bench.sh [build-dir]     (a RelWithDebInfo or Release build; default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
server="$build/server/qx-server"
trivial="$build/bench/qx_trivial_http"
for bin in "$server" "$trivial"; do
  [[ -x $bin ]] || { echo "missing $bin: build qx-server and qx_trivial_http first" >&2; exit 1; }
done
command -v wrk > /dev/null || { echo "wrk is not installed" >&2; exit 1; }

source bench/server_common.sh
threads=$(( $(nproc) < 8 ? $(nproc) : 8 ))

start_server qx
qx_pid=$pid
curl -s --noproxy '*' "http://127.0.0.1:$port/api/0/info" > "$work/body.json"

base_port=$(free_port)
"$trivial" "$base_port" "$work/body.json" "$threads" &
base_pid=$!
pids+=("$base_pid")
wait_up "$base_port"

# CPU time (user + system) of a process in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One wrk run against port $1 served by process $2: requests per second, p99 in microseconds
# and the server's CPU time per request in microseconds (steadier than the rate on a busy
# machine).
measure() {
  local out before after requests
  before=$(cpu_ticks "$2")
  out=$(wrk -t 4 -c 12 -d 10s --latency "http://127.0.0.1:$1${3:-/api/0/info}")
  after=$(cpu_ticks "$2")
  requests=$(awk '/requests in/ {print $1}' <<< "$out")
  local cpu
  cpu=$(awk -v t="$((after - before))" -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<< "$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); print v} else if (v ~ /ms$/) {sub(/ms/,"",v); print v*1000} else if (v ~ /s$/) {sub(/s/,"",v); print v*1000000}}' <<< "$out")
  echo "$rps $p99 $cpu"
}
# Two rounds, the baseline and qx-server taking turns, so that a change in the machine's load
# meets both; each keeps its better round.
best() { awk -v a="$1" -v b="$2" -v hi="$3" 'BEGIN { print (hi ? (a > b ? a : b) : (a < b ? a : b)) }'; }
base_rps=0 base_p99=1e12 base_cpu=1e12 qx_rps=0 qx_p99=1e12 qx_cpu=1e12
pool_rps=0 pool_p99=1e12 pool_cpu=1e12
for round in 1 2; do
  read -r r p c <<< "$(measure "$base_port" "$base_pid")"
  base_rps=$(best "$base_rps" "$r" 1) base_p99=$(best "$base_p99" "$p" 0) base_cpu=$(best "$base_cpu" "$c" 0)
  read -r r p c <<< "$(measure "$port" "$qx_pid")"
  qx_rps=$(best "$qx_rps" "$r" 1) qx_p99=$(best "$qx_p99" "$p" 0) qx_cpu=$(best "$qx_cpu" "$c" 0)
  read -r r p c <<< "$(measure "$port" "${pids[0]}" /api/0/buckets/)"
  pool_rps=$(best "$pool_rps" "$r" 1) pool_p99=$(best "$pool_p99" "$p" 0) pool_cpu=$(best "$pool_cpu" "$c" 0)
done
printf '%-22s %12s %12s %14s\n' "" "requests/s" "p99 (us)" "CPU/req (us)"
printf '%-22s %12.0f %12.1f %14s\n' "trivial Beast handler" "$base_rps" "$base_p99" "$base_cpu"
printf '%-22s %12.0f %12.1f %14s\n' "qx-server /api/0/info" "$qx_rps" "$qx_p99" "$qx_cpu"
printf '%-22s %12.0f %12.1f %14s\n' "qx-server /buckets/" "$pool_rps" "$pool_p99" "$pool_cpu"
awk -v a="$qx_rps" -v b="$base_rps" -v c="$qx_p99" -v d="$base_p99" \
  'BEGIN { printf "ratio: %.2f of the baseline rate (target >= 0.70), p99 %.2fx (target <= 2.00)\n", a/b, c/d }'
awk -v a="$pool_rps" -v b="$qx_rps" \
  'BEGIN { printf "blocking route /api/0/buckets/: %.2f of the rate of /api/0/info\n", a/b }'
