#!/usr/bin/env bash
# Soak: DURATION seconds (default 1800) of mixed load against a fresh zarnic
# (see README.md); prints resident memory samples, QoS 1 sent versus
# received and the server's WARN/ERROR lines grouped by message.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib.sh"
duration="${DURATION:-1800}"
sample_every="${SAMPLE_EVERY:-60}"
path_workers="${PATH_WORKERS:-2}"
rate="${RATE:-50}"

python="${PYTHON:-python3}"
require_tools "$python" openssl
"$python" -c 'import requests, nacl, paho.mqtt' 2>/dev/null ||
  { echo "run.sh: $python needs requests, nacl and paho-mqtt (Debian: python3-requests, python3-nacl," \
         "python3-paho-mqtt; PYTHON=/usr/bin/python3 picks Debian's Python)" >&2; exit 1; }

zarnic_bin="${ZARNIC_BIN:-}"
if [[ -z "$zarnic_bin" ]]; then
  build="${BUILD_DIR:-$root/build/bench}"
  build_targets "$build" zarnic
  zarnic_bin="$build/src/zarnic"
fi

ulimit -n "$(ulimit -Hn)"
server_pid=""
make_work_dir server_pid
http_port="$(free_port)"
mqtt_port="$(free_port)"
# WARN and above only, as a deployment would log; the report groups them.
launch_zarnic "$zarnic_bin" "$work/zarnic.db" "$http_port" "$mqtt_port" "$work/zarnic.out" \
  ZARNIC_LOG=warn ZARNIC__JWT__TTL_SECONDS=86400
server_pid="$zarnic_pid"
wait_started "$server_pid" "$work/zarnic.out" '' "$mqtt_port" "$http_port"

echo "command: DURATION=$duration SAMPLE_EVERY=$sample_every PATH_WORKERS=$path_workers RATE=$rate $0"
echo "machine: $(nproc) cores; zarnic: $zarnic_bin"
status=0
"$python" "$root/bench/soak/soak.py" --http "http://127.0.0.1:$http_port" --mqtt-port "$mqtt_port" \
  --server-pid "$server_pid" --log "$work/zarnic.out" --duration "$duration" --sample-every "$sample_every" \
  --path-workers "$path_workers" --rate "$rate" || status=$?
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "run.sh: zarnic is gone; its last lines:" >&2
  tail -n 20 "$work/zarnic.out" >&2
  exit 1
fi
exit "$status"
