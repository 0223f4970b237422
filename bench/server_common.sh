# Sourced by the bench scripts that run servers (bash): a scratch folder $work, removed at exit
# together with every process registered in $pids (stopped by pid), free ports of 127.0.0.1 and
# qx-server instances under their own XDG roots and HOME.
#   needs: $server, the qx-server program to start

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
