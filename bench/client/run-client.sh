#!/bin/sh
# zv_update against the simulated device, from three callers side by side:
# Node::Request (node level), the C device client and the Octave plug-in;
# then the first call after a fresh start of the caller, 20 times each;
# then the heap allocations per call (bench_zv_alloc), beside the same
# device.
# Prints Markdown. Must run inside a network namespace of its own
# (bench/run.sh runs it through scripts/netns-run); all traffic stays on
# loopback.
#   bench/client/run-client.sh BUILD_DIR [TITLE]
# Environment: BENCH_CALLS (20000), BENCH_WARMUP (1000), BENCH_ROUNDS (3),
# BENCH_STARTS (20),
# ZV_SIM and ZV_MEXDIR to override where the simulator and plug-ins are.
set -u
build=$1
title=${2:-zv_update}
here=$(cd "$(dirname "$0")" && pwd)
calls=${BENCH_CALLS:-20000}
warmup=${BENCH_WARMUP:-1000}
starts=${BENCH_STARTS:-20}
rounds=${BENCH_ROUNDS:-3}

sim=${ZV_SIM:-$(find "$build" -name zv_sim -type f -perm -u+x 2>/dev/null | head -n 1)}
mex=$(find "$build" -name 'zv_update.mex*' -type f -not -path '*/floor/*' 2>/dev/null | head -n 1)
mexdir=${ZV_MEXDIR:-$(dirname "${mex:-.}")}
# The same plug-in on a client that does nothing (bench/client/CMakeLists.txt):
# what the host's MEX call, the input checks and the output cost alone.
floordir=$build/bench/client/floor
# The .oct build of the plug-in (what Octave gets installed), and its floor.
octdir=${ZV_OCTDIR:-$build/oct}
octfloordir=$build/bench/client/octfloor
node_bin=$build/bench/client/bench_node_update
client_bin=$build/bench/client/bench_zv_update
alloc_bin=$build/bench/client/bench_zv_alloc
if [ -z "$sim" ] || [ ! -x "$node_bin" ] || [ ! -x "$client_bin" ]; then
  echo "run-client.sh: build zv_sim, bench_node_update and bench_zv_update in $build first" >&2
  exit 2
fi

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill -INT "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$sim" >"$work/sim.log" 2>&1 &
sim_pid=$!
# Its status line says it is up; give it ten seconds.
i=0
while [ ! -s "$work/sim.log" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if [ ! -s "$work/sim.log" ]; then echo "run-client.sh: zv_sim did not start" >&2; exit 1; fi

octave_run() { # [DIR] EXPRESSION: DIR holds the plug-in (default: the real one)
  dir=$mexdir
  if [ $# -gt 1 ]; then dir=$1; shift; fi
  timeout 300 octave --no-gui --norc --quiet --no-window-system \
    --eval "addpath('$dir'); addpath('$here'); $1" 2>>"$work/octave.err"
}

have_octave=no
if command -v octave >/dev/null 2>&1 && [ -n "$mex" ]; then have_octave=yes; fi
have_floor=no
if [ $have_octave = yes ] && [ -f "$floordir/zv_update.mex" ]; then have_floor=yes; fi
have_oct=no
if [ $have_octave = yes ] && [ -f "$octdir/zv_update.oct" ]; then have_oct=yes; fi
have_octfloor=no
if [ $have_oct = yes ] && [ -f "$octfloordir/zv_update.oct" ]; then have_octfloor=yes; fi
# The three callers alternate round by round, so that a slow spell of the
# machine falls on all of them.
: >"$work/node"; : >"$work/client"; : >"$work/octave"; : >"$work/floor"
: >"$work/oct"; : >"$work/octfloor"
r=0
while [ $r -lt "$rounds" ]; do
  timeout 300 "$node_bin" --calls "$calls" --warmup "$warmup" 2>>"$work/err" | grep '^latency' >>"$work/node"
  timeout 300 "$client_bin" --calls "$calls" --warmup "$warmup" 2>>"$work/err" | grep '^latency' >>"$work/client"
  if [ $have_octave = yes ]; then
    octave_run "bench_zv_update($calls, $warmup)" | grep '^latency' >>"$work/octave"
  fi
  if [ $have_floor = yes ]; then
    octave_run "$floordir" "bench_zv_update($calls, $warmup)" | grep '^latency' >>"$work/floor"
  fi
  if [ $have_oct = yes ]; then
    octave_run "$octdir" "bench_zv_update($calls, $warmup)" | grep '^latency' >>"$work/oct"
  fi
  if [ $have_octfloor = yes ]; then
    octave_run "$octfloordir" "bench_zv_update($calls, $warmup)" | grep '^latency' >>"$work/octfloor"
  fi
  r=$((r + 1))
done

# Cold starts: a fresh caller process each time, the device already up.
: >"$work/cold_client"
: >"$work/cold_octave"
n=0
while [ $n -lt "$starts" ]; do
  timeout 30 "$client_bin" --first 2>>"$work/err" | grep '^first' >>"$work/cold_client"
  if [ $have_octave = yes ]; then
    octave_run "bench_zv_update(0, 0, 'first')" | grep '^first' >>"$work/cold_octave"
  fi
  n=$((n + 1))
done

row() { # name file: one row per round
  awk -v name="$1" '$1 == "latency" {
      printf "| %s | %d | %d | %d | %.1f | %.1f | %.1f | %.1f | %.0f |\n", name, NR, $2, $3, $4, $5, $6, $7, $9 }' "$2"
}
p50() { # median over rounds of the p50
  awk '$1 == "latency" { print $4 }' "$1" | sort -n | awk '{ v[NR] = $1 }
    END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
cold_row() { # name file ; status 0 (C client) or 0 (plug-in) is success
  sort -n -k2 "$2" | awk -v name="$1" '
    { t[NR] = $2 / 1000; if ($3 != 0) bad++ }
    END { if (NR == 0) exit;
          med = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2;
          printf "| %s | %d | %.1f | %.1f | %.1f | %d |\n", name, NR, med, t[1], t[NR], bad + 0 }'
}

echo "### $title: zv_update against the simulated device"
echo
echo "$calls calls after $warmup warm-up calls per round, one outstanding; times in microseconds."
echo
echo "| caller | round | calls | failed | p50 | p90 | p99 | max | calls/s |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
row "Node::Request (node level)" "$work/node"
row "zv_update, C client" "$work/client"
[ $have_octave = yes ] && row "zv_update, Octave plug-in (tic/toc per call)" "$work/octave"
[ $have_floor = yes ] && row "the plug-in on a client that does nothing, Octave (tic/toc per call)" "$work/floor"
[ $have_oct = yes ] && row "zv_update, Octave .oct plug-in (tic/toc per call)" "$work/oct"
[ $have_octfloor = yes ] && row "the .oct plug-in on a client that does nothing (tic/toc per call)" "$work/octfloor"
echo
awk -v n="$(p50 "$work/node")" -v c="$(p50 "$work/client")" -v o="$( [ -s "$work/octave" ] && p50 "$work/octave")" \
    -v f="$( [ -s "$work/floor" ] && p50 "$work/floor")" 'BEGIN {
  if (n > 0 && c > 0) printf "Median p50 over rounds: node level %.1f, C client %.1f", n, c;
  if (o > 0) printf ", Octave plug-in %.1f", o;
  if (f > 0) printf ", plug-in on a client that does nothing %.1f", f;
  printf "\n\n";
  if (n > 0 && c > 0) printf "C client / node level, p50: %.2fx (goal <= 1.05x)\n", c / n;
  if (c > 0 && o > 0) printf "Octave plug-in / C client, p50: %.2fx; plug-in minus C client: %.1f (goal <= 25)\n", o / c, o - c;
  if (c > 0 && o > 0 && f > 0) printf "Plug-in minus C client minus the floor: %.1f\n", o - c - f }'
awk -v c="$(p50 "$work/client")" -v o="$( [ -s "$work/oct" ] && p50 "$work/oct")" \
    -v f="$( [ -s "$work/octfloor" ] && p50 "$work/octfloor")" 'BEGIN {
  if (c > 0 && o > 0) printf ".oct plug-in / C client, p50: %.2fx; .oct plug-in minus C client: %.1f (goal <= 25)\n", o / c, o - c;
  if (f > 0) printf ".oct plug-in on a client that does nothing: %.1f\n", f }'
echo
if [ -x "$alloc_bin" ]; then
  alloc_calls=$(( calls < 2000 ? calls : 2000 ))
  alloc=$(timeout 300 "$alloc_bin" --calls "$alloc_calls" 2>>"$work/err")
  alloc_status=$?
  echo "Heap allocations per zv_update call (\`bench_zv_alloc --calls $alloc_calls\`, steady state):"
  echo
  echo "    $alloc"
  echo
else
  echo "(bench_zv_alloc is not built in $build: no allocation count)"
  echo
  alloc_status=0
fi
echo "First call after a fresh start of the caller (device already running), $starts starts; times in milliseconds:"
echo
echo "| caller | starts | median | min | max | timed out or failed |"
echo "|---|---:|---:|---:|---:|---:|"
cold_row "zv_update, C client" "$work/cold_client"
[ $have_octave = yes ] && cold_row "zv_update, Octave plug-in" "$work/cold_octave"
echo
if [ -s "$work/err" ] || [ -s "$work/octave.err" ]; then
  echo "Standard error of the callers (distinct lines):"
  echo
  cat "$work/err" "$work/octave.err" 2>/dev/null | sort | uniq -c | sort -rn | head -n 10 | sed 's/^/    /'
  echo
  echo "(Octave 7 here prints \"error: ignoring const execution_exception& while preparing to exit\" at every exit, with or without a plug-in loaded.)"
  echo
fi
# The allocation count's own verdict: a failed call fails the run.
exit $alloc_status
