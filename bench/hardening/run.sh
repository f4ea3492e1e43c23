#!/usr/bin/env bash
# Other clients' latency while one client pushes a bound: for each scenario,
# a fresh engine test broker (mqtt_test_broker), pairs of ordinary clients
# doing a round trip every 10 ms, and a heavy client that pushes the bound
# for LOAD seconds and disconnects (neighbours.py). Prints a table of the
# worst pair's p99 during the load and after the disconnect, against the
# 50 ms target.
#
# Environment (all optional):
#   TEST_BROKER   path of a built mqtt_test_broker; otherwise the script
#                 configures and builds it in BUILD_DIR (Release)
#   BUILD_DIR     default: build/bench under the repository
#   SCENARIOS     default: every scenario (neighbours.py --help lists them)
#   LOOPS         the broker's event loops, default 1: everybody shares the
#                 heavy client's loop. With 2, each pair's publisher and
#                 subscriber are accepted one after the other and land on
#                 different loops, so every pair still has one connection on
#                 the heavy client's loop.
#   PAIRS         default 8
#   WARMUP LOAD AFTER  seconds before the heavy client, of its load, and
#                 measured after its disconnect; default 1, 5 and 3
#   BROKER_ARGS   further options for the broker
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib.sh"
scenarios="${SCENARIOS:-subscribe-flood unsubscribe-flood offline-queue retained-flood user-properties qos2-no-pubrel deep-topic qos0-loop handshake-flood}"
loops="${LOOPS:-1}"
pairs="${PAIRS:-8}"
warmup="${WARMUP:-1}"
load="${LOAD:-5}"
after="${AFTER:-3}"
target_ms=50

require_tools python3 timeout

test_broker="${TEST_BROKER:-}"
if [[ -z "$test_broker" ]]; then
  build="${BUILD_DIR:-$root/build/bench}"
  build_targets "$build" mqtt_test_broker
  test_broker="$(find "$build" -type f -name mqtt_test_broker -perm -u+x | head -n 1)"
  [[ -n "$test_broker" ]] || { echo "run.sh: mqtt_test_broker was not built" >&2; exit 1; }
fi

# The handshake flood opens up to 2,000 connections.
ulimit -n "$(ulimit -Hn)"
broker_pid=""
make_work_dir broker_pid

stop_broker() {
  if [[ -n "$broker_pid" ]]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
    broker_pid=""
  fi
}

declare -A rows
for scenario in $scenarios; do
  port="$(free_port)"
  # shellcheck disable=SC2086
  "$test_broker" --bind "127.0.0.1:$port" --loops "$loops" ${BROKER_ARGS:-} >"$work/broker-$scenario.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 100); do port_open "$port" && break; sleep 0.05; done
  limit=$(python3 -c "print(int($warmup + $load + $after + 90))")
  line="$(timeout "$limit" python3 "$root/bench/hardening/neighbours.py" --port "$port" --scenario "$scenario" \
            --pairs "$pairs" --warmup "$warmup" --load "$load" --after "$after" | grep '^result ' || true)"
  stop_broker
  warns="$(grep -c '^WARN' "$work/broker-$scenario.log" || true)"
  if [[ -z "$line" ]]; then
    rows[$scenario]="$(printf '%-18s %12s %12s %12s %6s  %s' "$scenario" failed - - - "see the broker's log")"
    echo "  $scenario: failed; broker log:" >&2
    tail -n 5 "$work/broker-$scenario.log" >&2
    continue
  fi
  echo "  $line broker_warn_lines=$warns"
  field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
  load_p99="$(field load_p99_ms)"
  disc_p99="$(field disconnect_p99_ms)"
  verdict="$(python3 -c "print('ok' if max(float('$load_p99'), float('$disc_p99')) < $target_ms else 'OVER')")"
  rows[$scenario]="$(printf '%-18s %12s %12s %12s %6s' "$scenario" "$load_p99" "$disc_p99" "$(field lost)" "$verdict")"
done

echo
echo "broker: mqtt_test_broker --loops $loops; $pairs pairs, a round trip each per 10 ms; load ${load}s, after ${after}s"
printf '%-18s %12s %12s %12s %6s\n' scenario "load p99 ms" "disc p99 ms" lost "<${target_ms}ms"
for scenario in $scenarios; do echo "${rows[$scenario]}"; done
