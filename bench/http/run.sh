#!/usr/bin/env bash
# Side-by-side HTTP load: the zarnic HTTP frame (http_frame_server) against
# Debian's nginx, both answering 404 with an empty body on loopback, measured
# by wrk in the same run. Prints requests/s, p99 latency, resident memory
# after the run, and the frame/nginx ratios of the medians.
#
# Environment (all optional):
#   FRAME_SERVER  path of a built http_frame_server; otherwise the script
#                 configures and builds one in BUILD_DIR (Release)
#   BUILD_DIR     default: build/bench under the repository
#   DURATION      wrk duration, default 10s
#   CONNECTIONS   wrk connections, default 64
#   THREADS       wrk threads, default 2
#   TARGET        request path, default /nowhere
#   ROUNDS        measurements per server, alternating frame and nginx so
#                 that both see the same machine load; default 3, the
#                 median is reported
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"
target="${TARGET:-/nowhere}"
rounds="${ROUNDS:-3}"

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done

frame_server="${FRAME_SERVER:-}"
if [[ -z "$frame_server" ]]; then
  build="${BUILD_DIR:-$root/build/bench}"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNIC_BUILD_TESTS=OFF -DZARNIC_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target http_frame_server >/dev/null
  frame_server="$build/bench/http/http_frame_server"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 100); do
    if python3 -c "import socket, sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "run.sh: nothing listens on port $1" >&2
  exit 1
}

# Resident memory in KiB of a process and its children.
rss_kib() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(ps -o rss= -p "$pid" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# Prints "<requests/s> <p99 in ms>" from wrk's --latency output.
measure() {
  local out
  out="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$1$target")"
  echo "$out" >"$work/wrk-$1.txt"
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {
    v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000;
    printf "%.3f", v }' <<<"$out")"
  echo "$rps $p99"
}

# The frame, one worker thread per core, as the service runs it.
"$frame_server" 0 >"$work/frame.out" 2>&1 &
frame_pid=$!
pids+=("$frame_pid")
for _ in $(seq 100); do grep -q '^listening on' "$work/frame.out" && break; sleep 0.05; done
frame_port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/frame.out")"
[[ -n "$frame_port" ]] || { echo "run.sh: the frame server did not start" >&2; cat "$work/frame.out" >&2; exit 1; }

# nginx, one worker per core, answering every path 404 with an empty body.
nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type "text/plain; charset=utf-8"; return 404 ""; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_for_port "$nginx_port"

median() { tr ' ' '\n' <<<"$*" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "wrk -t$threads -c$connections -d$duration --latency http://127.0.0.1:<port>$target, $rounds rounds"
frame_rps_all=() frame_p99_all=() nginx_rps_all=() nginx_p99_all=()
for round in $(seq "$rounds"); do
  read -r rps p99 <<<"$(measure "$frame_port")"
  frame_rps_all+=("$rps") frame_p99_all+=("$p99")
  printf 'round %d: frame %s req/s p99 %s ms' "$round" "$rps" "$p99"
  read -r rps p99 <<<"$(measure "$nginx_port")"
  nginx_rps_all+=("$rps") nginx_p99_all+=("$p99")
  printf ' | nginx %s req/s p99 %s ms\n' "$rps" "$p99"
done
frame_rss="$(rss_kib "$frame_pid")"
nginx_rss="$(rss_kib "$nginx_pid")"
frame_rps="$(median "${frame_rps_all[@]}")" frame_p99="$(median "${frame_p99_all[@]}")"
nginx_rps="$(median "${nginx_rps_all[@]}")" nginx_p99="$(median "${nginx_p99_all[@]}")"

echo
printf '%-14s %14s %12s %12s\n' "median" requests/s "p99 ms" "RSS KiB"
printf '%-14s %14s %12s %12s\n' "zarnic frame" "$frame_rps" "$frame_p99" "$frame_rss"
printf '%-14s %14s %12s %12s\n' nginx "$nginx_rps" "$nginx_p99" "$nginx_rss"
awk -v fr="$frame_rps" -v nr="$nginx_rps" -v fp="$frame_p99" -v np="$nginx_p99" 'BEGIN {
  printf "ratio frame/nginx: requests/s %.2f, p99 %.2f\n", fr / nr, (np > 0 ? fp / np : 0) }'
