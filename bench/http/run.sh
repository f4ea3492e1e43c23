#!/usr/bin/env bash
# Side-by-side HTTP load: the zarnic HTTP frame (http_frame_server) against
# Debian's nginx, both answering 404 with an empty body on loopback, measured
# by wrk in the same run. Beside them, the real zarnic binary answering
# GET /auth/challenge for a registered user: one database read and a fresh
# random nonce per request. Prints requests/s, p99 latency, resident memory
# after the run, and the ratios of the medians.
#
# Environment (all optional):
#   FRAME_SERVER  path of a built http_frame_server; otherwise the script
#                 configures and builds one in BUILD_DIR (Release)
#   ZARNIC_BIN    path of a built zarnic binary; otherwise built likewise
#   CHALLENGE     0 leaves out the zarnic challenge row; default 1
#   BUILD_DIR     default: build/bench under the repository
#   DURATION      wrk duration, default 10s
#   CONNECTIONS   wrk connections, default 64
#   THREADS       wrk threads, default 2
#   TARGET        request path of the 404 rows, default /nowhere
#   ROUNDS        measurements per server, alternating the servers so that
#                 all see the same machine load; default 3, the median is
#                 reported
#   ONE_CORE      1: every server on core 0 with one I/O thread (nginx: one
#                 worker), wrk on core 1 with one thread, 5 s per run unless
#                 DURATION says otherwise; the figure the frame is held to
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib.sh"
one_core="${ONE_CORE:-0}"
connections="${CONNECTIONS:-64}"
if [[ "$one_core" == 1 ]]; then
  duration="${DURATION:-5s}"
  threads="${THREADS:-1}"
  # Servers on core 0, the load on core 1, so that they never share a core.
  server_pin=(taskset -c 0)
  load_pin=(taskset -c 1)
  frame_threads=1
  nginx_workers=1
else
  duration="${DURATION:-10s}"
  threads="${THREADS:-2}"
  server_pin=()
  load_pin=()
  frame_threads=""
  nginx_workers=auto
fi
target="${TARGET:-/nowhere}"
rounds="${ROUNDS:-3}"
challenge="${CHALLENGE:-1}"

tools=(wrk nginx python3)
[[ "$one_core" != 1 ]] || tools+=(taskset)
[[ "$challenge" == 0 ]] || tools+=(curl openssl basenc)
require_tools "${tools[@]}"

frame_server="${FRAME_SERVER:-}"
zarnic_bin="${ZARNIC_BIN:-}"
targets=()
[[ -n "$frame_server" ]] || targets+=(http_frame_server)
[[ "$challenge" == 0 || -n "$zarnic_bin" ]] || targets+=(zarnic)
if ((${#targets[@]})); then
  build="${BUILD_DIR:-$root/build/bench}"
  build_targets "$build" "${targets[@]}"
  frame_server="${frame_server:-$build/bench/http/http_frame_server}"
  zarnic_bin="${zarnic_bin:-$build/src/zarnic}"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Resident memory in KiB of a process and its children.
rss_kib() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(ps -o rss= -p "$pid" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# CPU time in clock ticks that process $1 and its children have used.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
clock_ticks="$(getconf CLK_TCK)"

# Prints "<requests/s> <p99 in ms> <server CPU us per request>" from wrk's
# --latency output for port $1 served by process $2, path $3 (default
# TARGET). With $4 = 200, every answer must be a 2xx. The CPU per request
# moves less than requests/s with what else the machine runs.
measure() {
  local out cpu_before cpu_after
  cpu_before="$(cpu_ticks "$2")"
  out="$("${load_pin[@]}" wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$1${3:-$target}")"
  cpu_after="$(cpu_ticks "$2")"
  echo "$out" >"$work/wrk-$1.txt"
  if [[ "${4:-}" == 200 ]] && grep -q 'Non-2xx' <<<"$out"; then
    echo "run.sh: answers other than 2xx from port $1:" >&2
    echo "$out" >&2
    exit 1
  fi
  local rps p99 cpu
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {
    v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000;
    printf "%.3f", v }' <<<"$out")"
  cpu="$(awk -v ticks=$((cpu_after - cpu_before)) -v hz="$clock_ticks" '/ requests in / {
    printf "%.2f", ticks * 1e6 / hz / $1 }' <<<"$out")"
  echo "$rps $p99 $cpu"
}

# The frame, one worker thread per core as the service runs it, or one
# thread on core 0.
"${server_pin[@]}" "$frame_server" 0 $frame_threads >"$work/frame.out" 2>&1 &
frame_pid=$!
pids+=("$frame_pid")
for _ in $(seq 100); do grep -q '^listening on' "$work/frame.out" && break; sleep 0.05; done
frame_port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/frame.out")"
[[ -n "$frame_port" ]] || { echo "run.sh: the frame server did not start" >&2; cat "$work/frame.out" >&2; exit 1; }

# nginx, one worker per core (or one on core 0), answering every path 404
# with an empty body.
nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<CONF
worker_processes $nginx_workers;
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
"${server_pin[@]}" nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_started "$nginx_pid" "$work/nginx-error.log" "" "$nginx_port"

# The real service on a temporary database, with one registered user whose
# challenge is requested over and over.
if [[ "$challenge" != 0 ]]; then
  zarnic_port="$(free_port)"
  : >"$work/zarnic.out"
  # One core: one HTTP thread and one MQTT loop, as zarnic started on that
  # core alone would run; its threads, and those it starts later, onto it.
  zarnic_threads=()
  [[ "$one_core" != 1 ]] || zarnic_threads=(ZARNIC__HTTP__THREADS=1 ZARNIC__MQTT__THREADS=1)
  launch_zarnic "$zarnic_bin" "$work/zarnic.db" "$zarnic_port" "$(free_port)" "$work/zarnic.out" "${zarnic_threads[@]}"
  pids+=("$zarnic_pid")
  wait_started "$zarnic_pid" "$work/zarnic.out" 'HTTP API listening on'
  [[ "$one_core" != 1 ]] || taskset -a -p -c 0 "$zarnic_pid" >/dev/null

  # The raw public key is the last 32 bytes of its DER form.
  pubkey="$(openssl genpkey -algorithm ed25519 | openssl pkey -pubout -outform DER | tail -c 32 | basenc --base64url | tr -d '=\n')"
  registered="$(curl -sS --fail-with-body -H 'content-type: application/json' -d "{\"pubkey\":\"$pubkey\"}" \
    "http://127.0.0.1:$zarnic_port/register")"
  user_id="$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["user_id"])' "$registered")"
  challenge_path="/auth/challenge?user_id=$user_id"
fi

median() { tr ' ' '\n' <<<"$*" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

[[ "$one_core" != 1 ]] || echo "one core: servers on core 0 (one I/O thread, nginx one worker), wrk on core 1"
echo "wrk -t$threads -c$connections -d$duration --latency http://127.0.0.1:<port>$target, $rounds rounds"
[[ "$challenge" == 0 ]] || echo "zarnic challenge row: the same wrk on http://127.0.0.1:<port>/auth/challenge?user_id=<registered user>"
frame_rps_all=() frame_p99_all=() nginx_rps_all=() nginx_p99_all=() challenge_rps_all=() challenge_p99_all=()
rps_ratios=() cpu_ratios=()
for round in $(seq "$rounds"); do
  read -r frame_rps frame_p99 frame_cpu <<<"$(measure "$frame_port" "$frame_pid")"
  frame_rps_all+=("$frame_rps") frame_p99_all+=("$frame_p99")
  printf 'round %d: frame %s req/s p99 %s ms %s us CPU/req' "$round" "$frame_rps" "$frame_p99" "$frame_cpu"
  read -r nginx_rps nginx_p99 nginx_cpu <<<"$(measure "$nginx_port" "$nginx_pid")"
  nginx_rps_all+=("$nginx_rps") nginx_p99_all+=("$nginx_p99")
  printf ' | nginx %s req/s p99 %s ms %s us CPU/req' "$nginx_rps" "$nginx_p99" "$nginx_cpu"
  rps_ratios+=("$(awk -v f="$frame_rps" -v n="$nginx_rps" 'BEGIN { printf "%.3f", f / n }')")
  cpu_ratios+=("$(awk -v f="$frame_cpu" -v n="$nginx_cpu" 'BEGIN { printf "%.3f", (f > 0 ? n / f : 0) }')")
  if [[ "$challenge" != 0 ]]; then
    read -r rps p99 cpu <<<"$(measure "$zarnic_port" "$zarnic_pid" "$challenge_path" 200)"
    [[ -n "$rps" ]] || exit 1
    challenge_rps_all+=("$rps") challenge_p99_all+=("$p99")
    printf ' | challenge %s req/s p99 %s ms %s us CPU/req' "$rps" "$p99" "$cpu"
  fi
  printf '\n'
done
frame_rss="$(rss_kib "$frame_pid")"
nginx_rss="$(rss_kib "$nginx_pid")"
frame_rps="$(median "${frame_rps_all[@]}")" frame_p99="$(median "${frame_p99_all[@]}")"
nginx_rps="$(median "${nginx_rps_all[@]}")" nginx_p99="$(median "${nginx_p99_all[@]}")"

echo
printf '%-18s %14s %12s %12s\n' "median" requests/s "p99 ms" "RSS KiB"
printf '%-18s %14s %12s %12s\n' "zarnic frame" "$frame_rps" "$frame_p99" "$frame_rss"
printf '%-18s %14s %12s %12s\n' nginx "$nginx_rps" "$nginx_p99" "$nginx_rss"
if [[ "$challenge" != 0 ]]; then
  challenge_rps="$(median "${challenge_rps_all[@]}")" challenge_p99="$(median "${challenge_p99_all[@]}")"
  printf '%-18s %14s %12s %12s\n' "zarnic challenge" "$challenge_rps" "$challenge_p99" "$(rss_kib "$zarnic_pid")"
fi
awk -v fr="$frame_rps" -v nr="$nginx_rps" -v fp="$frame_p99" -v np="$nginx_p99" 'BEGIN {
  printf "ratio frame/nginx: requests/s %.2f, p99 %.2f\n", fr / nr, (np > 0 ? fp / np : 0) }'
echo "median of the round ratios frame/nginx: requests/s $(median "${rps_ratios[@]}"), requests per CPU second $(median "${cpu_ratios[@]}")"
if [[ "$challenge" != 0 ]]; then
  awk -v cr="$challenge_rps" -v fr="$frame_rps" -v nr="$nginx_rps" -v cp="$challenge_p99" -v np="$nginx_p99" 'BEGIN {
    printf "ratio challenge/nginx: requests/s %.2f, p99 %.2f; challenge/frame requests/s %.2f\n",
      cr / nr, (np > 0 ? cp / np : 0), cr / fr }'
fi
