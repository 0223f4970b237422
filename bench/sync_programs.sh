#!/bin/sh
# qx-sync over real programs, each figure beside its baseline in the same run:
#  1. 1M events in four buckets on device A; `qx-sync sync` on A (push), then on B until B
#     holds them (pull), beside a raw SQLite copy of the same rows from A's database into a
#     staging file and on into B's (ATTACH, INSERT ... SELECT). Target: at least 0.15 of the
#     raw copies' events per second.
#  2. `qx-sync dedupe --dry-run` of the synced buckets on B (the 1M events of A) beside a raw
#     libcurl loop (bench/dedupe_pages.cc) that reads the same pages (limit 5001, end bound one
#     nanosecond before the 5000th start). Target: at least 0.7.
# Usage: bench/sync_programs.sh BUILD_DIR   (needs qx-server in BUILD_DIR or $QX_SERVER_BINARY)
# Network load stays on 127.0.0.1; both servers are stopped by pid at the end.
set -eu

build=${1:-build}
sync_bin=$build/sync/qx-sync
pages_bin=$build/bench/dedupe_pages
server_bin=${QX_SERVER_BINARY:-$build/server/qx-server}
if [ ! -x "$server_bin" ]; then
  echo "skipped: no qx-server program (build it or set QX_SERVER_BINARY)"
  exit 0
fi
events=${QX_BENCH_EVENTS:-1000000}
work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# device NAME: roots, a server on a free port; sets ${NAME}_port and ${NAME}_db.
device() {
  name=$1
  mkdir -p "$work/$name/home" "$work/$name/data" "$work/$name/config"
  port=$(free_port)
  : > "$work/$name/server.toml"
  HOME=$work/$name/home XDG_DATA_HOME=$work/$name/data XDG_CONFIG_HOME=$work/$name/config \
    QX_TEST_HOSTNAME=$name "$server_bin" --testing --port "$port" --dbpath "$work/$name/server.db" \
    --no-legacy-import --config "$work/$name/server.toml" > "$work/$name/server.log" 2>&1 &
  pids="$pids $!"
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/0/info" && break
    sleep 0.1
  done
  eval "${name}_port=$port"
  eval "${name}_db=$work/$name/server.db"
}

on() {
  name=$1
  shift
  HOME=$work/$name/home XDG_DATA_HOME=$work/$name/data XDG_CONFIG_HOME=$work/$name/config \
    QX_TEST_HOSTNAME=$name QX_SYNC_DIR=$work/shared "$@"
}

mkdir -p "$work/shared"
device alpha
device bravo

# 1M events in four buckets on A, posted in batches of 10k.
per_bucket=$((events / 4))
for b in 0 1 2 3; do
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    "http://127.0.0.1:$alpha_port/api/0/buckets/bench_$b" \
    -d "{\"id\":\"bench_$b\",\"type\":\"currentwindow\",\"client\":\"bench\",\"hostname\":\"alpha\"}"
  python3 - "$alpha_port" "$b" "$per_bucket" <<'EOF'
import json, sys, urllib.request
port, b, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for start in range(0, n, 10000):
    batch = [{"timestamp": "%sZ" % __import__("datetime").datetime.utcfromtimestamp(
                 1_600_000_000 + (start + k) * 10).isoformat(),
              "duration": 5, "data": {"app": "editor", "b": b, "n": start + k}}
             for k in range(min(10000, n - start))]
    req = urllib.request.Request("http://127.0.0.1:%s/api/0/buckets/bench_%d/events" % (port, b),
                                 data=json.dumps(batch).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req).read()
EOF
done

count() { curl -s "http://127.0.0.1:$1/api/0/buckets/$2/events/count"; }
# Events on B in the synced copies of A's buckets.
synced_on_b() {
  total=0
  for b in 0 1 2 3; do
    n=$(count "$bravo_port" "bench_$b-synced-from-alpha" | tr -dc 0-9)
    total=$((total + ${n:-0}))
  done
  echo "$total"
}

t0=$(now)
on alpha "$sync_bin" --testing --port "$alpha_port" sync > "$work/a.log" 2>&1
passes=0
while [ "$(synced_on_b)" -lt "$events" ]; do
  passes=$((passes + 1))
  if [ "$passes" -gt 3 ]; then
    echo "B holds $(synced_on_b) of $events events after 3 passes" >&2
    exit 1
  fi
  on bravo "$sync_bin" --testing --port "$bravo_port" sync > "$work/b.log" 2>&1
done
t2=$(now)
sync_rate=$(echo "$events / ($t2 - $t0)" | bc -l)

# The raw copies of the same rows: A's database into a staging file, then into B's copy. The
# snapshot of A's database is read through SQLite, so rows still in its -wal file count.
sqlite3 "$alpha_db" "VACUUM INTO '$work/raw_a.db'"
sqlite3 "$work/raw_stage.db" "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT,
  bucketrow INTEGER NOT NULL, starttime INTEGER NOT NULL, endtime INTEGER NOT NULL,
  data TEXT NOT NULL);"
cp "$work/raw_stage.db" "$work/raw_b.db"
r0=$(now)
sqlite3 "$work/raw_stage.db" "ATTACH '$work/raw_a.db' AS a; BEGIN;
  INSERT INTO events(bucketrow, starttime, endtime, data)
  SELECT bucketrow, starttime, endtime, data FROM a.events; COMMIT;"
sqlite3 "$work/raw_b.db" "ATTACH '$work/raw_stage.db' AS s; BEGIN;
  INSERT INTO events(bucketrow, starttime, endtime, data)
  SELECT bucketrow, starttime, endtime, data FROM s.events; COMMIT;"
r1=$(now)
copied=$(sqlite3 "$work/raw_b.db" "SELECT count(*) FROM events")
if [ "$copied" -ne "$events" ]; then
  echo "the raw copies moved $copied of $events events" >&2
  exit 1
fi
raw_rate=$(echo "$events / ($r1 - $r0)" | bc -l)
printf 'sync A->B: %.0f events/s; raw SQLite copies: %.0f events/s; ratio %.3f (target >= 0.15)\n' \
  "$sync_rate" "$raw_rate" "$(echo "$sync_rate / $raw_rate" | bc -l)"

# dedupe --dry-run of the synced buckets on B beside a raw libcurl loop over the same pages.
d0=$(now)
on bravo "$sync_bin" --testing --port "$bravo_port" dedupe --dry-run > "$work/dedupe.log" 2>&1
d1=$(now)
read_pages=$("$pages_bin" "$bravo_port" bench_0-synced-from-alpha bench_1-synced-from-alpha \
  bench_2-synced-from-alpha bench_3-synced-from-alpha)
d2=$(now)
grep -q "No duplicates found in 4 bucket(s)" "$work/dedupe.log" || {
  echo "dedupe did not finish cleanly:" >&2
  tail -5 "$work/dedupe.log" >&2
  exit 1
}
if [ "$read_pages" -ne "$events" ]; then
  echo "the raw page loop read $read_pages of $events events" >&2
  exit 1
fi
printf 'dedupe --dry-run: %.2f s; raw libcurl page loop: %.2f s; ratio %.3f (target >= 0.7)\n' \
  "$(echo "$d1 - $d0" | bc -l)" "$(echo "$d2 - $d1" | bc -l)" \
  "$(echo "($d2 - $d1) / ($d1 - $d0)" | bc -l)"
uptime
