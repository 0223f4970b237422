#!/usr/bin/env bash
# The import and export routes of qx-server against direct calls of the store library in the
# same round (bench/export_import_direct), over window-like events:
#   POST /api/0/import of a bundle of IMPORT_EVENTS events (default: EVENTS, at most 1M), JSON
#     body and multipart form, each into a fresh server: time, against creating the bucket and
#     inserting its events directly (target: at least 0.5 of the direct rate), and the server's
#     peak resident memory over its life (target: at most 2.5x the bundle's size)
#   GET /api/0/export of a server holding EVENTS events (default 1M; 10M is the size users
#     meet, EVENTS=10000000, a few minutes more), read by curl to /dev/null: time to the first
#     byte (target: at most 1 s), bytes per second against the store's own export of the same
#     database into a file (target: at least 0.9), and the server's peak resident memory
#     during the download above its memory before (target: flat, not growing with EVENTS)
# ROUNDS rounds (default 3), the route and its baseline taking turns in an order reversed every
# other round, each round headed by the machine's load.
#   bench/export_import_bench.sh [build-dir] [events]   (a Release build; default: build, 1000000)
#   env: EVENTS (or the second argument), IMPORT_EVENTS, ROUNDS (3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
events=${2:-${EVENTS:-1000000}}
import_events=${IMPORT_EVENTS:-$((events < 1000000 ? events : 1000000))}
rounds=${ROUNDS:-3}
server="$build/server/qx-server"
direct="$build/bench/export_import_direct"
source bench/server_common.sh
need "$server" "$direct"

python3 - "$work/bundle.json" "$import_events" << 'PY'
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

# import_into NAME CURL-ARGS...: a fresh server imports the bundle; sets imported_secs, its wall
# time, and imported_peak, the server's peak resident memory in KiB. The script ends unless
# the server answers 200.
import_into() {
  local name=$1 t0 code
  shift
  start_server "$name"
  t0=$(now)
  code=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' "$@" "http://127.0.0.1:$port/api/0/import")
  [[ $code == 200 ]] || { echo "import answered $code" >&2; exit 1; }
  imported_secs=$(echo "$(now) - $t0" | bc)
  imported_peak=$(peak_kib "$pid")
  stop_server "$pid"
  rm -rf "${work:?}/$name"
}
import_rows=()
for ((round = 1; round <= rounds; round++)); do
  show_load "import round $round of $rounds ($import_events events, $size bytes)"
  steps=(direct json form)
  ((round % 2 == 0)) && steps=(form json direct)
  for step in "${steps[@]}"; do
    case $step in
      direct)
        rm -f "$work/direct.db"*
        read -r _ direct_secs parse_secs <<< "$("$direct" import "$work/bundle.json" "$work/direct.db")"
        rm -f "$work/direct.db"* ;;
      json)
        import_into json -H 'Content-Type: application/json' --data-binary @"$work/bundle.json"
        json_secs=$imported_secs json_peak=$imported_peak ;;
      form)
        import_into form -F "buckets=@$work/bundle.json"
        form_secs=$imported_secs form_peak=$imported_peak ;;
    esac
  done
  import_rows+=("$(awk -v r="$round" -v n="$import_events" -v size="$size" -v d="$direct_secs" \
    -v p="$parse_secs" -v j="$json_secs" -v f="$form_secs" -v jp="$json_peak" -v fp="$form_peak" 'BEGIN {
      printf "%-5d %6.2f s (parse %5.2f s) | %6.2f s %5.2f %6.0f MiB %4.2fx | %6.2f s %5.2f %6.0f MiB %4.2fx\n",
        r, d, p, j, d / j, jp / 1024, jp * 1024 / size, f, d / f, fp / 1024, fp * 1024 / size }')")
done

echo "seeding $events events for the export..."
"$direct" seed "$work/export.db" "$events" > /dev/null
start_server export --dbpath "$work/export.db"
export_port=$port export_pid=$pid

# export_get: time to the first byte and in all (s), bytes, and the server's resident memory
# before and at its peak during the download (KiB).
export_get() {
  local before out
  reset_peak "$export_pid"
  before=$(awk '/^VmRSS:/ {print $2}' "/proc/$export_pid/status")
  out=$(curl -s --noproxy '*' -o /dev/null -w '%{time_starttransfer} %{time_total} %{size_download} %{http_code}' \
    "http://127.0.0.1:$export_port/api/0/export")
  [[ ${out##* } == 200 ]] || { echo "export answered ${out##* }" >&2; exit 1; }
  echo "${out% *} $before $(peak_kib "$export_pid")"
}
export_rows=()
for ((round = 1; round <= rounds; round++)); do
  show_load "export round $round of $rounds ($events events)"
  steps=(route store)
  ((round % 2 == 0)) && steps=(store route)
  for step in "${steps[@]}"; do
    case $step in
      route) read -r first total bytes rss peak <<< "$(export_get)" ;;
      store) read -r store_bytes store_secs <<< "$("$direct" export "$work/export.db")" ;;
    esac
  done
  export_rows+=("$(awk -v r="$round" -v f="$first" -v t="$total" -v b="$bytes" -v sb="$store_bytes" \
    -v ss="$store_secs" -v rss="$rss" -v peak="$peak" 'BEGIN {
      printf "%-5d %7.3f s %7.2f s %7.1f MB/s | %7.2f s %7.1f MB/s | %5.2f | %6.0f %6.0f MiB\n",
        r, f, t, b / t / 1e6, ss, sb / ss / 1e6, (b / t) / (sb / ss), rss / 1024, peak / 1024 }')")
done

echo
echo "import of $import_events events ($size bytes of JSON), each POST into a fresh server:"
echo "round direct create+insert      | POST JSON: time ratio peak peak/bundle | POST form: the same"
echo "                                | (targets: ratio >= 0.5, peak <= 2.5x)  |"
printf '%s\n' "${import_rows[@]}"
echo
echo "export of $events events ($bytes bytes over HTTP, $store_bytes by the store):"
echo "round GET /api/0/export: first byte, total, rate | store export to a file | ratio | server RSS before, peak"
echo "      (target: first byte <= 1 s)                |                        | >=0.9 | (target: flat)"
printf '%s\n' "${export_rows[@]}"
