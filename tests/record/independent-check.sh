#!/usr/bin/env bash
# The independent reader on files of every kind this project writes: the
# MCAP unit's own (each compression, small and large chunks) and a
# recording of the device client (OST_RECORD, through zv_call against the
# simulated device). Runs in a network namespace of its own (ctest runs it
# through scripts/netns-run).
#   independent-check.sh MCAP_DUMP ZV_SIM ZV_CALL
set -uo pipefail
dump=$1 sim=$2 call=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && { kill -TERM "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
files=()
for c in none zstd lz4; do
  for chunk in 300 1048576; do
    "$dump" --sample "$work/unit-$c-$chunk.mcap" "$c" "$chunk" || exit 1
    files+=("$work/unit-$c-$chunk.mcap")
  done
done
"$sim" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.log" ] && break; sleep 0.1; done
OST_RECORD=$work/client.mcap "$call" update 2 0.3 300 >"$work/call.log" 2>&1 ||
  { echo "independent-check: zv_call failed: $(cat "$work/call.log")" >&2; exit 1; }
files+=("$work/client.mcap")
"$here/compare-readers.sh" "$dump" "${files[@]}"
