#!/usr/bin/env bash
# Run every benchmark, each inside a network namespace of its own
# (scripts/netns-run: loopback only), once with default scheduling and once
# with the whole run pinned to CPU 0 (taskset -c 0). Prints Markdown: the
# machine, the command, the date, then the tables. Bounded: each program
# has its own call counts and deadlines, and a time limit here. Every step
# starts what it needs (a program that needs the simulated device runs in
# bench/client/run-client.sh, beside the device it starts); a step that
# fails is named on standard error, and the run then exits 1.
#   bench/run.sh [BUILD_DIR] [HOSTS_SET...]   (default: build/bench, short)
# HOSTS_SET: the sets of bench/hosts/run-hosts.sh (short, long, reconnect)
# for the scenarios across hosts, which run once, at the end.
# Environment: BENCH_CALLS (20000), BENCH_WARMUP (1000), BENCH_MESSAGES
# (200000), BENCH_STARTS (20), BENCH_CPU (0): the CPU of the pinned runs,
# BENCH_BOUNDED_SECONDS (1200): the long run of bench_bounded.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
args="$*"
build=${1:-$root/build/bench}
[ $# -gt 0 ] && shift
hosts_sets=${*:-short}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
calls=${BENCH_CALLS:-20000}
warmup=${BENCH_WARMUP:-1000}
messages=${BENCH_MESSAGES:-200000}
cpu=${BENCH_CPU:-0}
bounded_seconds=${BENCH_BOUNDED_SECONDS:-1200}
export BENCH_CALLS=$calls BENCH_WARMUP=$warmup

transport=$build/bench/node/bench_transport
failed=()
# step NAME COMMAND...: run one step; a failure is remembered by name.
step() {
  local name=$1
  shift
  "$@"
  local rc=$?
  if [ $rc -ne 0 ]; then
    failed+=("$name (status $rc)")
    echo "bench/run.sh: step failed: $name (status $rc)" >&2
  fi
}

echo "## Benchmark run $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) CPUs online, $(uname -r); built in $build ($(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null))."
echo
echo "Command: \`bench/run.sh $args\` (BENCH_CALLS=$calls BENCH_WARMUP=$warmup BENCH_MESSAGES=$messages)"
echo

for mode in default pinned; do
  if [ $mode = pinned ]; then pin="taskset -c $cpu"; else pin=; fi
  if [ -x "$transport" ]; then
    echo "<!-- $pin scripts/netns-run $transport --calls $calls --warmup $warmup --messages $messages -->"
    step "bench_transport, $mode scheduling" timeout 900 $pin "$root/scripts/netns-run" \
      "$transport" --calls "$calls" --warmup "$warmup" --messages "$messages" \
      --title "Transport, $mode scheduling"
  else
    echo "(bench_transport not built in $build)"
    failed+=("bench_transport, $mode scheduling (not built)")
  fi
  # Benchmark programs of the other layers, if any: each on its own.
  for p in $(find "$build/bench" -type f -perm -u+x -name 'bench_*' 2>/dev/null | sort); do
    case $(basename "$p") in
      # Each of these runs in its own step below: the client ones beside
      # the simulated device that bench/client/run-client.sh starts.
      bench_transport|bench_node_update|bench_zv_update|bench_zv_alloc|bench_faults|bench_control_loop) continue ;;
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
      step "$(basename "$p") $args, $mode scheduling" timeout $((600 + bounded_seconds)) $pin "$root/scripts/netns-run" "$p" $args
      echo '```'
      echo
    done
  done
  echo "<!-- $pin scripts/netns-run bench/client/run-client.sh $build -->"
  step "device client, $mode scheduling" timeout 1800 $pin "$root/scripts/netns-run" \
    "$root/bench/client/run-client.sh" "$build" "Device client, $mode scheduling"
  echo
done
# Recording: once, default scheduling (its goals compare recording with not
# recording in the same run, and count what ost record and ost play lose).
echo "<!-- scripts/netns-run bench/record/run-record.sh $build -->"
step "recording" timeout 1800 "$root/scripts/netns-run" "$root/bench/record/run-record.sh" "$build"
echo
# Fault load: once, default scheduling (a freeze or a restart pinned to one
# CPU with its client would measure the pinning); each scenario in a
# namespace of its own.
echo "### Fault load (bench/faults/run-faults.sh $build)"
echo
step "fault load" "$root/bench/faults/run-faults.sh" "$build"
echo
# Control loops beside a CPU hog, with and without the real-time option:
# once, on two CPUs (the device on the first, the caller on the second).
echo "<!-- scripts/netns-run bench/client/run-control-loop.sh $build -->"
step "control loops" env LOOP_SIM_CPU="${LOOP_SIM_CPU:-$cpu}" LOOP_CALLER_CPU="${LOOP_CALLER_CPU:-$((cpu + 1))}" \
  timeout 1200 "$root/scripts/netns-run" "$root/bench/client/run-control-loop.sh" "$build"
echo
# Secure mode against the plain wire: once, default scheduling (its goals
# compare the two in the same run).
echo "<!-- scripts/netns-run bench/secure/run-secure.sh $build -->"
step "secure mode" timeout 1800 "$root/scripts/netns-run" "$root/bench/secure/run-secure.sh" "$build"
echo
# Across hosts: once, default scheduling; each run in a network of hosts of
# its own (scripts/netns-hosts).
echo "<!-- bench/hosts/run-hosts.sh $build $hosts_sets -->"
# shellcheck disable=SC2086
step "across hosts ($hosts_sets)" "$root/bench/hosts/run-hosts.sh" "$build" $hosts_sets
echo
if [ ${#failed[@]} -ne 0 ]; then
  echo "bench/run.sh: ${#failed[@]} steps failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "bench/run.sh: every step passed" >&2
