#!/bin/bash
# Control loops against the simulated device on a busy computer: the C
# client at 1 kHz (bench_control_loop) and the Octave plug-in at 500 Hz
# (control_loop.m), each for LOOP_SECONDS, in three settings: quiet, with a
# CPU hog (one busy process per CPU) on the CPUs of the device and the
# caller, and with the hog and the real-time option (zv_sim --realtime P,
# the caller's transport threads through OST_REALTIME=P, and the calling
# thread itself through chrt -f P-5, below the transport's threads so that
# they always run when a reply arrives). Prints Markdown. Must run inside
# a network namespace of its own (scripts/netns-run); all traffic stays on
# loopback.
#   bench/client/run-control-loop.sh BUILD_DIR
# Environment: LOOP_SECONDS (60), LOOP_SIM_CPU (0), LOOP_CALLER_CPU (1),
# LOOP_PRIORITY (20), LOOP_MODES ("quiet hog realtime").
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
seconds=${LOOP_SECONDS:-60}
sim_cpu=${LOOP_SIM_CPU:-0}
caller_cpu=${LOOP_CALLER_CPU:-1}
prio=${LOOP_PRIORITY:-20}
modes=${LOOP_MODES:-quiet hog realtime}
sim=$build/sim/zv_sim
loop=$build/bench/client/bench_control_loop
# The .oct build (what Octave gets installed), else the MEX build.
mex=
for f in "$build/oct/zv_update.oct" "$build/mex/zv_update.mex"; do
  [ -f "$f" ] && { mex=$f; break; }
done
mexdir=$(dirname "${mex:-.}")
if [ ! -x "$sim" ] || [ ! -x "$loop" ]; then
  echo "run-control-loop.sh: build zv_sim and bench_control_loop in $build first" >&2
  exit 2
fi

work=$(mktemp -d)
pids=() hogs=()
stop_all() {
  # A background job of a script ignores SIGINT: the hogs get SIGTERM.
  for p in "${hogs[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null; done
  for p in "${pids[@]}" "${hogs[@]}"; do wait "$p" 2>/dev/null; done
  pids=() hogs=()
}
trap 'stop_all; rm -rf "$work"' EXIT INT TERM

echo "### Control loops on a busy computer ($seconds s each; device on CPU $sim_cpu, caller on CPU $caller_cpu)"
echo
echo "| setting | caller | calls | missed periods | failed | max call (us) | p50 call (us) | p99 call (us) |"
echo "|---|---|---:|---:|---:|---:|---:|---:|"
for mode in $modes; do
  sim_args=() caller=() env_rt=()
  if [ "$mode" = realtime ]; then
    sim_args=(--realtime "$prio")
    caller=(chrt -f $((prio - 5)))
    env_rt=(OST_REALTIME=$prio)
  fi
  taskset -c "$sim_cpu" "$sim" "${sim_args[@]}" >"$work/sim.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/sim.log" ] && break; sleep 0.1; done
  if [ "$mode" != quiet ]; then
    for cpu in $(echo "$sim_cpu $caller_cpu" | tr ' ' '\n' | sort -u); do
      taskset -c "$cpu" sh -c 'while :; do :; done' &
      hogs+=($!)
    done
  fi
  line=$(env "${env_rt[@]}" taskset -c "$caller_cpu" "${caller[@]}" "$loop" \
    --hz 1000 --seconds "$seconds" 2>>"$work/err" | grep '^loop')
  read -r _ n missed failed max p50 p99 _ <<<"$line"
  echo "| $mode | C client, 1 kHz | $n | $missed | $failed | $max | $p50 | $p99 |"
  if [ -n "$mex" ] && command -v octave >/dev/null 2>&1; then
    line=$(env "${env_rt[@]}" taskset -c "$caller_cpu" "${caller[@]}" \
      octave --no-gui --norc --quiet --no-window-system \
      --eval "addpath('$mexdir'); addpath('$here'); control_loop(500, $seconds)" \
      2>>"$work/err" | grep '^loop')
    read -r _ n past failed max p50 p99 <<<"$line"
    echo "| $mode | Octave plug-in ($(basename "$mex")), 500 Hz | $n | $past | $failed | $max | $p50 | $p99 |"
  fi
  stop_all
done
echo
if [ -s "$work/err" ]; then
  echo "Messages of the callers:"; echo; sed 's/^/    /' "$work/err" | sort | uniq -c | head -20
fi
