#!/usr/bin/env bash
# The export and import routes against the store library in the same run:
#   POST /api/0/import of a 1M-event bundle (JSON body, then multipart into a fresh server)
#   GET /api/0/export of the store holding those events, read by curl to /dev/null, with the
#     server's peak resident memory sampled during the download
#   baseline: bench/export_bench's library export of 1M events to a file (bytes/s, JSON)
#   bench/export_import_bench.sh [build-dir] [events]   (a Release build; default: build, 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
events=${2:-1000000}
server="$build/server/qx-server"
lib="$build/bench/export_bench"
for bin in "$server" "$lib"; do
  [[ -x $bin ]] || { echo "missing $bin: build qx-server and export_bench first" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start NAME: a fresh server under $work/NAME; sets $port and $pid.
start() {
  local root="$work/$1"
  mkdir -p "$root"/{data,config,cache,home}
  port=$(free_port)
  XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    HOME="$root/home" "$server" --testing --port "$port" > "$root/server.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do
    curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$port/api/0/info" && return 0
    sleep 0.05
  done
  echo "server did not start" >&2
  exit 1
}

python3 - "$work/bundle.json" "$events" << 'PY'
import sys, datetime
path, n = sys.argv[1], int(sys.argv[2])
base = datetime.datetime(2024, 1, 1)
with open(path, "w") as f:
    f.write('{"buckets":{"w":{"id":"w","type":"currentwindow","client":"bench","hostname":"h",'
            '"created":"2024-01-01T00:00:00Z","data":{},"events":[')
    for i in range(n):
        t = (base + datetime.timedelta(seconds=i)).strftime("%Y-%m-%dT%H:%M:%SZ")
        f.write('%s{"timestamp":"%s","duration":1.0,"data":{"app":"app%d","title":"window title %d"}}'
                % ("," if i else "", t, i % 50, i % 997))
    f.write(']}}}')
PY
size=$(stat -c %s "$work/bundle.json")
now() { date +%s.%N; }

start json
t0=$(now)
curl -s --noproxy '*' -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
  --data-binary @"$work/bundle.json" "http://127.0.0.1:$port/api/0/import"
t1=$(now)
echo "import JSON: $events events, $size bytes in $(echo "$t1 - $t0" | bc) s"

peak=0
( while kill -0 "$pid" 2> /dev/null; do ps -o rss= -p "$pid"; sleep 0.05; done ) > "$work/rss" &
sampler=$!
rss_before=$(ps -o rss= -p "$pid")
t0=$(now)
bytes=$(curl -s --noproxy '*' -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/api/0/export")
t1=$(now)
kill "$sampler" 2> /dev/null || true
peak=$(sort -n "$work/rss" | tail -1)
secs=$(echo "$t1 - $t0" | bc)
echo "export GET: $bytes bytes in $secs s = $(echo "$bytes / $secs / 1000000" | bc -l | cut -c1-6) MB/s;" \
  "server RSS before $rss_before KiB, peak during $peak KiB"

start form
t0=$(now)
curl -s --noproxy '*' -o /dev/null -w '%{http_code}\n' -F "buckets=@$work/bundle.json" \
  "http://127.0.0.1:$port/api/0/import"
t1=$(now)
echo "import multipart: $events events in $(echo "$t1 - $t0" | bc) s"

echo "baseline: the library's export of 1M events to a file"
"$lib" --benchmark_filter='BM_Export/json/1000000' --benchmark_counters_tabular=true
