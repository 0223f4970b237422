#!/usr/bin/env bash
# qx-sync over real programs, each figure beside its baseline in the same round:
#  1. EVENTS events (default 1M) in four buckets on device A. Each round, with a fresh sync
#     folder and a fresh device B: `qx-sync sync` on A (push into the sync folder), then on B
#     until B holds them (pull), beside raw SQLite copies of the same rows (bench/sync_raw_copy)
#     from A's database into a new store file and on from there into another, as the sync's two
#     hops: the store's schema with both event indexes, its pragmas, a commit every 5000 events
#     as the sync's writes are committed; by INSERT ... SELECT (the least SQLite does: target at
#     least 0.4 of its events per second) and row by row through a prepared INSERT (what a
#     program storing rows one at a time must do, for reference). Also the peak resident
#     memory of each qx-sync run, of A's and B's servers during it, and of the raw copies
#     (memory flat: these must not grow with EVENTS).
#  2. `qx-sync dedupe --dry-run` of the synced buckets on B beside a raw libcurl loop
#     (bench/dedupe_pages.cc) that reads the same pages (limit 5001, end bound one nanosecond
#     before the 5000th start). Target: at least 0.7.
# ROUNDS rounds (default 3), the sync first in odd rounds and the raw copies first in even
# ones, each headed by the machine's load.
#   bench/sync_programs.sh [build-dir]     (a Release build; default: build)
#   env: EVENTS (1000000), ROUNDS (3), QX_SERVER_BINARY (default: the build's qx-server)
# Network load stays on 127.0.0.1; every server is stopped by pid.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sync_bin=$build/sync/qx-sync
pages_bin=$build/bench/dedupe_pages
copy_bin=$build/bench/sync_raw_copy
server=${QX_SERVER_BINARY:-$build/server/qx-server}
source bench/server_common.sh
need "$server" "$sync_bin" "$pages_bin" "$copy_bin" /usr/bin/time bc
events=${EVENTS:-${QX_BENCH_EVENTS:-1000000}}
rounds=${ROUNDS:-3}

now() { date +%s.%N; }

# device NAME HOST: a server with NAME's roots and host name HOST on a free port; sets $port,
# $pid and $db.
device() {
  db=$work/$1/server.db
  mkdir -p "$work/$1"
  : > "$work/$1/server.toml"
  QX_TEST_HOSTNAME=$2 start_server "$1" --dbpath "$db" --no-legacy-import \
    --config "$work/$1/server.toml"
}
# on NAME HOST SYNC-DIR PEAK-FILE COMMAND...: COMMAND with NAME's roots, its peak resident
# memory (KiB) written to PEAK-FILE.
on() {
  local name=$1 host=$2 dir=$3 peak=$4
  shift 4
  HOME=$work/$name/home XDG_DATA_HOME=$work/$name/data XDG_CONFIG_HOME=$work/$name/config \
    XDG_CACHE_HOME=$work/$name/cache QX_TEST_HOSTNAME=$host QX_SYNC_DIR=$dir \
    /usr/bin/time -f %M -o "$peak" "$@"
}

device alpha alpha
alpha_port=$port alpha_pid=$pid alpha_db=$db

# EVENTS events in four buckets on A, posted in batches of 10k.
per_bucket=$((events / 4))
for b in 0 1 2 3; do
  curl -s --noproxy '*' -o /dev/null -X POST -H 'Content-Type: application/json' \
    "http://127.0.0.1:$alpha_port/api/0/buckets/bench_$b" \
    -d "{\"id\":\"bench_$b\",\"type\":\"currentwindow\",\"client\":\"bench\",\"hostname\":\"alpha\"}"
  python3 - "$alpha_port" "$b" "$per_bucket" << 'EOF'
import datetime, json, sys, urllib.request
port, b, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
base = datetime.datetime(2020, 9, 13, 12, 26, 40)
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
for start in range(0, n, 10000):
    batch = [{"timestamp": (base + datetime.timedelta(seconds=(start + k) * 10)).isoformat() + "Z",
              "duration": 5, "data": {"app": "editor", "b": b, "n": start + k}}
             for k in range(min(10000, n - start))]
    req = urllib.request.Request("http://127.0.0.1:%s/api/0/buckets/bench_%d/events" % (port, b),
                                 data=json.dumps(batch).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    opener.open(req).read()
EOF
done
events=$((per_bucket * 4))

count() { curl -s --noproxy '*' "http://127.0.0.1:$1/api/0/buckets/$2/events/count"; }
# synced_on PORT: events on that device in the synced copies of A's buckets.
synced_on() {
  local total=0 n b
  for b in 0 1 2 3; do
    n=$(count "$1" "bench_$b-synced-from-alpha" | tr -dc 0-9)
    total=$((total + ${n:-0}))
  done
  echo "$total"
}

# sync_round R: push from A into a fresh sync folder, pull into a fresh B; sets sync_secs, the
# peaks and $bravo_port.
sync_round() {
  local dir=$work/shared$1
  mkdir -p "$dir"
  device "bravo$1" bravo
  bravo_port=$port bravo_pid=$pid
  reset_peak "$alpha_pid"
  local t0 passes=0
  t0=$(now)
  on alpha alpha "$dir" "$work/push.peak" "$sync_bin" --testing --port "$alpha_port" sync \
    > "$work/push.log" 2>&1
  alpha_peak=$(peak_kib "$alpha_pid")
  pull_peak=0
  while [[ $(synced_on "$bravo_port") -lt $events ]]; do
    passes=$((passes + 1))
    if ((passes > 3)); then
      echo "B holds $(synced_on "$bravo_port") of $events events after 3 passes" >&2
      exit 1
    fi
    on "bravo$1" bravo "$dir" "$work/pull.peak" "$sync_bin" --testing --port "$bravo_port" sync \
      > "$work/pull.log" 2>&1
    pull_peak=$(($(cat "$work/pull.peak") > pull_peak ? $(cat "$work/pull.peak") : pull_peak))
  done
  sync_secs=$(echo "$(now) - $t0" | bc -l)
  push_peak=$(cat "$work/push.peak")
  bravo_peak=$(peak_kib "$bravo_pid")
}

# raw_round R MODE: the raw copy (sync_raw_copy MODE) A -> a new staging file -> a new B file;
# sets raw_secs and raw_peak.
raw_round() {
  local out1 out2 n1 s1 n2 s2 p1 p2
  out1=$(/usr/bin/time -f %M -o "$work/raw1.peak" "$copy_bin" "$2" "$alpha_db" "$work/raw_stage$1.db")
  out2=$(/usr/bin/time -f %M -o "$work/raw2.peak" "$copy_bin" "$2" "$work/raw_stage$1.db" "$work/raw_b$1.db")
  read -r n1 s1 <<< "$out1"
  read -r n2 s2 <<< "$out2"
  if ((n1 != events || n2 != events)); then
    echo "the raw copies ($2) moved $n1 and $n2 of $events events" >&2
    exit 1
  fi
  raw_secs=$(echo "$s1 + $s2" | bc -l)
  p1=$(cat "$work/raw1.peak") p2=$(cat "$work/raw2.peak")
  raw_peak=$((p1 > p2 ? p1 : p2))
  rm -f "$work/raw_stage$1.db"* "$work/raw_b$1.db"*
}

# dedupe_round R: dedupe --dry-run on B beside the raw page loop; sets dedupe_secs, pages_secs.
dedupe_round() {
  local d0 d1 d2 read_pages
  d0=$(now)
  on "bravo$1" bravo "$work/shared$1" "$work/dedupe.peak" "$sync_bin" --testing \
    --port "$bravo_port" dedupe --dry-run > "$work/dedupe.log" 2>&1
  d1=$(now)
  read_pages=$("$pages_bin" "$bravo_port" bench_0-synced-from-alpha bench_1-synced-from-alpha \
    bench_2-synced-from-alpha bench_3-synced-from-alpha)
  d2=$(now)
  grep -q "No duplicates found in 4 bucket(s)" "$work/dedupe.log" || {
    echo "dedupe did not finish cleanly:" >&2
    tail -5 "$work/dedupe.log" >&2
    exit 1
  }
  if ((read_pages != events)); then
    echo "the raw page loop read $read_pages of $events events" >&2
    exit 1
  fi
  dedupe_secs=$(echo "$d1 - $d0" | bc -l)
  pages_secs=$(echo "$d2 - $d1" | bc -l)
}

rows=()
for ((round = 1; round <= rounds; round++)); do
  show_load "round $round of $rounds ($events events)"
  steps=(sync select rows)
  ((round % 2 == 0)) && steps=(rows select sync)
  for step in "${steps[@]}"; do
    case $step in
      sync) sync_round "$round" ;;
      select) raw_round "$round" select; select_secs=$raw_secs select_peak=$raw_peak ;;
      rows) raw_round "$round" rows; rows_secs=$raw_secs rows_peak=$raw_peak ;;
    esac
  done
  dedupe_round "$round"
  stop_server "$bravo_pid"
  rm -rf "$work/shared$round" "$work/bravo$round"
  rows+=("$(awk -v r="$round" -v n="$events" -v s="$sync_secs" -v w="$select_secs" -v o="$rows_secs" \
    -v pp="$push_peak" -v lp="$pull_peak" -v ap="$alpha_peak" -v bp="$bravo_peak" \
    -v rp="$((select_peak > rows_peak ? select_peak : rows_peak))" -v d="$dedupe_secs" -v p="$pages_secs" 'BEGIN {
      printf "%-5d %7.2f s %7.0f/s | %6.2f s %7.0f/s %5.3f | %6.2f s %7.0f/s %5.3f | %4.0f %4.0f %4.0f %4.0f %4.0f | %5.2f s %5.2f s %5.2f\n",
        r, s, n / s, w, n / w, w / s, o, n / o, o / s, pp / 1024, lp / 1024, ap / 1024, bp / 1024, rp / 1024, d, p, p / d }')")
done

echo
echo "sync A->B of $events events against raw SQLite copies into the store's schema and indexes,"
echo "two hops as the sync's, committed every 5000 events (INSERT ... SELECT, and row by row):"
printf '%-5s %-19s | %-24s | %-24s | %-24s | %s\n' round "push + pull" "INSERT...SELECT, ratio" \
  "row by row, ratio" "MiB: push pull A B raw" "dedupe, page loop, ratio"
printf '%-5s %-19s | %-24s | %-24s | %-24s | %s\n' "" "" "(target >= 0.4)" "" "" "(target >= 0.7)"
printf '%s\n' "${rows[@]}"
