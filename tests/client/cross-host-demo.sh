#!/usr/bin/env bash
# examples/demo.m across two hosts: zv_sim on host 2 (198.18.0.2), Octave
# on host 1 (198.18.0.1), joined by scripts/netns-hosts.
#   cross-host-demo.sh ZV_SIM MEXDIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

inner() {
  local sim=$1 mex=$2 demo=$3 work
  work=$(mktemp -d)
  netns-exec 2 "$sim" >"$work/sim.log" 2>&1 &
  local sim_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/sim.log" ] && break
    sleep 0.1
  done
  local status=0
  netns-exec 1 octave-cli --no-gui --no-history --norc --eval "
    warning('off', 'Octave:gnuplot-graphics');
    addpath('$mex'); demo_calls = 200; demo_png = '$work/demo.png';
    run('$demo');" >"$work/octave.log" 2>&1 || status=$?
  kill -INT "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" || status=$?

  check() {
    if ! grep -q -E -- "$2" "$work/$1"; then
      echo "cross-host-demo: $1 lacks /$2/" >&2
      status=1
    fi
  }
  check sim.log '^zv_sim: target corvel, .* host 198\.18\.0\.2$'
  check sim.log '^BYE$'
  check octave.log '^Device: 12 motors, 12 joints, 4 contact sensors, 2 IMUs$'
  check octave.log '^Calls: 200 in [0-9.]+ s, [0-9.]+ calls/s, 0 failed$'
  check octave.log '^Overall RMS tracking error: [0-9.]+ rad$'
  check octave.log "^Plot saved to $work/demo.png\$"
  [ -s "$work/demo.png" ] || { echo "cross-host-demo: no plot" >&2; status=1; }
  if [ $status -ne 0 ]; then
    echo "---- octave (host 1)" >&2; cat "$work/octave.log" >&2
    echo "---- zv_sim (host 2)" >&2; cat "$work/sim.log" >&2
  else
    cat "$work/octave.log" "$work/sim.log"
  fi
  rm -rf "$work"
  return $status
}

if [ "${1:-}" = --inner ]; then
  shift
  inner "$@"
  exit
fi
[ $# -eq 2 ] || { echo "usage: cross-host-demo.sh ZV_SIM MEXDIR" >&2; exit 2; }
exec "$root/scripts/netns-hosts" 2 "${BASH_SOURCE[0]}" --inner "$1" "$2" \
  "$root/examples/demo.m"
