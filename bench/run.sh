#!/bin/sh
# Run every benchmark, each inside a network namespace of its own
# (scripts/netns-run: loopback only), once with default scheduling and once
# with the whole run pinned to CPU 0 (taskset -c 0). Prints Markdown: the
# machine, the command, the date, then the tables. Bounded: each program
# has its own call counts and deadlines, and a time limit here.
#   bench/run.sh [BUILD_DIR]          (default: build/bench)
# Environment: BENCH_CALLS (20000), BENCH_WARMUP (1000), BENCH_MESSAGES
# (200000), BENCH_STARTS (20), BENCH_CPU (0): the CPU of the pinned runs,
# BENCH_BOUNDED_SECONDS (1200): the long run of bench_bounded.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
calls=${BENCH_CALLS:-20000}
warmup=${BENCH_WARMUP:-1000}
messages=${BENCH_MESSAGES:-200000}
cpu=${BENCH_CPU:-0}
bounded_seconds=${BENCH_BOUNDED_SECONDS:-1200}
export BENCH_CALLS=$calls BENCH_WARMUP=$warmup

transport=$build/bench/node/bench_transport
status=0

echo "## Benchmark run $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) CPUs online, $(uname -r); built in $build ($(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null))."
echo
echo "Command: \`bench/run.sh $*\` (BENCH_CALLS=$calls BENCH_WARMUP=$warmup BENCH_MESSAGES=$messages)"
echo

for mode in default pinned; do
  if [ $mode = pinned ]; then pin="taskset -c $cpu"; else pin=; fi
  if [ -x "$transport" ]; then
    echo "<!-- $pin scripts/netns-run $transport --calls $calls --warmup $warmup --messages $messages -->"
    timeout 900 $pin "$root/scripts/netns-run" "$transport" --calls "$calls" \
      --warmup "$warmup" --messages "$messages" --title "Transport, $mode scheduling" || status=1
  else
    echo "(bench_transport not built in $build)"; status=1
  fi
  # Benchmark programs of the other layers, if any: each on its own.
  for p in $(find "$build/bench" -type f -perm -u+x -name 'bench_*' 2>/dev/null | sort); do
    case $(basename "$p") in
      bench_transport|bench_node_update|bench_zv_update|bench_faults) continue ;;
      # One run per measurement it offers.
      bench_discovery) runs="startup stop scale" ;;
      # Two minutes of processes coming and going; its figures are about
      # loss, not speed, so it runs with default scheduling only.
      bench_pubsub_soak) [ $mode = pinned ] && continue; runs="-" ;;
      # Bounded resources: goals about memory, connections and CPU under
      # crowds and strangers, with a long run of BENCH_BOUNDED_SECONDS
      # (20 minutes by default); default scheduling only.
      bench_bounded) [ $mode = pinned ] && continue
        runs="--duration=$bounded_seconds" ;;
      *) runs="-" ;;
    esac
    for args in $runs; do
      [ "$args" = - ] && args=
      echo "<!-- $pin scripts/netns-run $p $args -->"
      echo "### $(basename "$p") $args, $mode scheduling"
      echo
      echo '```'
      timeout $((600 + bounded_seconds)) $pin "$root/scripts/netns-run" "$p" $args || status=1
      echo '```'
      echo
    done
  done
  echo "<!-- $pin scripts/netns-run bench/client/run-client.sh $build -->"
  timeout 1800 $pin "$root/scripts/netns-run" "$root/bench/client/run-client.sh" "$build" \
    "Device client, $mode scheduling" || status=1
  echo
done
# Fault load: once, default scheduling (a freeze or a restart pinned to one
# CPU with its client would measure the pinning); each scenario in a
# namespace of its own.
echo "### Fault load (bench/faults/run-faults.sh $build)"
echo
"$root/bench/faults/run-faults.sh" "$build" || status=1
echo
exit $status
