#!/usr/bin/env bash
# What zarnic's MQTT hook costs: the same MQTT load against zarnic (every
# connect verifies an HS256 token and reads the user from SQLite; every
# publication is checked against the token's topic list) and against the
# engine's test broker (mqtt_test_broker: the same engine with allow-all
# hooks), in one run on the same machine, each broker freshly started for
# each measurement and the two taking turns. One table at the end gives
# both columns, the broker CPU per operation and the hook's cost.
#
# Scenarios (mqtt_load, real libmosquitto clients on 127.0.0.1):
#   connect   CONNECT_CLIENTS clients each repeating CONNECT (token as
#             password), CONNACK, DISCONNECT, paced at CONNECT_RATE in all
#                                                        connects/s
#   pairs     PAIRS publishers, each to its own subscriber on a topic its
#             token grants, closed loop, at each QoS in QOS
#                                                        messages/s received
#   paced     the same pairs publishing PUBLISH_RATE messages/s in all (the
#             load tool's latency scenario), at each QoS in QOS: both brokers
#             move the same messages, so their CPU per message compares
#             directly                                   messages/s received
#
# The devices are registered and logged in through zarnic's HTTP API before
# the load (provision.py); the test broker gets the same client ids and
# passwords and ignores them.
#
# Environment (all optional):
#   ZARNIC_BIN, TEST_BROKER, MQTT_LOAD  paths of built binaries; otherwise
#                   all three are built in BUILD_DIR (Release)
#   BUILD_DIR       default: build/bench under the repository
#   CONNECT_CLIENTS default 64
#   CONNECT_RATE    connects per second in all, default 1000; 0 for a closed
#                   loop (README.md: both brokers refuse connects while the
#                   host's CPU stays above 90%, so a closed loop measures
#                   their load shedding as much as their connects)
#   PAIRS           default 32
#   PUBLISH_RATE    messages per second in all of the paced rows, default 10000
#   QOS             default "0 1"
#   PAYLOAD         bytes per message, default 64
#   WARMUP          seconds before each measured window, default 1
#   DURATION        seconds of each measured window, default 3
#   THREADS         polling threads of the load tool, default 2
#   ROUNDS          measurements per cell, default 1; the table shows medians
#   SCENARIOS       default "connect pairs paced"
#   PYTHON          interpreter for provision.py; default: the first python3
#                   on the PATH with requests and PyNaCl
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
source "$root/bench/lib.sh"
connect_clients="${CONNECT_CLIENTS:-64}"
connect_rate="${CONNECT_RATE:-1000}"
pairs="${PAIRS:-32}"
qos_levels="${QOS:-0 1}"
payload="${PAYLOAD:-64}"
warmup="${WARMUP:-1}"
duration="${DURATION:-3}"
threads="${THREADS:-2}"
rounds="${ROUNDS:-1}"
scenarios="${SCENARIOS:-connect pairs paced}"
publish_rate="${PUBLISH_RATE:-10000}"
goal_publish_cost=30
prefix="bench/"

require_tools python3 timeout openssl
# The provisioning step needs requests and PyNaCl: take the first python3 on
# the PATH that has them (a virtual environment may shadow Debian's).
python="${PYTHON:-}"
if [[ -z "$python" ]]; then
  for candidate in $(type -ap python3); do
    "$candidate" -c 'import nacl, requests' 2>/dev/null && { python="$candidate"; break; }
  done
fi
[[ -n "$python" ]] || { echo "run.sh: needs a python3 with python3-nacl and python3-requests (or set PYTHON)" >&2; exit 1; }

zarnic_bin="${ZARNIC_BIN:-}"
test_broker="${TEST_BROKER:-}"
mqtt_load="${MQTT_LOAD:-}"
if [[ -z "$zarnic_bin" || -z "$test_broker" || -z "$mqtt_load" ]]; then
  build="${BUILD_DIR:-$root/build/bench}"
  build_targets "$build" zarnic mqtt_test_broker mqtt_load
  zarnic_bin="${zarnic_bin:-$build/src/zarnic}"
  mqtt_load="${mqtt_load:-$build/bench/mqtt/mqtt_load}"
  test_broker="${test_broker:-$(find "$build" -type f -name mqtt_test_broker -perm -u+x | head -n 1)}"
fi
for binary in "$zarnic_bin" "$test_broker" "$mqtt_load"; do
  [[ -x "$binary" ]] || { echo "run.sh: $binary is not an executable" >&2; exit 1; }
done

# Every client is one identity; a connect client reuses a pair's identity.
needed_pairs=$(( (connect_clients + 1) / 2 ))
((needed_pairs > pairs)) || needed_pairs="$pairs"

ulimit -n "$(ulimit -Hn)"
broker_pid=""
make_work_dir broker_pid

# One configuration for every zarnic start: the database file and the keys
# stay, so tokens issued by the first start are good for the later ones.
signing_key="$(random_key)"
admin_key="$(openssl rand -hex 32)"
notify_secret="$(openssl rand -hex 32)"

# Starts zarnic or the test broker ($1) on free ports; sets broker_pid,
# broker_port and, for zarnic, http_port.
start_broker() {
  broker_port="$(free_port)"
  local log="$work/$1.log"
  : >"$log"
  if [[ "$1" == zarnic ]]; then
    http_port="$(free_port)"
    launch_zarnic "$zarnic_bin" "$work/zarnic.db" "$http_port" "$broker_port" "$log" \
      ZARNIC__ADMIN__API_KEY="$admin_key" \
      ZARNIC__NOTIFICATIONS__NOTIFY_SECRET="$notify_secret" \
      ZARNIC__JWT__SIGNING_KEY="$signing_key" \
      ZARNIC__JWT__TTL_SECONDS=86400
    broker_pid="$zarnic_pid"
    wait_started "$broker_pid" "$log" 'HTTP API listening on' "$broker_port"
  else
    "$test_broker" --bind "127.0.0.1:$broker_port" --cpu-monitor >>"$log" 2>&1 &
    broker_pid=$!
    wait_started "$broker_pid" "$log" "listening on 127.0.0.1:$broker_port" "$broker_port"
  fi
}

stop_broker() {
  stop_process "$broker_pid"
  broker_pid=""
}

credentials="$work/credentials.txt"
start_broker zarnic
"$python" "$here/provision.py" --http "http://127.0.0.1:$http_port" --pairs "$needed_pairs" --prefix "$prefix" \
  --out "$credentials"
stop_broker

common=(--warmup "$warmup" --duration "$duration" --threads "$threads" --credentials "$credentials")
echo "command: $0${*:+ $*}"
connect_args=(--clients "$connect_clients")
[[ "$connect_rate" == 0 ]] || connect_args+=(--rate "$connect_rate")
echo "  mqtt_load connect ${connect_args[*]} ${common[*]} --port <port> --broker-pid <pid>"
for qos in $qos_levels; do
  echo "  mqtt_load pairs --clients $pairs --qos $qos --payload $payload --topic-prefix $prefix ${common[*]} --port <port> --broker-pid <pid>"
done
for qos in $qos_levels; do
  echo "  mqtt_load latency --clients $pairs --rate $publish_rate --qos $qos --payload $payload --topic-prefix $prefix ${common[*]} --port <port> --broker-pid <pid>"
done
echo "machine: $(nproc) cores; $((2 * needed_pairs)) devices provisioned; rounds $rounds"

declare -A rate cpu_us
rows=()
failures=0

# Runs mqtt_load against broker $1 for row $2 (the rest are its arguments)
# and records the rate and the broker's CPU per operation.
measure() {
  local broker="$1" row="$2"; shift 2
  start_broker "$broker"
  local line status=0
  line="$(timeout 120 "$mqtt_load" "$@" --port "$broker_port" --broker-pid "$broker_pid" 2>"$work/tool.err")" || status=$?
  stop_broker
  if ((status != 0)); then
    echo "  $broker $row: mqtt_load exited with status $status" >&2
    sed 's/^/    /' "$work/tool.err" >&2
    failures=$((failures + 1))
    rate["$row|$broker"]+=" FAIL"
    return
  fi
  # At QoS 0 mqtt_load forgives lost messages; here a publication the hook
  # wrongly refused would show up only as loss, so more than 1% of it fails.
  local lost expected
  lost="$(field lost "$line")"
  expected="$(field expected "$line")"
  if [[ -n "$lost" ]] && ((lost * 100 > expected)); then
    echo "  $broker $row: $lost of $expected messages lost" >&2
    failures=$((failures + 1))
    rate["$row|$broker"]+=" FAIL"
    return
  fi
  local per_s cpu
  per_s="$(field connects_per_s "$line")"
  [[ -n "$per_s" ]] || per_s="$(field msgs_per_s "$line")"
  cpu="$(field broker_cpu "$line")"
  rate["$row|$broker"]+=" $per_s"
  cpu_us["$row|$broker"]+=" $(awk -v c="$cpu" -v r="$per_s" 'BEGIN { printf "%.2f", (r > 0 ? c / 100 / r * 1e6 : 0) }')"
  local extra=""
  if [[ -n "$(field refused_busy "$line")" ]]; then
    extra=", CONNACK p50 $(field p50_us "$line") us, p99 $(field p99_us "$line") us, refused as busy $(field refused_busy "$line")"
  elif [[ -n "$(field p50_us "$line")" ]]; then
    extra=", delivery p50 $(field p50_us "$line") us, p99 $(field p99_us "$line") us"
  fi
  printf '  %-7s %-11s %9s/s  cpu: tool %s%%, broker %s%%%s\n' "$broker" "$row" "$per_s" "$(field tool_cpu "$line")" \
    "$cpu" "$extra"
}

median() {
  case " $1 " in
    *" FAIL "*) echo FAIL ;;
    *) tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }' ;;
  esac
}

turn=0
both() {
  local row="$1"; shift
  [[ " ${rows[*]-} " == *" $row "* ]] || rows+=("$row")
  local order=(test zarnic)
  ((turn % 2 == 0)) || order=(zarnic test)
  turn=$((turn + 1))
  local broker
  for broker in "${order[@]}"; do measure "$broker" "$row" "$@"; done
}

for round in $(seq "$rounds"); do
  ((rounds == 1)) || echo "round $round"
  for scenario in $scenarios; do
    case "$scenario" in
      connect) both "connect" connect "${connect_args[@]}" "${common[@]}" ;;
      pairs)
        for qos in $qos_levels; do
          both "pairs-qos$qos" pairs --clients "$pairs" --qos "$qos" --payload "$payload" --topic-prefix "$prefix" \
            "${common[@]}"
        done
        ;;
      paced)
        for qos in $qos_levels; do
          both "paced-qos$qos" latency --clients "$pairs" --rate "$publish_rate" --qos "$qos" --payload "$payload" \
            --topic-prefix "$prefix" "${common[@]}"
        done
        ;;
      *) echo "run.sh: unknown scenario $scenario" >&2; exit 2 ;;
    esac
  done
done

echo
printf '%-14s %12s %12s %8s %14s %14s %10s\n' scenario "test /s" "zarnic /s" ratio "test us/op" "zarnic us/op" "hook cost"
verdict=""
for row in "${rows[@]}"; do
  t="$(median "${rate["$row|test"]:-}")"
  z="$(median "${rate["$row|zarnic"]:-}")"
  tc="$(median "${cpu_us["$row|test"]:-}")"
  zc="$(median "${cpu_us["$row|zarnic"]:-}")"
  read -r ratio cost < <(awk -v t="$t" -v z="$z" -v tc="$tc" -v zc="$zc" 'BEGIN {
    num = "^[0-9.]+$"
    printf "%s %s\n", (t ~ num && z ~ num && t > 0) ? sprintf("%.2f", z / t) : "-",
                      (tc ~ num && zc ~ num && tc > 0) ? sprintf("%+.0f%%", (zc / tc - 1) * 100) : "-" }')
  printf '%-14s %12s %12s %8s %14s %14s %10s\n' "$row" "$t" "$z" "$ratio" "${tc:--}" "${zc:--}" "$cost"
  if [[ "$row" == paced-* && "$cost" != - ]]; then
    verdict+="$(awk -v c="${cost%\%}" -v g="$goal_publish_cost" -v r="$row" 'BEGIN {
      printf "%s publish hook cost %s%% (goal <= %d%%: %s)\n", r, c + 0, g, (c + 0 <= g ? "met" : "NOT met") }')"$'\n'
  fi
done
echo "ratio = zarnic / test broker (higher is better); us/op = broker CPU microseconds per connect or per"
echo "message received; hook cost = zarnic us/op over test us/op, minus one"
printf '%s' "$verdict"

if ((failures)); then
  echo "run.sh: $failures measurement(s) failed (FAIL above; delivery or protocol fault)" >&2
  exit 1
fi
