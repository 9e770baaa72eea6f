#!/bin/bash
# How often an idle simulated device wakes: the context switches of all
# zv_sim's threads (voluntary and not, from /proc/PID/task/*/status) and
# its CPU time over SIM_IDLE_SECONDS, once right after its start and once
# after a second of commands at 1 kHz (the model moved, then came to
# rest). Prints one Markdown row per device program and case.
# Must run inside a network namespace of its own (scripts/netns-run).
#   bench/client/run-sim-idle.sh BUILD_DIR [ZV_SIM...]
# Environment: SIM_IDLE_SECONDS (10).
set -u
build=$1; shift
sims=("$@")
[ ${#sims[@]} -eq 0 ] && sims=("$build/sim/zv_sim")
secs=${SIM_IDLE_SECONDS:-10}
loop=$build/bench/client/bench_control_loop
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
switches() {
  local s=0 v
  for t in /proc/$1/task/*; do
    v=$(awk '/^voluntary_ctxt_switches/ { a = $2 } /^nonvoluntary_ctxt_switches/ { b = $2 } END { print a + b }' "$t/status" 2>/dev/null)
    s=$((s + ${v:-0}))
  done
  echo $s
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
echo "| device | case | wake-ups/s | CPU (% of a core) |"
echo "|---|---|---:|---:|"
for sim in "${sims[@]}"; do
  for case in "just started" "after 1 s of commands at 1 kHz"; do
    "$sim" >"$work/sim.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do [ -s "$work/sim.log" ] && break; sleep 0.1; done
    if [ "$case" != "just started" ]; then
      "$loop" --hz 1000 --seconds 1 >/dev/null 2>&1
    fi
    # Past the hold (500 ms) and the model's coming to rest.
    sleep 3
    a=$(switches $pid); c0=$(ticks $pid)
    sleep "$secs"
    b=$(switches $pid); c1=$(ticks $pid)
    kill -INT $pid; wait $pid 2>/dev/null
    echo "| $sim | $case | $(( (b - a) / secs )) | $(awk -v t=$((c1 - c0)) -v hz=$hz -v s=$secs 'BEGIN { printf "%.2f", 100 * t / hz / s }') |"
  done
done
