#!/usr/bin/env bash
# zarnic under the load of its typical use, HTTP API and MQTT broker
# together: typical_bench (this folder) drives a freshly started zarnic on
# free loopback ports with its database in a temporary folder.
#
#   path    USERS users in flight (USERS/2 pairs), each pair running the
#           whole typical path over and over: register both, log in, relate,
#           log in again, MQTT connect with the tokens, subscribe to the
#           granted topics and the notification topic, one message on a
#           granted topic, key exchange through the API with its two MQTT
#           notices, disconnect                         paths/s
#   paced   PATH_RATE paths started per second in all, by 50 users in
#           flight: below saturation, so the CPU per path is not distorted by
#           the broker's load shedding (README.md)        paths/s
#   mixed   CLIENTS clients on kept-alive connections repeating challenge,
#           verify, relationships list (x2), exchange get (x2), exchange
#           initiate                                    requests/s
#
# Each row also gives the server's and the tool's CPU per operation and how
# much of the machine each had. With PROFILE=1 (the default when perf is
# there) one more path run is recorded with perf and the server's top cost
# centres are printed; that run's figures are not in the table.
#
# Environment (all optional):
#   ZARNIC_BIN, TYPICAL_BENCH  paths of built binaries; otherwise both are
#                   built in BUILD_DIR (Release)
#   BUILD_DIR       default: build/bench under the repository
#   USERS           users in flight for the path rows, default "50 200"
#   PATH_RATE       paths per second of the paced row, default 20; 0 skips it
#   CLIENTS         clients of the mixed row, default 64
#   DURATION        seconds of load per row, default 10
#   THREADS         typical_bench threads, default 1
#   PROFILE         1 to profile with perf, 0 not to; default 1 when perf works
#   PROFILE_USERS   users in flight of the profiled run, default 50
#   DB_DIR          folder for the database, default the temporary folder;
#                   a tmpfs folder takes the disk's commit latency out
#                   (README.md)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib.sh"
users_list="${USERS:-50 200}"
clients="${CLIENTS:-64}"
path_rate="${PATH_RATE:-20}"
duration="${DURATION:-10}"
threads="${THREADS:-1}"
profile_users="${PROFILE_USERS:-50}"
if [[ -z "${PROFILE:-}" ]]; then
  PROFILE=0
  command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1 && PROFILE=1
fi

require_tools python3 openssl timeout

zarnic_bin="${ZARNIC_BIN:-}"
typical_bench="${TYPICAL_BENCH:-}"
if [[ -z "$zarnic_bin" || -z "$typical_bench" ]]; then
  build="${BUILD_DIR:-$root/build/bench}"
  build_targets "$build" zarnic typical_bench
  zarnic_bin="${zarnic_bin:-$build/src/zarnic}"
  typical_bench="${typical_bench:-$build/bench/typical/typical_bench}"
fi

ulimit -n "$(ulimit -Hn)"
server_pid=""
db_dir=""
[[ -z "${DB_DIR:-}" ]] || db_dir="$(mktemp -d -p "$DB_DIR")"
make_work_dir server_pid ${db_dir:+"$db_dir"}
[[ -n "$db_dir" ]] || db_dir="$work"


# Starts a fresh zarnic with a new database; sets server_pid, http_port and
# mqtt_port.
start_server() {
  http_port="$(free_port)"
  mqtt_port="$(free_port)"
  rm -f "$db_dir"/zarnic.db*
  : >"$work/zarnic.out"
  launch_zarnic "$zarnic_bin" "$db_dir/zarnic.db" "$http_port" "$mqtt_port" "$work/zarnic.out" \
    ZARNIC__JWT__TTL_SECONDS=86400 "${server_env[@]}"
  server_pid="$zarnic_pid"
  wait_started "$server_pid" "$work/zarnic.out" 'HTTP API listening on' "$mqtt_port" "$http_port"
}

stop_server() {
  stop_process "$server_pid"
  server_pid=""
}

failures=0
rows=()
# Settings of the server beyond its defaults, for one row.
server_env=()
# Runs typical_bench against a fresh server; its arguments follow the row
# label. Keeps the result line in $result.
measure() {
  local label="$1"; shift
  start_server
  local status=0
  timeout $((duration * 3 + 120)) "$typical_bench" "$@" --http-port "$http_port" --mqtt-port "$mqtt_port" \
    --duration "$duration" --threads "$threads" --server-pid "$server_pid" >"$work/bench.out" 2>"$work/bench.err" ||
    status=$?
  stop_server
  sed 's/^/  /' "$work/bench.out" | grep -v '^  result '
  result="$(grep '^result ' "$work/bench.out" || true)"
  if ((status != 0)) || [[ -z "$result" ]]; then
    echo "run.sh: typical_bench $label exited with status $status" >&2
    sed 's/^/    /' "$work/bench.err" >&2
    failures=$((failures + 1))
  fi
}

echo "command: $0${*:+ $*}"
for users in $users_list; do
  echo "  typical_bench path --users $users --duration $duration --threads $threads --http-port <port> --mqtt-port <port> --server-pid <pid>"
done
[[ "$path_rate" == 0 ]] ||
  echo "  typical_bench path --users 50 --rate $path_rate --duration $duration --threads $threads --http-port <port> --mqtt-port <port> --server-pid <pid>"
echo "  typical_bench mixed --clients $clients --duration $duration --threads $threads --http-port <port> --server-pid <pid>"
echo "machine: $(nproc) cores; zarnic: $zarnic_bin; database in $(df --output=fstype "$db_dir" | tail -n 1) folder"

for users in $users_list; do
  echo "path, $users users in flight"
  measure "path $users" path --users "$users"
  rows+=("path $users users|paths/s|$(field paths_per_s "$result")|$(field p50_ms "$result")|$(field p99_ms "$result")|$(field server_cpu_us_per_op "$result")|$(field tool_cpu_us_per_op "$result")|$(field server_cpu "$result")|$(field tool_cpu "$result")|$(field others_cpu "$result")|$(field busy_refusals "$result")")
done
if [[ "$path_rate" != 0 ]]; then
  echo "path paced at $path_rate/s, 50 users in flight"
  measure "path paced" path --users 50 --rate "$path_rate"
  rows+=("path $path_rate/s paced|paths/s|$(field paths_per_s "$result")|$(field p50_ms "$result")|$(field p99_ms "$result")|$(field server_cpu_us_per_op "$result")|$(field tool_cpu_us_per_op "$result")|$(field server_cpu "$result")|$(field tool_cpu "$result")|$(field others_cpu "$result")|$(field busy_refusals "$result")")
  # The same with TCP no-delay on the MQTT listener: the stage times show
  # what Nagle's algorithm still costs a device that reads a message right
  # after its SUBACK (README.md, "TCP no-delay").
  echo "path paced at $path_rate/s, 50 users in flight, mqtt.tcp_nodelay = true"
  server_env=(ZARNIC__MQTT__TCP_NODELAY=true)
  measure "path paced no-delay" path --users 50 --rate "$path_rate"
  server_env=()
  rows+=("paced, no-delay on|paths/s|$(field paths_per_s "$result")|$(field p50_ms "$result")|$(field p99_ms "$result")|$(field server_cpu_us_per_op "$result")|$(field tool_cpu_us_per_op "$result")|$(field server_cpu "$result")|$(field tool_cpu "$result")|$(field others_cpu "$result")|$(field busy_refusals "$result")")
fi
echo "mixed, $clients clients"
measure "mixed" mixed --clients "$clients"
rows+=("mixed $clients clients|requests/s|$(field requests_per_s "$result")|-|-|$(field server_cpu_us_per_op "$result")|$(field tool_cpu_us_per_op "$result")|$(field server_cpu "$result")|$(field tool_cpu "$result")|$(field others_cpu "$result")|-")

# The $2 largest rows of a self-time perf report grouped by $1, blanks
# squeezed and long (template) names cut.
top_entries() {
  local keys="$1" count="$2"; shift 2
  perf report -i "$work/perf.data" --stdio --no-children -g none --sort "$keys" -F "overhead,$keys" "$@" 2>/dev/null |
    grep -E '^ +[0-9]' | sed -E 's/ +/ /g; s/^ //; s/ $//' | sort -t% -k1,1 -rn | head -n "$count" |
    cut -c1-110 | sed 's/^/  /' || true
}

profile=""
if [[ "$PROFILE" == 1 ]]; then
  echo "profiled path run, $profile_users users in flight (figures not in the table)"
  start_server
  perf record -F 499 -p "$server_pid" -o "$work/perf.data" -- sleep "$duration" >/dev/null 2>"$work/perf.err" &
  perf_pid=$!
  timeout $((duration * 3 + 120)) "$typical_bench" path --users "$profile_users" --http-port "$http_port" \
    --mqtt-port "$mqtt_port" --duration "$duration" --threads "$threads" >/dev/null 2>"$work/bench.err" ||
    { echo "run.sh: the profiled run failed (its profile is shown all the same; not counted as a failure)" >&2
      sed 's/^/    /' "$work/bench.err" | head -n 5 >&2; }
  wait "$perf_pid" || true
  stop_server
  if [[ -s "$work/perf.data" ]]; then
    profile="$(
      echo "server CPU by library (perf, self time):"
      top_entries dso 8
      echo "server CPU by function (perf, self time):"
      top_entries dso,sym 15
      echo "in zarnic's own code (perf, self time):"
      top_entries sym 10 --dsos "$(basename "$zarnic_bin")"
    )"
  else
    profile="perf recorded nothing: $(cat "$work/perf.err")"
  fi
fi

echo
printf '%-18s %-10s %9s %8s %8s %12s %10s %8s %6s %7s %5s\n' load unit rate "p50 ms" "p99 ms" "server us/op" \
  "tool us/op" "server%" "tool%" "others%" busy
for row in "${rows[@]}"; do
  IFS='|' read -r label unit rate p50 p99 server_us tool_us server_share tool_share others_share busy <<<"$row"
  printf '%-18s %-10s %9s %8s %8s %12s %10s %8s %6s %7s %5s\n' "$label" "$unit" "${rate:-FAIL}" "${p50:--}" "${p99:--}" \
    "${server_us:--}" "${tool_us:--}" "${server_share:--}" "${tool_share:--}" "${others_share:--}" "${busy:--}"
done
echo "us/op = CPU microseconds per path or request; server% / tool% / others% = CPU in per cent of one core"
echo "during the run (all cores: $(( $(nproc) * 100 ))%); busy = MQTT connects refused while the host's CPU was"
echo "saturated (retried after 100 ms); a path is two users through the whole flow"
[[ -z "$profile" ]] || { echo; echo "$profile"; }

if ((failures)); then
  echo "run.sh: $failures run(s) failed (details above)" >&2
  exit 1
fi
