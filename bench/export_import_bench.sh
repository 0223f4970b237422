#!/usr/bin/env bash
# The import and export routes of qx-server against direct calls of the store library in the
# same run (bench/export_import_direct), over one bundle of window-like events (default 1M):
#   POST /api/0/import, JSON body, into a fresh server   time; target: at least 0.5 of the rate
#   POST /api/0/import, multipart form, fresh server     of creating the bucket and inserting
#                                                        its events directly (insert_events)
#   GET /api/0/export of the server holding the events,  bytes/s; target: at least 0.8 of the
#     read by curl to /dev/null, with the server's peak  store's own export of the same database
#     resident memory sampled during the download        into a file
# The two exports take turns over three rounds and each keeps its best round.
#   bench/export_import_bench.sh [build-dir] [events]   (a Release build; default: build, 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
events=${2:-1000000}
server="$build/server/qx-server"
direct="$build/bench/export_import_direct"
for bin in "$server" "$direct"; do
  [[ -x $bin ]] || { echo "missing $bin: build qx-server and export_import_direct first" >&2; exit 1; }
done

source bench/server_common.sh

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
since() { echo "$(now) - $1" | bc; }

# post_import PORT CURL-ARGS...: the import's wall time in seconds; the script ends unless 200.
post_import() {
  local t0 code
  t0=$(now)
  code=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' "${@:2}" "http://127.0.0.1:$1/api/0/import")
  [[ $code == 200 ]] || { echo "import answered $code" >&2; exit 1; }
  since "$t0"
}

read -r direct_events direct_secs parse_secs <<< "$("$direct" import "$work/bundle.json" "$work/direct.db")"
start_server json
json_secs=$(post_import "$port" -H 'Content-Type: application/json' --data-binary @"$work/bundle.json")
json_port=$port json_pid=$pid
start_server form
form_secs=$(post_import "$port" -F "buckets=@$work/bundle.json")
kill -TERM "$pid"

db=$(find "$work/json/data" -name '*.db' | head -1)
# export_get: bytes, seconds and the server's peak resident memory (KiB) of one download.
export_get() {
  local t0 bytes secs sampler
  ( while kill -0 "$json_pid" 2> /dev/null; do ps -o rss= -p "$json_pid"; sleep 0.02; done ) > "$work/rss" &
  sampler=$!
  t0=$(now)
  bytes=$(curl -s --noproxy '*' -o /dev/null -w '%{size_download}' "http://127.0.0.1:$json_port/api/0/export")
  secs=$(since "$t0")
  kill "$sampler" 2> /dev/null || true
  wait "$sampler" 2> /dev/null || true
  echo "$bytes $secs $(sort -n "$work/rss" | tail -1)"
}
rss_before=$(ps -o rss= -p "$json_pid")
get_best=0 lib_best=0 peak=0
for round in 1 2 3; do
  read -r bytes secs rss <<< "$(export_get)"
  get_best=$(awk -v a="$get_best" -v b="$bytes" -v s="$secs" 'BEGIN { r = b / s; print (r > a ? r : a) }')
  peak=$(( rss > peak ? rss : peak ))
  read -r lbytes lsecs <<< "$("$direct" export "$db")"
  lib_best=$(awk -v a="$lib_best" -v b="$lbytes" -v s="$lsecs" 'BEGIN { r = b / s; print (r > a ? r : a) }')
done

awk -v n="$events" -v size="$size" -v d="$direct_secs" -v p="$parse_secs" -v j="$json_secs" -v f="$form_secs" \
    -v g="$get_best" -v l="$lib_best" -v b="$bytes" -v lb="$lbytes" -v r0="$rss_before" -v rp="$peak" 'BEGIN {
  printf "import of %d events (%d bytes of JSON):\n", n, size
  printf "  direct create + insert_events  %7.2f s  %8.0f events/s  (parsing the bundle alone: %.2f s)\n", d, n / d, p
  printf "  POST JSON body                 %7.2f s  %8.0f events/s  ratio %.2f (target >= 0.5)\n", j, n / j, d / j
  printf "  POST multipart form            %7.2f s  %8.0f events/s  ratio %.2f (target >= 0.5)\n", f, n / f, d / f
  printf "export of the same events (%d bytes over HTTP, %d by the store):\n", b, lb
  printf "  store export to a file         %7.1f MB/s\n", l / 1e6
  printf "  GET /api/0/export              %7.1f MB/s  ratio %.2f (target >= 0.8)\n", g / 1e6, g / l
  printf "  server RSS before %d KiB, peak during the downloads %d KiB\n", r0, rp
}'
