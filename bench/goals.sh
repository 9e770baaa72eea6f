#!/bin/sh
# The speed goals in one run: the transport exchanges interleaved round by
# round (bench_transport), zv_update from the node level, the C client and
# the Octave plug-in interleaved (bench/client/run-client.sh), each pinned to
# one CPU and then free; then the heap allocations per zv_update call
# (bench_zv_alloc). Every part runs in a network namespace of its own
# (scripts/netns-run). Prints the raw tables, then a summary table.
#   bench/goals.sh [BUILD_DIR]            (default: build/release)
# Environment: BENCH_CALLS (20000), BENCH_WARMUP (1000), BENCH_MESSAGES
# (200000), BENCH_ROUNDS (3), BENCH_CPU (0): the CPU of the pinned runs.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
calls=${BENCH_CALLS:-20000}
warmup=${BENCH_WARMUP:-1000}
messages=${BENCH_MESSAGES:-200000}
rounds=${BENCH_ROUNDS:-3}
cpu=${BENCH_CPU:-0}
export BENCH_CALLS=$calls BENCH_WARMUP=$warmup BENCH_ROUNDS=$rounds BENCH_STARTS=${BENCH_STARTS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

echo "## Speed goals, run of $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "Command: \`bench/goals.sh $*\` (BENCH_CALLS=$calls BENCH_WARMUP=$warmup BENCH_MESSAGES=$messages BENCH_ROUNDS=$rounds, pinned runs on CPU $cpu; load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
echo
for mode in pinned free; do
  if [ $mode = pinned ]; then pin="taskset -c $cpu"; else pin=; fi
  timeout 900 $pin "$root/scripts/netns-run" "$build/bench/node/bench_transport" \
    --calls "$calls" --warmup "$warmup" --messages "$messages" --rounds "$rounds" \
    --sizes 64,1024,65536 --title "Transport, $mode" | tee "$work/transport-$mode"
  timeout 1800 $pin "$root/scripts/netns-run" "$root/bench/client/run-client.sh" "$build" \
    "Device client, $mode" | tee "$work/client-$mode"
done

# The allocation count needs the device running in the same namespace.
cat >"$work/alloc.sh" <<EOF
#!/bin/sh
"$build/sim/zv_sim" >"$work/alloc-sim.log" 2>&1 &
pid=\$!
i=0
while [ ! -s "$work/alloc-sim.log" ] && [ \$i -lt 100 ]; do sleep 0.1; i=\$((i + 1)); done
"$build/bench/client/bench_zv_alloc" --calls 2000
kill -INT \$pid; wait \$pid
EOF
chmod +x "$work/alloc.sh"
"$root/scripts/netns-run" "$work/alloc.sh" >"$work/alloc" 2>/dev/null
echo
echo "Allocations: \`$(cat "$work/alloc")\`"
echo

# Median over rounds of column $3 (p50) or $4... of the rows named $2 in $1.
median() {
  awk -F'|' -v name="$2" -v col="$3" '{ n = $2; gsub(/^ +| +$/, "", n) }
    n == name && NF >= 10 { print $col + 0 }' "$1" | sort -n | awk '{ v[NR] = $1 }
    END { if (NR) printf "%.1f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.1f", a - b; else print "-" }'; }

echo "### Summary (medians over $rounds rounds; times in microseconds)"
echo
echo "| measure | pinned | free | goal |"
echo "|---|---:|---:|---|"
for what in p50 p99; do
  col=6; [ $what = p99 ] && col=8
  line="| \`Node::Request\` $what / lean raw ZeroMQ"
  for mode in pinned free; do
    n=$(median "$work/transport-$mode" "Node::Request" $col)
    r=$(median "$work/transport-$mode" "raw ZeroMQ ROUTER ping-pong" $col)
    line="$line | $n / $r = $(ratio "$n" "$r")"
  done
  goal="<= 1.05x"; [ $what = p99 ] && goal="<= 1.1x"
  echo "$line | $goal |"
done
line="| \`zv_update\` C client p50 / \`Node::Request\` p50 (against the device)"
for mode in pinned free; do
  c=$(median "$work/client-$mode" "zv_update, C client" 6)
  n=$(median "$work/client-$mode" "Node::Request (node level)" 6)
  line="$line | $c / $n = $(ratio "$c" "$n")"
done
echo "$line | <= 1.05x |"
line="| Octave plug-in p50 minus C client p50"
for mode in pinned free; do
  o=$(median "$work/client-$mode" "zv_update, Octave plug-in (tic/toc per call)" 6)
  c=$(median "$work/client-$mode" "zv_update, C client" 6)
  line="$line | $o - $c = $(minus "$o" "$c")"
done
echo "$line | <= 25 |"
line="| .oct plug-in p50 minus C client p50"
for mode in pinned free; do
  o=$(median "$work/client-$mode" "zv_update, Octave .oct plug-in (tic/toc per call)" 6)
  c=$(median "$work/client-$mode" "zv_update, C client" 6)
  line="$line | $o - $c = $(minus "$o" "$c")"
done
echo "$line | <= 25 |"
line="| its floor: the plug-in on a client that does nothing, Octave p50"
for mode in pinned free; do
  f=$(median "$work/client-$mode" "the plug-in on a client that does nothing, Octave (tic/toc per call)" 6)
  line="$line | ${f:--}"
done
echo "$line | |"
own=$(awk '{ for (i = 1; i < NF; ++i) if ($i == "own") print $(i + 1) }' "$work/alloc")
zmq=$(awk '{ for (i = 1; i < NF; ++i) if ($i == "libzmq") print $(i + 1) }' "$work/alloc")
echo "| heap allocations per \`zv_update\` call: own / libzmq | $own / $zmq | | own 0 |"
for size in "64 B" "1 KB" "64 KB"; do
  line="| pub/sub received/s, $size: Node / draining raw"
  for mode in pinned free; do
    n=$(median "$work/transport-$mode" "Node Publish/Subscribe, $size" 9)
    r=$(median "$work/transport-$mode" "raw ZeroMQ PUB/SUB, $size" 9)
    line="$line | $n / $r = $(ratio "$n" "$r")"
  done
  echo "$line | >= 0.95x |"
  line="| one-way latency p50 at 1 kHz, $size: Node / raw"
  for mode in pinned free; do
    n=$(median "$work/transport-$mode" "Node Publish/Subscribe latency, $size" 6)
    r=$(median "$work/transport-$mode" "raw ZeroMQ PUB/SUB latency, $size" 6)
    line="$line | $n / $r = $(ratio "$n" "$r")"
  done
  echo "$line | <= 1.05x |"
done
