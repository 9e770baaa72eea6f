#!/usr/bin/env bash
# Run one Octave test script against a device started beside it, in the
# current network namespace (ctest runs this through scripts/netns-run).
#
#   run-octave-test.sh --mex DIR --script FILE [--device "CMD ARGS"]
#                      [--eval CODE] [--expect LINE]...
#
# --device   started first; the test goes on once it has printed a line
#            (its status or "ready" line), and it is stopped at the end.
# --eval     Octave code run before the script (e.g. a variable).
# --expect   a line that must appear in the combined console output
#            (stdout and stderr); several must appear in the given order.
# The test fails when Octave fails (a script error) or a line is missing.
set -euo pipefail

mex= script= device= prelude= expects=()
while [ $# -gt 0 ]; do
  case $1 in
    --mex) mex=$2; shift 2 ;;
    --script) script=$2; shift 2 ;;
    --device) device=$2; shift 2 ;;
    --eval) prelude=$2; shift 2 ;;
    --expect) expects+=("$2"); shift 2 ;;
    *) echo "run-octave-test: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$mex" ] && [ -n "$script" ] || { echo "run-octave-test: --mex and --script are required" >&2; exit 2; }

work=$(mktemp -d)
dev_pid=
cleanup() {
  if [ -n "$dev_pid" ]; then
    kill -TERM "$dev_pid" 2>/dev/null || true
    wait "$dev_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$device" ]; then
  # shellcheck disable=SC2086
  $device >"$work/device.log" 2>&1 &
  dev_pid=$!
  # Up to 90 s: a device under wine (a fresh prefix, many tests starting
  # at once) can take tens of seconds to print its first line. The wait
  # ends as soon as it does, or as soon as the device exits.
  for _ in $(seq 900); do
    [ -s "$work/device.log" ] && break
    kill -0 "$dev_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$work/device.log" ]; then
    echo "run-octave-test: the device did not start: $device" >&2
    exit 1
  fi
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
status=0
octave-cli --no-gui --no-history --norc --eval "
  addpath('$mex'); addpath('$here/octave');
  $prelude
  run('$script');" >"$work/console.log" 2>&1 || status=$?

# The lines must come in order: search each after the previous one.
from=1
for line in "${expects[@]}"; do
  at=$(tail -n +"$from" "$work/console.log" | grep -n -x -F -m 1 -- "$line" | cut -d: -f1 || true)
  if [ -z "$at" ]; then
    echo "run-octave-test: missing (in this order): $line" >&2
    status=1
    break
  fi
  from=$((from + at))
done

if [ $status -ne 0 ]; then
  echo "---- console" >&2; cat "$work/console.log" >&2
  [ -n "$device" ] && { echo "---- device" >&2; cat "$work/device.log" >&2; }
else
  cat "$work/console.log"
fi
exit $status
