#!/bin/sh
# What secure mode costs: Node::Request on the simulated device's Update
# with a key and without, interleaved in one run (a device and a caller of
# each kind side by side: processes with and without the key do not see
# each other); the first call of a fresh caller process, with and without;
# and discovery's CPU at many processes with and without (bench_discovery
# scale, every `ost discovery` process inheriting OST_KEY or not).
# Prints Markdown. Runs inside a network namespace of its own:
#   scripts/netns-run bench/secure/run-secure.sh BUILD_DIR
# Environment: BENCH_CALLS (5000 per round), BENCH_ROUNDS (6),
# BENCH_STARTS (20), BENCH_PROCESSES (200), BENCH_TOPICS (10),
# BENCH_WINDOW (5).
set -u
build=$1
calls=${BENCH_CALLS:-5000}
rounds=${BENCH_ROUNDS:-6}
starts=${BENCH_STARTS:-20}
processes=${BENCH_PROCESSES:-200}
topics=${BENCH_TOPICS:-10}
window=${BENCH_WINDOW:-5}
sim=$build/sim/zv_sim
ost=$build/transport/tools/ost
node_bin=$build/bench/client/bench_node_update
client_bin=$build/bench/client/bench_zv_update
disc_bin=$build/bench/discovery/bench_discovery
for b in "$sim" "$ost" "$node_bin" "$client_bin"; do
  [ -x "$b" ] || { echo "run-secure.sh: $b is not built" >&2; exit 2; }
done

work=$(mktemp -d)
sims=
cleanup() {
  for p in $sims; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
key=$work/key
"$ost" key new "$key" >/dev/null || exit 1

env -u OST_KEY "$sim" >"$work/sim-plain" 2>&1 &
sims="$sims $!"
OST_KEY=$key "$sim" >"$work/sim-key" 2>&1 &
sims="$sims $!"
# Both devices up before the first call.
for f in "$work/sim-plain" "$work/sim-key"; do
  i=0
  until grep -q '^zv_sim: target' "$f" || [ $i -ge 100 ]; do
    sleep 0.1; i=$((i + 1))
  done
done

echo "### Node::Request on Update, $calls calls a round, rounds interleaved (microseconds)"
echo
echo "| round | mode | calls | failed | p50 | p90 | p99 | max |"
echo "|---|---|---|---|---|---|---|---|"
r=1
while [ $r -le "$rounds" ]; do
  for mode in plain key; do
    if [ $mode = key ]; then setkey="OST_KEY=$key"; else setkey="OST_KEY="; fi
    line=$(env $setkey "$node_bin" --calls "$calls" --warmup 200 | grep '^latency')
    echo "$line" >>"$work/lat-$mode"
    echo "$line" | awk -v r=$r -v m=$mode '{printf "| %d | %s | %s | %s | %s | %s | %s | %s |\n", r, m, $2, $3, $4, $5, $6, $7}'
  done
  r=$((r + 1))
done
echo
median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }
p_plain=$(awk '{print $4}' "$work/lat-plain" | median)
p_key=$(awk '{print $4}' "$work/lat-key" | median)
echo "Median of the rounds' p50: without a key $p_plain us, with a key $p_key us; ratio $(awk -v a="$p_key" -v b="$p_plain" 'BEGIN {printf "%.3f", a / b}') (goal <= 1.15)."
echo

echo "### First call of a fresh caller process (device already running), $starts starts (milliseconds)"
echo
for mode in plain key; do
  if [ $mode = key ]; then setkey="OST_KEY=$key"; else setkey="OST_KEY="; fi
  i=0
  : >"$work/first-$mode"
  while [ $i -lt "$starts" ]; do
    env $setkey timeout 30 "$client_bin" --first 2>/dev/null | grep '^first' >>"$work/first-$mode"
    i=$((i + 1))
  done
done
echo "| mode | starts | median | max |"
echo "|---|---|---|---|"
for mode in plain key; do
  n=$(wc -l <"$work/first-$mode")
  med=$(awk '{printf "%.1f\n", $2 / 1000}' "$work/first-$mode" | median)
  max=$(awk '{printf "%.1f\n", $2 / 1000}' "$work/first-$mode" | sort -n | tail -n 1)
  echo "| $mode | $n | $med | $max |"
done
echo
head -n 1 "$work/first-key" | sed 's/^/First line of the keyed runs: /'
echo

for p in $sims; do kill "$p" 2>/dev/null; done
wait 2>/dev/null
sims=

if [ -x "$disc_bin" ] && [ "$processes" -gt 0 ]; then
  echo "### Discovery at $processes processes of $topics topics, CPU per process"
  echo
  for mode in plain key; do
    if [ $mode = key ]; then setkey="OST_KEY=$key"; else setkey="OST_KEY="; fi
    echo "Mode $mode:"
    echo
    echo '```'
    env $setkey timeout 900 "$disc_bin" scale --processes "$processes" --topics "$topics" --window "$window"
    echo '```'
    echo
  done
fi
