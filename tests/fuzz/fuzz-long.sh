#!/bin/sh
# The long fuzzing run: every fuzzer of the fuzz tree for at least
# FUZZ_RUNS executions in all (default 10,000,000 each), split over
# FUZZ_JOBS processes (default 2) that share one corpus per target, starting
# from the committed seeds. Prints per target the executions done and the
# findings (crash-, leak-, timeout- and oom- files, kept in the work folder).
# FUZZ_TARGETS chooses targets (default: packet discovery node mcap), FUZZ_MAX_LEN
# the longest input (4096), FUZZ_KEEP=1 keeps an earlier run's corpus, and
# FUZZ_WORK the work folder (build/fuzz/fuzz-long). Exit status
# 1 if any target found something or did not finish.
#   tests/fuzz/fuzz-long.sh [FUZZ_BUILD_DIR]   (default build/fuzz; `make fuzz-long`)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/fuzz}
runs=${FUZZ_RUNS:-10000000}
maxlen=${FUZZ_MAX_LEN:-4096}
jobs=${FUZZ_JOBS:-2}
work=${FUZZ_WORK:-$build/fuzz-long}
per=$(( (runs + jobs - 1) / jobs ))
status=0
mkdir -p "$work"
for target in ${FUZZ_TARGETS:-packet discovery node mcap}; do
  prog=$build/tests/fuzz/${target}_fuzzer
  [ -x "$prog" ] || { echo "$target: not built in $build"; continue; }
  dir=$work/$target
  # FUZZ_KEEP=1 goes on from the corpus of an earlier run.
  [ "${FUZZ_KEEP:-0}" = 1 ] || rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  if [ -d "$root/tests/fuzz/corpus" ] && [ $target = packet ]; then
    cp "$root/tests/fuzz/corpus/"* "$dir/corpus/"
  fi
  # The node fuzzer opens a discovery socket: each of its processes runs in
  # a network namespace of its own.
  # ZeroMQ keeps buffers from one input to the next, so its per-input
  # leak check would fire on nearly every input and rerun it under the
  # leak checker; leaks are still reported when each process ends.
  wrap=
  extra=
  if [ $target = node ]; then wrap=$root/scripts/netns-run; extra=-detect_leaks=0; fi
  start=$(date +%s)
  j=0
  while [ $j -lt "$jobs" ]; do
    # Findings are written to the findings folder; ASan writes its report
    # into the job's log.
    $wrap "$prog" $extra -runs=$per -seed=$((j + 1)) -max_len=$maxlen -print_final_stats=1 \
      -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/job$j.log" 2>&1 &
    j=$((j + 1))
  done
  wait
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir"/job*.log | awk '{s += $1} END {print s + 0}')
  findings=$(ls "$dir/findings" | wc -l)
  echo "$target: $done_runs executions in $(( $(date +%s) - start )) s on $jobs processes, $findings findings, corpus $(ls "$dir/corpus" | wc -l) inputs"
  if [ "$findings" -ne 0 ] || [ "$done_runs" -lt "$runs" ]; then status=1; fi
done
exit $status
