#!/bin/sh
# The recording goals in one run, inside the current network namespace
# (bench/run.sh runs it through scripts/netns-run; all traffic stays on
# loopback). Prints Markdown.
#   bench/record/run-record.sh BUILD_DIR
# Environment: RECORD_SECONDS (60): seconds recorded (and as many not) in
# the client loop, and seconds of the topic runs; RECORD_CALLS (600000):
# calls in the recording read into Octave.
set -u
build=$1
seconds=${RECORD_SECONDS:-60}
calls=${RECORD_CALLS:-600000}
root=$(cd "$(dirname "$0")/../.." && pwd)
client=$build/bench/record/record_client_bench
topics=$build/bench/record/record_topics_bench
ost=$build/transport/tools/ost
sim=$build/sim/zv_sim
mexdir=$build/mex
work=$(mktemp -d)
pids=
cleanup() {
  for p in $pids; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
# until_line FILE PATTERN SECONDS
until_line() {
  i=0; while [ $i -lt $(($3 * 10)) ]; do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; i=$((i + 1)); done
  return 1
}
# until_gone PID SECONDS
until_gone() {
  i=0; while [ $i -lt $(($2 * 10)) ]; do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; i=$((i + 1)); done
  return 1
}

echo "### Recording (bench/record/run-record.sh, $seconds s runs, $calls calls read)"
echo

# 1. The 1 kHz loop, recording every other second.
"$sim" >"$work/sim.log" 2>&1 &
sim_pid=$!; pids="$pids $sim_pid"
until_line "$work/sim.log" . 10
"$client" loop "$work" --seconds "$seconds" >"$work/loop" 2>"$work/loop.err"
kill -INT $sim_pid; wait $sim_pid 2>/dev/null
echo "zv_update at 1 kHz against zv_sim, one-second blocks, recording every other block (to a file of its own): times in microseconds."
echo
echo "| blocks | calls | failed | p50 | p90 | p99 | max |"
echo "|---|---:|---:|---:|---:|---:|---:|"
awk '$2 == "latency" { printf "| %s | %d | %d | %.1f | %.1f | %.1f | %.1f |\n", ($1 == "on" ? "recording" : "not recording"), $3, $4, $5, $6, $7, $8 }' "$work/loop"
awk '$2 == "latency" { p50[$1] = $5; p99[$1] = $7 }
  END { if (p50["off"] > 0) printf "\np50 %+.1f %%, p99 %+.1f %% recording against not (goals: <= +5 %%, <= +10 %%)\n", 100 * (p50["on"] / p50["off"] - 1), 100 * (p99["on"] / p99["off"] - 1) }' "$work/loop"
echo
grep '^recorded' "$work/loop" | sed 's/^/    /'
echo
[ -s "$work/loop.err" ] && { echo "Standard error:"; sort "$work/loop.err" | uniq -c | head -n 5 | sed 's/^/    /'; echo; }

# The recorder's own cost, without the network and the device's noise.
"$client" local "$work" 200000 >"$work/local" 2>&1
echo "The same call answered by a responder in the caller's process (no network, no device), 100,000 calls each way in alternating blocks of 1,000: what the recorder itself adds to a call."
echo
echo "| blocks | calls | failed | p50 | p90 | p99 | max |"
echo "|---|---:|---:|---:|---:|---:|---:|"
awk '$2 == "latency" { printf "| %s | %d | %d | %.2f | %.2f | %.2f | %.1f |\n", ($1 == "local-on" ? "recording" : "not recording"), $3, $4, $5, $6, $7, $8 }' "$work/local"
echo

# 2. A long recording into Octave.
"$client" make "$work/long.mcap" "$calls" >"$work/make" 2>&1
if command -v octave >/dev/null 2>&1 && [ -f "$mexdir/zv_readrecording.mex" ]; then
  timeout 300 octave --no-gui --norc --quiet --no-window-system --eval "
    addpath('$mexdir'); zv_readrecording('$work/long.mcap'); clear ans;
    for k = 1:3
      t0 = tic(); rec = zv_readrecording('$work/long.mcap'); t(k) = toc(t0);
      n = numel(rec.update.time); clear rec;
    end
    printf('read %d calls: %.2f %.2f %.2f s\n', n, t);" >"$work/read" 2>&1
  echo "Reading a recording of $calls calls ($(sed -n 's/.* calls, \([0-9]*\) bytes/\1/p' "$work/make") bytes) into Octave with zv_readrecording, three times after one warm-up read (goal <= 5 s):"
  echo
  sed 's/^/    /' "$work/read"
  echo
fi
rm -f "$work/long.mcap"

# 3. ost record of 4 topics at 1 kHz against a counting subscriber.
n=$((seconds * 1000 * 4))
"$topics" count 4 $n $((seconds + 60)) >"$work/count" 2>&1 &
count_pid=$!; pids="$pids $count_pid"
"$ost" record -o "$work/topics.mcap" -n $n --type zarvo.comm.msgs.zvSensor \
  --topic /bench/t0 --topic /bench/t1 --topic /bench/t2 --topic /bench/t3 >"$work/rec" 2>&1 &
rec_pid=$!; pids="$pids $rec_pid"
until_line "$work/count" subscribed 10
"$topics" pub "$seconds" 1000 4 2 >"$work/pub" 2>&1
until_gone $count_pid 30
until_gone $rec_pid 30 || kill -INT $rec_pid
wait $rec_pid 2>/dev/null
echo "ost record of 4 topics at 1 kHz each for $seconds s, beside a subscriber that counts (goal: 0 missing):"
echo
{ cat "$work/pub"; cat "$work/count"; cat "$work/rec"; } | sed 's/^/    /'
"$ost" record --info "$work/topics.mcap" | sed 's/^/    /'
echo

# 4. ost play of that recording against a subscriber that notes arrivals.
"$topics" count 4 $n $((seconds + 60)) "$work/times" >"$work/count2" 2>&1 &
count_pid=$!; pids="$pids $count_pid"
until_line "$work/count2" subscribed 10
"$ost" play "$work/topics.mcap" --wait 20000 >"$work/play" 2>&1
until_gone $count_pid 30
"$topics" timing "$work/topics.mcap" "$work/times" 1 >"$work/timing" 2>&1
echo "ost play of it: intervals between consecutive arrivals against the recorded ones (goal: p99 within 1 ms):"
echo
{ cat "$work/play"; cat "$work/count2"; cat "$work/timing"; } | sed 's/^/    /'
echo
