#!/usr/bin/env bash
# Logins per second of the real zarnic binary against the machine's raw
# Ed25519 verification rate: starts zarnic on free loopback ports with a
# temporary database, measures `openssl speed ed25519` on every core, then
# drives challenge-and-verify logins with login_bench and prints one table.
#
# Environment (all optional):
#   ZARNIC_BIN    path of a built zarnic binary     } otherwise both are
#   LOGIN_BENCH   path of a built login_bench       } built in BUILD_DIR
#   BUILD_DIR     default: build/bench under the repository (Release)
#   DURATION      seconds of login load, default 10
#   DEVICES       devices registered before the load, default 256
#   CLIENTS       concurrent clients (one connection each), default 64
#   THREADS       login_bench threads, default 1
#   SPEED_SECONDS seconds per openssl speed measurement, default 3
#   SPEED_PROCS   openssl speed processes, default: number of cores
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib.sh"
duration="${DURATION:-10}"
devices="${DEVICES:-256}"
clients="${CLIENTS:-64}"
threads="${THREADS:-1}"
speed_seconds="${SPEED_SECONDS:-3}"
speed_procs="${SPEED_PROCS:-$(nproc)}"
target_ratio=0.25

require_tools openssl python3

zarnic_bin="${ZARNIC_BIN:-}"
login_bench="${LOGIN_BENCH:-}"
if [[ -z "$zarnic_bin" || -z "$login_bench" ]]; then
  build="${BUILD_DIR:-$root/build/bench}"
  build_targets "$build" zarnic login_bench
  zarnic_bin="${zarnic_bin:-$build/src/zarnic}"
  login_bench="${login_bench:-$build/bench/login/login_bench}"
fi

server_pid=""
make_work_dir server_pid

http_port="$(free_port)"
mqtt_port="$(free_port)"

launch_zarnic "$zarnic_bin" "$work/zarnic.db" "$http_port" "$mqtt_port" "$work/zarnic.out"
server_pid="$zarnic_pid"
wait_started "$server_pid" "$work/zarnic.out" 'HTTP API listening on'

# The figure of the combined run is the last row of the table, whose last
# column is verify/s: " 253 bits EdDSA (Ed25519)   0.0001s   0.0001s  16787.2   8333.3"
echo "openssl speed -seconds $speed_seconds -multi $speed_procs ed25519"
raw_verify="$(openssl speed -seconds "$speed_seconds" -multi "$speed_procs" ed25519 2>/dev/null |
  awk '/EdDSA \(Ed25519\)/ { v = $NF } END { print v }')"
[[ -n "$raw_verify" ]] || { echo "run.sh: could not read verify/s from openssl speed" >&2; exit 1; }

echo "login_bench --port <port> --server-pid <pid> --devices $devices --clients $clients --duration $duration --threads $threads"
status=0
"$login_bench" --port "$http_port" --server-pid "$server_pid" --devices "$devices" --clients "$clients" \
  --duration "$duration" --threads "$threads" | tee "$work/login.out" || status=$?
summary="$(grep '^summary ' "$work/login.out" || true)"
[[ -n "$summary" ]] || { echo "run.sh: login_bench gave no summary (status $status)" >&2; exit 1; }
rss_kib="$(ps -o rss= -p "$server_pid" | tr -d ' ')"

# openssl speed divides by the CPU time each process got, whereas logins/s
# is counted on the wall clock of a machine that may be shared; the last rows
# say how much of the machine zarnic and login_bench actually had, and what
# their CPU cost per login would give if they had all of it.
echo
awk -v raw="$raw_verify" -v rate="$(field logins_per_s "$summary")" -v p50="$(field p50_ms "$summary")" -v p99="$(field p99_ms "$summary")" \
  -v failures="$(field failures "$summary")" -v rss="$rss_kib" -v procs="$speed_procs" -v target="$target_ratio" \
  -v logins="$(field logins "$summary")" -v seconds="$(field seconds "$summary")" -v server_cpu="$(field server_cpu_s "$summary")" \
  -v client_cpu="$(field client_cpu_s "$summary")" -v machine_cpu="$(field machine_cpu_s "$summary")" -v cores="$(nproc)" 'BEGIN {
  ratio = rate / raw
  printf "%-40s %12.1f\n", "raw Ed25519 verify/s (" procs " procs)", raw
  printf "%-40s %12.1f\n", "logins/s", rate
  printf "%-40s %12.3f  (target >= %.2f: %s)\n", "logins/s / raw verify/s", ratio, target, (ratio >= target ? "met" : "NOT met")
  printf "%-40s %12.3f\n", "login latency p50 ms", p50
  printf "%-40s %12.3f\n", "login latency p99 ms", p99
  printf "%-40s %12d\n", "failed exchanges", failures
  printf "%-40s %12d\n", "zarnic RSS KiB after the run", rss
  if (logins > 0 && server_cpu + client_cpu > 0) {
    printf "%-40s %12.1f\n", "zarnic CPU us per login", server_cpu * 1e6 / logins
    printf "%-40s %12.1f\n", "login_bench CPU us per login", client_cpu * 1e6 / logins
    printf "%-40s %11.0f%%\n", "share of all cores zarnic+login_bench had", 100 * (server_cpu + client_cpu) / (seconds * cores)
    others = machine_cpu - server_cpu - client_cpu
    printf "%-40s %11.0f%%\n", "share other processes took", 100 * (others > 0 ? others : 0) / (seconds * cores)
    full = logins * cores / (server_cpu + client_cpu)
    printf "%-40s %12.1f  (ratio %.3f)\n", "logins/s at that cost on all cores", full, full / raw
  }
}'
exit "$status"
