#!/usr/bin/env bash
# Side-by-side MQTT load: Debian's mosquitto and, when TEST_BROKER names it,
# the engine's test broker (mqtt_test_broker), driven by the same load tool
# (mqtt_load) on 127.0.0.1 in one run. Every scenario runs against each
# broker in turn, each broker freshly started for it, so that both see the
# same machine load; then one table prints both columns and their ratio.
#
# Scenarios, each at QoS 0 and 1 with 64-byte and 1 KiB payloads:
#   pairs    32 publishers, each to its own subscriber      msg/s received
#   fan-in   32 publishers to one subscriber (filter +)    msg/s received
#   fan-out  one publisher to 64 subscribers               msg/s received
#   latency  4 pairs at RATE msg/s in all                  p50 and p99 in us
# and idle connections (IDLE_COUNTS) with keep-alive: the broker's resident
# memory per connection beyond its idle baseline. The tls scenario runs a
# selection over TLS, both brokers with one certificate made for the run
# (scripts/make-test-certs.sh) and the load tool verifying it: pairs QoS 0
# and 1, fan-out QoS 0 (64 B), latency QoS 0, handshakes per second (the
# connect scenario: CONNECT to CONNACK over a fresh TLS connection) and 1000
# idle TLS connections. The ws scenario, with TEST_BROKER only (mosquitto
# here has no WebSocket listener, libmosquitto no WebSocket client), puts our
# broker over WebSocket beside our broker over plain TCP, both driven by
# mqtt_ws_load: pairs QoS 0 and 1 and fan-out QoS 0 (64 B), MQTT 3.1.1; its
# own table follows the main one, with ratio = ws / plain.
#
# Environment (all optional):
#   MQTT_LOAD     path of a built mqtt_load; otherwise the script configures
#                 and builds it in BUILD_DIR (Release)
#   TEST_BROKER   path of a built mqtt_test_broker, or "build" to build it
#                 in BUILD_DIR; unset: mosquitto alone
#   MQTT_WS_LOAD  path of a built mqtt_ws_load (ws scenario); otherwise
#                 built like mqtt_load
#   BUILD_DIR     default: build/bench under the repository
#   MQTT          protocol versions to run, "3.1.1", "5" or "3.1.1 5";
#                 default 3.1.1
#   WARMUP        seconds before each measured window, default 1
#   DURATION      seconds of each measured window, default 3
#   LATENCY_DURATION  seconds of each latency window, default 10: its p99
#                 is then the 100th-slowest of 10,000 messages, not the 30th
#                 of 3,000
#   RATE          latency scenario, messages/s in all, default 1000
#   THREADS       polling threads of the load tool, default 2; the latency
#                 scenario uses one: its rate needs no more, and each thread
#                 more is one more runnable thread on the brokers' cores
#   ROUNDS        measurements per cell, default 1; the table shows the median
#   IDLE_COUNTS   idle connection counts, default "1000 50000"; a count the
#                 open-file limit or the local port range cannot carry is
#                 lowered to the largest that fits
#   SCENARIOS     default "pairs fan-in fan-out latency idle tls ws"
#   NODELAY       TCP no-delay settings of the brokers for the pairs, fan-in,
#                 fan-out and latency rows, default "off on": every such row
#                 runs with both, mosquitto's set_tcp_nodelay and our
#                 --tcp-nodelay alike; the other rows run with it off, both
#                 brokers' default
#   PIN           1 (default on two or more cores): the broker on core 0 and
#                 the load tool on core 1 (taskset), so that the broker has
#                 one core of its own and the tool another; 0: unpinned
#   MOSQUITTO_MAX_QUEUED  mosquitto's max_queued_messages, default 0 (no
#                 limit; README.md says why); "default" keeps mosquitto's own
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib.sh"
protocols="${MQTT:-3.1.1}"
warmup="${WARMUP:-1}"
duration="${DURATION:-3}"
latency_duration="${LATENCY_DURATION:-10}"
rate="${RATE:-1000}"
threads="${THREADS:-2}"
rounds="${ROUNDS:-1}"
idle_counts="${IDLE_COUNTS:-1000 50000}"
scenarios="${SCENARIOS:-pairs fan-in fan-out latency idle tls ws}"
nodelay_modes="${NODELAY:-off on}"
pin="${PIN:-}"
if [[ -z "$pin" ]]; then
  pin=0
  (($(nproc) < 2)) || pin=1
fi
broker_cpu=()
tool_cpu=()
if ((pin)); then
  require_tools taskset
  broker_cpu=(taskset -c 0)
  tool_cpu=(taskset -c 1)
fi
mosquitto_max_queued="${MOSQUITTO_MAX_QUEUED:-0}"

require_tools mosquitto python3 timeout openssl

mqtt_load="${MQTT_LOAD:-}"
mqtt_ws_load="${MQTT_WS_LOAD:-}"
test_broker="${TEST_BROKER:-}"
# The ws scenario compares our broker with itself: without it, nothing to do.
ws_note=""
if [[ " $scenarios " == *" ws "* && -z "$test_broker" ]]; then
  ws_note="ws: skipped, it needs TEST_BROKER (mosquitto here has no WebSocket listener)"
  scenarios=" $scenarios "
  scenarios="${scenarios// ws / }"
fi
targets=()
[[ -n "$mqtt_load" ]] || targets+=(mqtt_load)
[[ -n "$mqtt_ws_load" || " $scenarios " != *" ws "* ]] || targets+=(mqtt_ws_load)
[[ "$test_broker" != build ]] || targets+=(mqtt_test_broker)
if ((${#targets[@]})); then
  build="${BUILD_DIR:-$root/build/bench}"
  build_targets "$build" "${targets[@]}"
  mqtt_load="${mqtt_load:-$build/bench/mqtt/mqtt_load}"
  mqtt_ws_load="${mqtt_ws_load:-$build/bench/mqtt/mqtt_ws_load}"
  if [[ "$test_broker" == build ]]; then
    test_broker="$(find "$build" -type f -name mqtt_test_broker -perm -u+x | head -n 1)"
    [[ -n "$test_broker" ]] || { echo "run.sh: mqtt_test_broker was not built" >&2; exit 1; }
  fi
fi
brokers=(mosquitto)
[[ -z "$test_broker" ]] || brokers+=(ours)

# Every connection costs the broker one descriptor and the load tool three
# (libmosquitto keeps a wake-up socket pair per client; the tool spreads its
# clients over child processes as needed). The broker is a single process,
# so its limit bounds the idle count, as does the local port range: all
# connections share one source address and one destination.
ulimit -n "$(ulimit -Hn)"
nofile="$(ulimit -n)"
read -r port_low port_high </proc/sys/net/ipv4/ip_local_port_range
idle_cap=$(( (nofile - 1000) / 1000 * 1000 ))
port_cap=$(( (port_high - port_low + 1 - 1000) / 1000 * 1000 ))
((port_cap >= idle_cap)) || idle_cap="$port_cap"
idle_note=""
idle_used=()
for count in $idle_counts; do
  if ((count > idle_cap)); then
    idle_note="idle $count is out of reach here (open files: hard limit $nofile; local ports $port_low-$port_high); largest used: $idle_cap"
    count="$idle_cap"
  fi
  [[ " ${idle_used[*]-} " == *" $count "* ]] || idle_used+=("$count")
done

broker_pid=""
make_work_dir broker_pid
if [[ " $scenarios " == *" tls "* ]]; then
  bash "$root/scripts/make-test-certs.sh" "$work/certs"
  # mosquitto started as root reads them after dropping to its own user:
  # this run's throwaway pair is made readable to it.
  chmod o+x "$work" "$work/certs"
  chmod o+r "$work/certs/server.crt" "$work/certs/server.key"
fi

# Starts broker $1 on a free port with the raised descriptor limit; sets
# broker_pid and broker_port. With tls=1, the listener speaks TLS with the
# certificate made for the run; with nodelay=on, both brokers set TCP
# no-delay on their clients' sockets.
tls=0
nodelay=off
start_broker() {
  broker_port="$(free_port)"
  local log="$work/$1.log"
  if [[ "$1" == mosquitto ]]; then
    {
      echo "listener $broker_port 127.0.0.1"
      if ((tls)); then
        echo "certfile $work/certs/server.crt"
        echo "keyfile $work/certs/server.key"
      fi
      echo "allow_anonymous true"
      echo "persistence false"
      if [[ "$nodelay" == on ]]; then echo "set_tcp_nodelay true"; else echo "set_tcp_nodelay false"; fi
      [[ "$mosquitto_max_queued" == default ]] || echo "max_queued_messages $mosquitto_max_queued"
    } >"$work/mosquitto.conf"
    (ulimit -n "$nofile"; exec "${broker_cpu[@]}" mosquitto -c "$work/mosquitto.conf") >>"$log" 2>&1 &
    broker_pid=$!
    wait_started "$broker_pid" "$log" "" "$broker_port"
  elif ((tls)); then
    start_ours "$log" --tls-bind "127.0.0.1:$broker_port" --cert "$work/certs/server.crt" --key "$work/certs/server.key"
  elif [[ "$1" == ws ]]; then
    start_ours "$log" --ws-bind "127.0.0.1:$broker_port"
  else
    start_ours "$log" --bind "127.0.0.1:$broker_port"
  fi
}

# Starts our test broker with the listener given after the log's path.
start_ours() {
  local log="$1"; shift
  : >"$log"
  # Every client comes from 127.0.0.1, as for mosquitto, which has no
  # per-address caps: the engine's are lifted.
  local options=()
  [[ "$nodelay" != on ]] || options+=(--tcp-nodelay)
  (ulimit -n "$nofile"; exec "${broker_cpu[@]}" "$test_broker" "$@" "${options[@]}" \
     --max-connections-per-address 0 --max-handshaking-per-address 0) >>"$log" 2>&1 &
  broker_pid=$!
  wait_started "$broker_pid" "$log" "listening on 127.0.0.1:$broker_port" "$broker_port"
}

stop_broker() {
  stop_process "$broker_pid"
  broker_pid=""
}

# The table, row by row: "scenario|qos|payload" plus one value per broker.
rows=()
declare -A value has_row
failures=0
lost=0

# Appends one measurement to a cell.
record() { value["$1"]="${value["$1"]:-}${value["$1"]:+ }${2:-FAIL}"; }

# The median of a cell's measurements; a failed or lossy one wins.
cell() {
  local all="${value["$1"]:-}"
  case " $all " in
    *" LOSS "*) echo LOSS ;;
    *" FAIL "*) echo FAIL ;;
    *) tr ' ' '\n' <<<"$all" | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }' ;;
  esac
}

add_row() {
  [[ -n "${has_row["$1"]:-}" ]] || rows+=("$1")
  has_row["$1"]=1
}

# Runs one load-tool invocation against broker $1 (arguments after it) and
# stores the figures of the rows it feeds.
measure() {
  local broker="$1" kind="$2" label="$3" qos="$4" payload="$5"; shift 5
  start_broker "$broker"
  local line status=0 limit=120
  [[ "$kind" != idle ]] || limit=300
  local tls_args=()
  ((tls == 0)) || tls_args=(--cafile "$work/certs/ca.crt")
  line="$(timeout "$limit" "${tool_cpu[@]}" "$mqtt_load" "$@" "${tls_args[@]}" --port "$broker_port" --broker-pid "$broker_pid" \
    2>"$work/tool.err")" || status=$?
  stop_broker
  local cell_a
  case "$status" in
    0) ;;
    3) cell_a=LOSS; lost=1 ;;
    *) cell_a=FAIL; failures=1 ;;
  esac
  if ((status != 0)); then
    echo "  $broker: mqtt_load exited with status $status" >&2
    sed 's/^/    /' "$work/tool.err" >&2
  fi
  case "$kind" in
    throughput)
      add_row "$label msg/s|$qos|$payload|$nodelay"
      record "$label msg/s|$qos|$payload|$nodelay|$broker" "${cell_a:-$(field msgs_per_s "$line")}"
      printf '  %-9s %-36s %10s msg/s  cpu: tool %s%%, broker %s%%\n' "$broker" "$label qos $qos ${payload}B no-delay $nodelay" \
        "$(field msgs_per_s "$line")" "$(field tool_cpu "$line")" "$(field broker_cpu "$line")"
      ;;
    latency)
      add_row "$label p50 us|$qos|$payload|$nodelay"
      add_row "$label p99 us|$qos|$payload|$nodelay"
      record "$label p50 us|$qos|$payload|$nodelay|$broker" "${cell_a:-$(field p50_us "$line")}"
      record "$label p99 us|$qos|$payload|$nodelay|$broker" "${cell_a:-$(field p99_us "$line")}"
      printf '  %-9s %-36s p50 %s us, p99 %s us, max %s us over %s samples\n' "$broker" "$label qos $qos ${payload}B no-delay $nodelay" \
        "$(field p50_us "$line")" "$(field p99_us "$line")" "$(field max_us "$line")" "$(field samples "$line")"
      ;;
    connect)
      add_row "$label conn/s|-|-|$nodelay"
      record "$label conn/s|-|-|$nodelay|$broker" "${cell_a:-$(field connects_per_s "$line")}"
      printf '  %-9s %-28s %10s connects/s  cpu: tool %s%%\n' "$broker" "$label" \
        "$(field connects_per_s "$line")" "$(field tool_cpu "$line")"
      ;;
    idle)
      add_row "$label B/conn|-|-|$nodelay"
      record "$label B/conn|-|-|$nodelay|$broker" "${cell_a:-$(field bytes_per_connection "$line")}"
      printf '  %-9s %-28s RSS %s -> %s KiB, %s B/conn, %s conn/s\n' "$broker" "$label" \
        "$(field rss_baseline_kib "$line")" "$(field rss_kib "$line")" "$(field bytes_per_connection "$line")" \
        "$(field connects_per_s "$line")"
      ;;
  esac
}

# Runs one scenario against every broker, alternating which goes first.
turn=0
both() {
  local order=("${brokers[@]}")
  if ((turn % 2 == 1 && ${#brokers[@]} == 2)); then order=("${brokers[1]}" "${brokers[0]}"); fi
  turn=$((turn + 1))
  local broker
  for broker in "${order[@]}"; do measure "$broker" "$@"; done
}

# The ws table: "scenario|qos|payload" rows, one value per transport, kept
# in the main table's cells under "ws:".
ws_rows=()
declare -A ws_has_row

# Runs mqtt_ws_load once against our broker listening on transport $1
# (plain or ws), arguments after the row's label, QoS and payload; stores
# the figure in the ws table.
measure_ws() {
  local transport="$1" label="$2" qos="$3" payload="$4"; shift 4
  local broker=ours tool_transport=tcp
  [[ "$transport" == plain ]] || { broker=ws; tool_transport=ws; }
  start_broker "$broker"
  local line status=0 figure
  line="$(timeout 120 "${tool_cpu[@]}" "$mqtt_ws_load" "$@" --transport "$tool_transport" --qos "$qos" --payload "$payload" \
    --port "$broker_port" --broker-pid "$broker_pid" 2>"$work/tool.err")" || status=$?
  stop_broker
  case "$status" in
    0) figure="$(field msgs_per_s "$line")" ;;
    3) figure=LOSS; lost=1 ;;
    *) figure=FAIL; failures=1 ;;
  esac
  if ((status != 0)); then
    echo "  $transport: mqtt_ws_load exited with status $status" >&2
    sed 's/^/    /' "$work/tool.err" >&2
  fi
  local row="$label msg/s|$qos|$payload"
  [[ -n "${ws_has_row["$row"]:-}" ]] || ws_rows+=("$row")
  ws_has_row["$row"]=1
  record "ws:$row|$transport" "$figure"
  printf '  ours %-5s %-28s %10s msg/s  cpu: tool %s%%, broker %s%%\n' "$transport" "$label qos $qos ${payload}B" \
    "$(field msgs_per_s "$line")" "$(field tool_cpu "$line")" "$(field broker_cpu "$line")"
}

# One ws measurement on each listener, alternating which goes first as both
# does.
both_ws() {
  local order=(plain ws)
  ((turn % 2 == 0)) || order=(ws plain)
  turn=$((turn + 1))
  local transport
  for transport in "${order[@]}"; do measure_ws "$transport" "$@"; done
}

echo "brokers: $(mosquitto -h 2>/dev/null | head -n 1 || true)${test_broker:+; ours: mqtt_test_broker}"
echo "mosquitto config: defaults except listener 127.0.0.1, allow_anonymous true, persistence false$(
  [[ "$mosquitto_max_queued" == default ]] || echo ", max_queued_messages $mosquitto_max_queued")"
echo "placement: $( ((pin)) && echo "broker on core 0, load tool on core 1" || echo "unpinned"); no-delay: $nodelay_modes (pairs, fan-in, fan-out, latency; other rows off)"
echo "machine: $(nproc) cores; warm-up ${warmup}s, window ${duration}s (latency ${latency_duration}s), load tool threads $threads (latency 1), rounds $rounds"
[[ -z "$idle_note" || " $scenarios " != *" idle "* ]] || echo "$idle_note"
[[ -z "$ws_note" ]] || echo "$ws_note"

# Every scenario once, for every protocol version asked for.
one_round() {
  local protocol scenario qos payload count suffix common
  for protocol in $protocols; do
    common=(--mqtt "$protocol" --warmup "$warmup")
    suffix=""
    [[ "$protocols" == "3.1.1" ]] || suffix=" v$protocol"
    for scenario in $scenarios; do
      case "$scenario" in
        pairs | fan-in | fan-out)
          for nodelay in $nodelay_modes; do
            for qos in 0 1; do
              for payload in 64 1024; do
                both throughput "$scenario$suffix" "$qos" "$payload" "$scenario" "${common[@]}" --duration "$duration" \
                  --threads "$threads" --qos "$qos" --payload "$payload"
              done
            done
          done
          nodelay=off
          ;;
        latency)
          for nodelay in $nodelay_modes; do
            for qos in 0 1; do
              for payload in 64 1024; do
                both latency "latency$suffix" "$qos" "$payload" latency "${common[@]}" --duration "$latency_duration" \
                  --threads 1 --qos "$qos" --payload "$payload" --rate "$rate"
              done
            done
          done
          nodelay=off
          ;;
        tls)
          # The same load over TLS, both brokers with the run's certificate.
          tls=1
          for qos in 0 1; do
            both throughput "tls pairs$suffix" "$qos" 64 pairs "${common[@]}" --duration "$duration" \
              --threads "$threads" --qos "$qos" --payload 64
          done
          both throughput "tls fan-out$suffix" 0 64 fan-out "${common[@]}" --duration "$duration" \
            --threads "$threads" --qos 0 --payload 64
          both latency "tls latency$suffix" 0 64 latency "${common[@]}" --duration "$latency_duration" \
            --threads 1 --qos 0 --payload 64 --rate "$rate"
          both connect "tls handshakes$suffix" - - connect "${common[@]}" --duration "$duration" \
            --threads "$threads"
          both idle "tls idle 1000$suffix" - - idle --mqtt "$protocol" --connections 1000 --threads "$threads"
          tls=0
          ;;
        ws)
          # Our broker over WebSocket and over plain TCP, one load client
          # speaking both; 3.1.1 only, the client's version.
          [[ "$protocol" == 3.1.1 ]] || continue
          for qos in 0 1; do
            both_ws pairs "$qos" 64 pairs --warmup "$warmup" --duration "$duration" --threads "$threads"
          done
          both_ws fan-out 0 64 fan-out --warmup "$warmup" --duration "$duration" --threads "$threads"
          ;;
        idle)
          for count in "${idle_used[@]}"; do
            both idle "idle $count$suffix" - - idle --mqtt "$protocol" --connections "$count" --threads "$threads"
          done
          ;;
        *) echo "run.sh: unknown scenario $scenario" >&2; exit 2 ;;
      esac
    done
  done
}

for round in $(seq "$rounds"); do
  ((rounds == 1)) || echo "round $round"
  one_round
done

if ((${#rows[@]})); then
  echo
  if [[ -n "$test_broker" ]]; then
    printf '%-24s %4s %8s %8s %12s %12s %7s\n' scenario qos payload no-delay mosquitto ours ratio
  else
    printf '%-22s %4s %8s %8s %12s\n' scenario qos payload no-delay mosquitto
  fi
fi
for row in "${rows[@]}"; do
  IFS='|' read -r name qos payload mode <<<"$row"
  mosq="$(cell "$row|mosquitto")"
  if [[ -n "$test_broker" ]]; then
    ours="$(cell "$row|ours")"
    ratio="$(awk -v a="$ours" -v b="$mosq" 'BEGIN {
      if (a ~ /^-?[0-9.]+$/ && b ~ /^-?[0-9.]+$/ && b != 0) printf "%.2f", a / b; else printf "-" }')"
    printf '%-24s %4s %8s %8s %12s %12s %7s\n' "$name" "$qos" "$payload" "$mode" "$mosq" "$ours" "$ratio"
  else
    printf '%-22s %4s %8s %8s %12s\n' "$name" "$qos" "$payload" "$mode" "$mosq"
  fi
done
((${#rows[@]} == 0)) || [[ -z "$test_broker" ]] || echo "ratio = ours / mosquitto: higher is better for msg/s and conn/s, lower for us and B/conn"

if ((${#ws_rows[@]})); then
  echo
  printf '%-24s %4s %8s %12s %12s %7s\n' scenario qos payload plain ws ratio
  for row in "${ws_rows[@]}"; do
    IFS='|' read -r name qos payload <<<"$row"
    plain="$(cell "ws:$row|plain")"
    ws="$(cell "ws:$row|ws")"
    ratio="$(awk -v a="$ws" -v b="$plain" 'BEGIN {
      if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b != 0) printf "%.2f", a / b; else printf "-" }')"
    printf '%-24s %4s %8s %12s %12s %7s\n' "$name" "$qos" "$payload" "$plain" "$ws" "$ratio"
  done
  echo "ratio = ws / plain, our broker on both (target: at least 0.70)"
fi

if ((lost)); then
  echo >&2
  echo "run.sh: QoS 1 MESSAGES WERE LOST in the rows marked LOSS (details above)" >&2
  exit 3
fi
if ((failures)); then
  echo "run.sh: some runs failed (rows marked FAIL)" >&2
  exit 1
fi
