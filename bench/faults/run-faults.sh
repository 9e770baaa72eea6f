#!/bin/sh
# Every scenario of bench_faults, each in a network namespace of its own
# (scripts/netns-run), one after the other; prints one Markdown table.
#   bench/faults/run-faults.sh BUILD_DIR [SCENARIO...]
# Default scenarios: none services publishers malformed frames kill freeze2
# freeze5. Each run is bounded by its own schedule (at most about 20 s) and
# a time limit of 120 s here.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
shift
prog=$build/bench/faults/bench_faults
if [ ! -x "$prog" ]; then
  echo "run-faults.sh: build bench_faults in $build first" >&2
  exit 2
fi
scenarios=${*:-none services publishers malformed frames kill freeze2 freeze5}
status=0
echo "| scenario | calls | failed | slowest ms | successes after deadline | sim peak RSS MB | restart/SIGCONT to first success ms |"
echo "|---|---|---|---|---|---|---|"
# What the transport writes on standard error under hostile traffic (one
# line per refused endpoint or unknown type) is counted, not shown; the
# benchmark's own lines are shown.
err=$(mktemp)
trap 'rm -f "$err"' EXIT
for s in $scenarios; do
  timeout 120 "$root/scripts/netns-run" "$prog" --scenario "$s" 2>"$err" || status=1
  grep '^bench_faults' "$err" >&2
  echo "<!-- $s: $(grep -vc '^bench_faults' "$err") other lines on standard error -->"
done
exit $status
