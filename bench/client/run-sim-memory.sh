#!/bin/bash
# The simulated device's memory under calls from many clients: zv_sim's
# resident size before, and after SIM_MEMORY_SECONDS-long bursts of calls
# from bench_node_update stamped in turn with SIM_MEMORY_CLIENTS client
# identifiers (more than the device's 60 s window, so its bookkeeping is
# at its largest). Prints one Markdown row per device program given.
# Must run inside a network namespace of its own (scripts/netns-run).
#   bench/client/run-sim-memory.sh BUILD_DIR [ZV_SIM...]
# Environment: SIM_MEMORY_CLIENTS (1000), SIM_MEMORY_CALLS (700000).
set -u
build=$1; shift
sims=("$@")
[ ${#sims[@]} -eq 0 ] && sims=("$build/sim/zv_sim")
clients=${SIM_MEMORY_CLIENTS:-1000}
calls=${SIM_MEMORY_CALLS:-700000}
caller=$build/bench/client/bench_node_update
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
echo "| device | clients | calls | calls/s | RSS before (KB) | RSS after (KB) | growth per client (bytes) |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for sim in "${sims[@]}"; do
  "$sim" >"$work/sim.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do [ -s "$work/sim.log" ] && break; sleep 0.1; done
  # One client first, so that the transport's own memory is in "before".
  "$caller" --calls 2000 --warmup 0 >/dev/null 2>&1
  before=$(rss $pid)
  line=$("$caller" --calls "$calls" --warmup 0 --clients "$clients" 2>/dev/null)
  after=$(rss $pid)
  rate=$(awk '{ printf "%.0f", $9 }' <<<"$line")
  kill -INT $pid; wait $pid 2>/dev/null
  echo "| $sim | $clients | $calls | $rate | $before | $after | $(( (after - before) * 1024 / clients )) |"
done
