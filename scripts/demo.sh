#!/usr/bin/env bash
# The demo: install what is missing, build, start the simulated device,
# run examples/demo.m in Octave against it, stop the device.
#
#   scripts/demo.sh
#
# Unless OST_IP is set, all traffic stays on this machine: the run goes into
# a network namespace of its own (scripts/netns-run) when that works, and
# uses OST_IP=127.0.0.1 on the loopback otherwise. With OST_IP set, the
# device and Octave use that address.
# Environment: BUILD_DIR (default build/release), JOBS (build jobs, default
# all cores), DEMO_CALLS (default 400),
# DEMO_PNG (default $BUILD_DIR/zv_demo.png).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
case $build in /*) ;; *) build=$PWD/$build ;; esac
calls=${DEMO_CALLS:-400}
png=${DEMO_PNG:-$build/zv_demo.png}

if [ -z "${ZV_DEMO_INSIDE:-}" ]; then
  "$root/scripts/install-deps.sh"
  # Only what the demo runs, quietly: the build's output goes to a log,
  # shown (its end, and its path) only when the build fails.
  mkdir -p "$build"
  buildlog=$build/demo-build.log
  if ! {
      if [ ! -f "$build/CMakeCache.txt" ]; then
        CC=gcc CXX=g++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
      fi
      env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL cmake --build "$build" \
        -j"${JOBS:-$(nproc)}" --target zv_sim zv_update_oct zv_getdeviceinfo_oct
    } >"$buildlog" 2>&1; then
    tail -n 25 "$buildlog" >&2
    echo "demo: the build failed; its whole output is in $buildlog" >&2
    exit 1
  fi

  if [ -z "${OST_IP:-}" ]; then
    if "$root/scripts/netns-run" true 2>/dev/null; then
      exec env ZV_DEMO_INSIDE=1 BUILD_DIR="$build" DEMO_CALLS="$calls" \
        DEMO_PNG="$png" "$root/scripts/netns-run" "${BASH_SOURCE[0]}"
    fi
    echo "demo: no network namespace available; staying on 127.0.0.1"
    export OST_IP=127.0.0.1
  fi
fi

sim=$build/sim/zv_sim
mexdir=$build/mex
for f in "$sim" "$mexdir/zv_update.mex" "$mexdir/zv_getdeviceinfo.mex"; do
  [ -e "$f" ] || { echo "demo: $f is missing; build first" >&2; exit 1; }
done

log=$(mktemp)
sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill -INT "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    sed -n '2,$p' "$log"
  fi
}
cleanup() {
  stop_sim
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$sim" >"$log" 2>&1 &
sim_pid=$!
# The device prints its status line once its services are offered.
for _ in $(seq 100); do
  [ -s "$log" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^zv_sim: target' "$log"; then
  echo "demo: the simulated device did not start:" >&2
  cat "$log" >&2
  exit 1
fi
head -n 1 "$log"

octave-cli --no-gui --no-history --norc --eval "
  warning('off', 'Octave:gnuplot-graphics');
  addpath('$mexdir');
  demo_calls = $calls;
  demo_png = '$png';
  run('$root/examples/demo.m');"

stop_sim
