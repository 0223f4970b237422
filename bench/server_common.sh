# Sourced by the bench scripts that run servers (bash): a scratch folder $work, removed at exit
# together with every process registered in $pids (stopped by pid), free ports of 127.0.0.1 and
# qx-server instances under their own XDG roots and HOME.
#   needs: $server, the qx-server program to start ($trivial for start_trivial)

# need PROGRAM...: ends the script unless each program (a path, or a command on PATH) is there.
need() {
  local bin
  for bin in "$@"; do
    if [[ $bin == */* ]]; then
      [[ -x $bin ]] || { echo "missing $bin: build it first (a Release build)" >&2; exit 1; }
    else
      command -v "$bin" > /dev/null || { echo "$bin is not installed" >&2; exit 1; }
    fi
  done
}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_up PORT: until GET /api/0/info answers there (about 10 s at most, then the script ends).
wait_up() {
  for _ in $(seq 200); do
    curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$1/api/0/info" && return 0
    sleep 0.05
  done
  echo "server on port $1 did not start" >&2
  exit 1
}

# start_server NAME [ARGS...]: qx-server --testing on a free port with ARGS, its roots and log
# under $work/NAME, logging warnings and worse unless LOG_LEVEL says otherwise; sets $port and
# $pid once it answers.
start_server() {
  local root="$work/$1"
  shift
  mkdir -p "$root"/{data,config,cache,home}
  port=$(free_port)
  XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    HOME="$root/home" LOG_LEVEL="${LOG_LEVEL:-warn}" \
    "$server" --testing --port "$port" "$@" > "$root/server.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_up "$port"
}

# start_trivial BODY-FILE THREADS: the trivial Beast server ($trivial, bench/trivial_http_server.cc)
# answering BODY-FILE on THREADS I/O threads on a free port; sets $port and $pid once it answers.
start_trivial() {
  port=$(free_port)
  "$trivial" "$port" "$1" "$2" &
  pid=$!
  pids+=("$pid")
  wait_up "$port"
}

# The measures of a running process (by pid) that the benches report:
#   cpu_ticks PID   user + system CPU time in clock ticks, threads already ended included
#   cpu_ns PID      CPU time of its present threads in nanoseconds (fine enough for an idle
#                   server; a thread that ends in between takes its time with it)
#   cpu_runs PID    how many times its present threads were put on a CPU (wake-ups)
#   reset_peak PID  starts its peak resident memory afresh (Linux clear_refs)
#   peak_kib PID    its peak resident memory since start or reset_peak, in KiB
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2> /dev/null | awk '{s += $1} END {printf "%.0f\n", s}'; }
cpu_runs() { cat /proc/"$1"/task/*/schedstat 2> /dev/null | awk '{s += $3} END {printf "%.0f\n", s}'; }
reset_peak() {
  echo 5 2> /dev/null > "/proc/$1/clear_refs" || echo "(peak memory of $1 counted from its start)" >&2
}
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# show_load TEXT: a heading with the machine's load, to read the figures below it against.
show_load() { echo "--- $1 | $(uptime)"; }

# wrk_run PORT PID CONNS THREADS PATH [WRK-ARGS...]: one wrk run of ${BENCH_SECONDS:-5} s with
# CONNS connections on THREADS wrk threads against http://127.0.0.1:PORT/PATH, served by process
# PID. Prints "rate p99_us cpu_us_per_request mean_us requests"; the script ends when an answer
# was not 2xx or 3xx, or a socket failed (a figure of failures measures nothing).
wrk_run() {
  local port=$1 server_pid=$2 conns=$3 threads=$4 path=$5 out before after
  shift 5
  before=$(cpu_ticks "$server_pid")
  out=$(wrk -t "$threads" -c "$conns" -d "${BENCH_SECONDS:-5}s" --latency "$@" \
    "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$server_pid")
  if grep -Eq 'Non-2xx|Socket errors' <<< "$out"; then
    echo "wrk against $path: $(grep -E 'Non-2xx|Socket errors' <<< "$out")" >&2
    exit 1
  fi
  awk -v ticks="$((after - before))" -v hz="$(getconf CLK_TCK)" '
    function us(v) {
      if (v ~ /us$/) { sub(/us/, "", v); return v }
      if (v ~ /ms$/) { sub(/ms/, "", v); return v * 1000 }
      if (v ~ /m$/) { sub(/m/, "", v); return v * 60e6 }
      sub(/s/, "", v); return v * 1e6
    }
    $1 == "Latency" && !mean { mean = us($2) }
    $1 == "99%" { p99 = us($2) }
    /requests in/ { n = $1 }
    /Requests\/sec/ { rate = $2 }
    END { printf "%s %.1f %.1f %.1f %d\n", rate, p99, ticks / hz * 1e6 / n, mean, n }' <<< "$out"
}

# stop_server PID: stops one process started here, by its pid, and waits for it.
stop_server() {
  kill -TERM "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
  local kept=() p
  for p in "${pids[@]}"; do [[ $p == "$1" ]] || kept+=("$p"); done
  pids=("${kept[@]}")
}
