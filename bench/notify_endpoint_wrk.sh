#!/usr/bin/env bash
# The notify endpoint of a running `qx-notify start --output-only` under wrk (a Lua script
# posting one notification, 4 connections, 10 s), beside a trivial one-thread Beast server
# (bench/trivial_http_server.cc) answering every request with the endpoint's answer body, in the
# same run, two alternating rounds, each keeping its better one. The service's worker prints
# one notification a second, so ten wait at once and most answers are 429: the endpoint's work
# is the guards, the JSON read and the queue check. Target: at least 0.5 of the baseline's rate.
#   bench/notify_endpoint_wrk.sh [build-dir]     (a Release build; default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
notify="$build/notify/qx-notify"
trivial="$build/bench/qx_trivial_http"
for bin in "$notify" "$trivial"; do
  [[ -x $bin ]] || { echo "missing $bin: build qx-notify and qx_trivial_http first" >&2; exit 1; }
done
command -v wrk > /dev/null || { echo "wrk is not installed" >&2; exit 1; }

source bench/server_common.sh

# wait_listening PORT: until something listens there (the endpoint answers only POST, so
# server_common.sh's wait_up does not serve).
wait_listening() {
  for _ in $(seq 400); do
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

endpoint=$(free_port)
cat > "$work/stub.json" << JSON
{"routes": [
  {"method": "GET", "path": "/api/0/info", "answers": [{"json": {"hostname": "bench",
   "version": "v0", "testing": false, "device_id": "d"}}]},
  {"method": "GET", "path": "/api/0/settings/qx-notify", "answers": [{"json": {"enabled": true,
   "hourly_checkins": false, "new_day_greetings": false, "server_monitoring": false,
   "productivity_score": false, "http_port": $endpoint}}]},
  {"method": "POST", "path": "/api/0/query", "answers": [{"json": [{"duration": 0,
   "cat_events": []}]}]}],
 "default": {"status": 200, "json": {}}}
JSON
python3 tests/support/stub_server.py --config "$work/stub.json" > "$work/stub.port" &
pids+=($!)
for _ in $(seq 200); do [[ -s $work/stub.port ]] && break; sleep 0.05; done
stub_port=$(head -1 "$work/stub.port")

mkdir -p "$work"/{data,config,home}
XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" HOME="$work/home" \
  QX_TEST_HOSTNAME=bench "$notify" --port "$stub_port" --output-only start \
  > /dev/null 2> "$work/notify.log" &
pids+=($!)
notify_pid=$!
wait_listening "$endpoint"

printf 'Too Many Requests (Buffer Full)' > "$work/body.txt"
base_port=$(free_port)
"$trivial" "$base_port" "$work/body.txt" 1 &
pids+=($!)
trivial_pid=$!
wait_listening "$base_port"

cat > "$work/post.lua" << 'LUA'
wrk.method = "POST"
wrk.body = '{"title":"Build done","message":"All 412 tests passed","sender":"ci"}'
wrk.headers["Content-Type"] = "application/json"
LUA

measure() {
  wrk -t 2 -c 4 -d 10s -s "$work/post.lua" "http://127.0.0.1:$1/notify" |
    awk '/Requests\/sec/ {print $2}'
}
base=0 qx=0
for round in 1 2; do
  r=$(measure "$base_port")
  base=$(awk -v a="$base" -v b="$r" 'BEGIN { print (a > b ? a : b) }')
  r=$(measure "$endpoint")
  qx=$(awk -v a="$qx" -v b="$r" 'BEGIN { print (a > b ? a : b) }')
done
kill -0 "$notify_pid" "$trivial_pid"
accepted=$(grep -c "Successfully queued HTTP notification" "$work/notify.log" || true)
refused=$(grep -c "queue full" "$work/notify.log" || true)
echo "trivial one-thread Beast handler: $base requests/s"
echo "notify endpoint:                  $qx requests/s ($accepted accepted, $refused refused with 429)"
awk -v q="$qx" -v b="$base" 'BEGIN { printf "ratio: %.2f of the baseline (target >= 0.5)\n", q / b }'
echo "load: $(uptime)"
