#!/usr/bin/env bash
# Discovery through a relay, against its goals. Prints Markdown tables.
#   bench/relay/run-relay.sh BUILD_DIR [find|restart|scale]...
# find (the default): multicast dropped between the laptop and the device's
#   host, relay beside the device: the first call within 50 ms of the
#   client's start, and the calls after it as fast as with multicast (the
#   baseline scenario, no relay, for comparison); BENCH_RELAY_REPEAT runs
#   of each (default 10).
# restart: the relay killed and started again 0.5 s later: 0 failed calls
#   on connections already made, and a client started meanwhile calling
#   within one heartbeat interval of the restart; BENCH_RELAY_REPEAT runs.
# scale: 100 and then 200 clients on as many hosts through one relay
#   (bench/relay/scale.py): full view within 2 heartbeat intervals, the
#   relay's CPU and memory, 0 dropped.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: run-relay.sh BUILD_DIR [find|restart|scale]...}
shift
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
sets=${*:-find}
repeat=${BENCH_RELAY_REPEAT:-10}
driver=(python3 "$root/tests/hosts/hosts_scenarios.py" --scripts "$root/scripts"
  --sim "$build/sim/zv_sim" --ost "$build/transport/tools/ost"
  --client "$build/tests/hosts/hosts_client" --peer "$build/tests/hosts/hosts_peer"
  --lag "$build/tests/hosts/libmonotonic_lag.so" --markdown)
for p in sim/zv_sim tests/hosts/hosts_client bench/relay/relay_client; do
  [ -x "$build/$p" ] || { echo "run-relay.sh: build $p in $build first" >&2; exit 2; }
done

table() {
  echo "### $1"
  echo
  echo "| scenario | figures | goals |"
  echo "|---|---|---|"
}

for set in $sets; do
  case $set in
    find)
      table "First call through a relay, and the calls after it"
      for _ in $(seq "$repeat"); do
        timeout 120 "${driver[@]}" --check relay --seconds 4 --first-ms 50 2>/dev/null
      done
      for _ in $(seq 3); do
        timeout 120 "${driver[@]}" baseline --seconds 4 2>/dev/null
      done
      echo ;;
    restart)
      table "The relay killed and started again"
      for _ in $(seq "$repeat"); do
        timeout 120 "${driver[@]}" relay-restart 2>/dev/null
      done
      echo ;;
    scale)
      echo "### A crowd through one relay"
      echo
      echo "| clients | full view | the relay in a steady window | dropped | goals |"
      echo "|---|---|---|---|---|"
      for n in 100 200; do
        timeout 300 python3 "$root/bench/relay/scale.py" --ost "$build/transport/tools/ost" \
          --client "$build/bench/relay/relay_client" --clients "$n" 2>/dev/null ||
          [ $? -eq 1 ] || echo "| $n clients | (the run did not finish) | | | |"
      done
      echo ;;
    *) echo "run-relay.sh: unknown set $set" >&2; exit 2 ;;
  esac
done
