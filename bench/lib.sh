# Shell helpers shared by the benchmark scripts (bench/*/run.sh); sourced.

# Exits with a message unless every command named is installed.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
  done
}

# Makes $work, a temporary folder. At exit the process whose pid the
# variable named $1 then holds (if any) is stopped and $work removed, with
# any further folders given; an interrupt exits through the same clean-up.
make_work_dir() {
  work="$(mktemp -d)"
  work_owner_var="$1"; shift
  work_extra_dirs=("$@")
  trap 'remove_work_dir' EXIT
  trap 'exit 130' INT TERM
}

remove_work_dir() {
  local pid="${!work_owner_var-}"
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work" "${work_extra_dirs[@]}"
}

# Configures a Release build in $1 and builds the targets that follow.
build_targets() {
  local build="$1"; shift
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNIC_BUILD_TESTS=OFF -DZARNIC_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# 32 random bytes in unpadded base64url: a token signing key.
random_key() { openssl rand 32 | basenc --base64url | tr -d '=\n'; }

# Waits up to 10 s until process $1 has written line text $3 (if not empty)
# to log $2 and accepts connections on every port that follows. On failure
# prints the log's tail and exits.
wait_started() {
  local pid="$1" log="$2" marker="$3"; shift 3
  local port ready
  for _ in $(seq 200); do
    ready=1
    [[ -z "$marker" ]] || grep -qs "$marker" "$log" || ready=0
    for port in "$@"; do ((ready)) && { port_open "$port" || ready=0; }; done
    ((ready)) && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "run.sh: $(basename "$log" | sed 's/\..*//') did not start; its output:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

# Starts zarnic $1 in the background on database $2, HTTP port $3 and MQTT
# port $4, logging to $5, with open registration and fresh random secrets;
# further NAME=VALUE arguments override its environment. Sets zarnic_pid.
# The load tools send everything from one address, so the per-address rate
# and connection limits, which would measure themselves, are off.
launch_zarnic() {
  local bin="$1" db="$2" http_port="$3" mqtt_port="$4" log="$5"; shift 5
  env -u ZARNIC_CONFIG NO_COLOR=1 ZARNIC_LOG=info \
    ZARNIC__DATABASE__PATH="$db" \
    ZARNIC__HTTP__BIND="127.0.0.1:$http_port" \
    ZARNIC__MQTT__BIND="127.0.0.1:$mqtt_port" \
    ZARNIC__REGISTRATION__MODE=open \
    ZARNIC__SUSPENSION__TYPE=push \
    ZARNIC__ADMIN__API_KEY="$(openssl rand -hex 32)" \
    ZARNIC__NOTIFICATIONS__NOTIFY_SECRET="$(openssl rand -hex 32)" \
    ZARNIC__JWT__SIGNING_KEY="$(random_key)" \
    ZARNIC__HTTP__RATE_LIMIT_ENABLED=false \
    ZARNIC__HTTP__MAX_CONNECTIONS_PER_ADDRESS=0 \
    ZARNIC__MQTT__MAX_CONNECTIONS_PER_ADDRESS=0 \
    ZARNIC__MQTT__MAX_HANDSHAKING_PER_ADDRESS=0 \
    "$@" \
    "$bin" "$(dirname "$log")/no-config-file" >>"$log" 2>&1 &
  zarnic_pid=$!
}

# Stops process $1: TERM, up to 5 s, then KILL.
stop_process() {
  [[ -n "$1" ]] || return 0
  kill "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The value of NAME=value in the space-separated result line $2.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
