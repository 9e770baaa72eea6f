#!/usr/bin/env bash
# The scenarios across hosts (tests/hosts/hosts_scenarios.py), each in a
# network of three hosts of its own (scripts/netns-hosts), with the link
# faults of scripts/netns-link. Prints Markdown: one table per matrix, one
# row per run, with the figures and the goals it met or missed.
#   bench/hosts/run-hosts.sh BUILD_DIR [short|long|twoif|reconnect]...
# short (the default, about 3 minutes): one run of each fault.
# long: the whole matrix (cuts of 10, 30, 60 and 90 s; delay 0 to
#   800 ms in steps of 100, from the first call and as a step; loss 1, 5
#   and 20 % for 60 s; delay 2+-1, 20+-10 and 100+-50 ms for 60 s; about
#   25 minutes with four at once).
# reconnect: plain ZeroMQ (bench/hosts/zmq_reconnect) across cuts of 10,
#   30 and 60 s with each way of noticing a dead connection,
#   BENCH_HOSTS_REPEAT (default 2) runs each, and what each costs on idle
#   connections (about 20 minutes with six at once).
# twoif: hosts on two networks, OST_IP unset: the device on both (a client
#   on each network), a client on both, both on both, the device's second
#   interface coming up while it runs; BENCH_HOSTS_REPEAT (default 5) runs
#   each (about 1 minute).
# Runs BENCH_HOSTS_PARALLEL (default 4) networks at once: each is its own,
# and the runs mostly wait. Every run is bounded by its own schedule and a
# time limit of 400 s here.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: run-hosts.sh BUILD_DIR [short|long|twoif|reconnect]...}
shift
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
sets=${*:-short}
parallel=${BENCH_HOSTS_PARALLEL:-4}
driver=(python3 "$root/tests/hosts/hosts_scenarios.py" --scripts "$root/scripts"
  --sim "$build/sim/zv_sim" --ost "$build/transport/tools/ost"
  --client "$build/tests/hosts/hosts_client" --peer "$build/tests/hosts/hosts_peer"
  --lag "$build/tests/hosts/libmonotonic_lag.so"
  --zmq "$build/bench/hosts/zmq_reconnect" --markdown)
for p in sim/zv_sim tests/hosts/hosts_client bench/hosts/zmq_reconnect; do
  [ -x "$build/$p" ] || { echo "run-hosts.sh: build $p in $build first" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# one WORK N OPTIONS...: one run of the driver; its row goes to WORK/row.N.
one() {
  local work=$1 n=$2 out driver
  shift 2
  mapfile -t driver <<<"$HOSTS_DRIVER"
  out=$(timeout 400 "${driver[@]}" "$@" 2>/dev/null) || true
  [ -n "$out" ] || out="| $* | (no figures: the run did not finish) | |"
  printf '%s\n' "$out" >"$work/row.$n"
}

# table TITLE < RUNS: each line of RUNS is one run (a scenario and its
# options); `parallel` of them at once; the rows come out in the order given.
table() {
  local title=$1 i=0 line
  echo "### $title"
  echo
  echo "| scenario | figures | goals |"
  echo "|---|---|---|"
  rm -f "$work"/row.*
  while IFS= read -r line; do
    [ -z "$line" ] && continue
    i=$((i + 1))
    printf '%s %05d %s\n' "$work" "$i" "$line"
  done | xargs -P "$parallel" -L 1 bash -c 'one "$@"' one
  cat "$work"/row.* 2>/dev/null
  echo
}
export -f one
# xargs's shells get the driver's words one a line.
HOSTS_DRIVER=$(printf '%s\n' "${driver[@]}")
export HOSTS_DRIVER
for set in $sets; do
  case $set in
    short)
      table "Across hosts, short form" <<'EOF'
baseline --seconds 10
cut --cut 10 --after 20
twoif-device
twoif-client
twoif-both
nomcast
delay --delay 500 --mode first --seconds 10
delay --delay 500 --mode step --seconds 10
clockstop --stop 3 --after 10
poison --after 10
loss --loss 5 --seconds 20
jitter --delay 20 --jitter 10 --seconds 20
EOF
      ;;
    long)
      {
        for c in 10 30 60 90; do echo "cut --cut $c --after $((c + 10))"; done
        echo "twoif-device"; echo "twoif-client"; echo "twoif-both"
        for d in 0 100 200 300 400 500 600 700 800; do
          for m in first step; do echo "delay --delay $d --mode $m --seconds 20"; done
        done
        echo "clockstop --stop 3 --after 65"
        echo "poison --after 65"
        echo "poison --stamp max --after 20"
        for l in 1 5 20; do echo "loss --loss $l --seconds 60"; done
        echo "jitter --delay 2 --jitter 1 --seconds 60"
        echo "jitter --delay 20 --jitter 10 --seconds 60"
        echo "jitter --delay 100 --jitter 50 --seconds 60"
      } | table "Across hosts, the whole matrix"
      ;;
    twoif)
      {
        for s in twoif-device twoif-client twoif-both twoif-late; do
          for _ in $(seq "${BENCH_HOSTS_REPEAT:-5}"); do echo "$s"; done
        done
      } | table "Across hosts: two networks, OST_IP unset"
      ;;
    reconnect)
      # Each alone, then the combinations that mend what each alone misses:
      # a connect attempt stuck in SYN back-off (ct), a stalled connection
      # that still holds a peer's identity on a bound ROUTER (handover).
      mechs="none hb:500:1500 hb:1000:3000 hb:2000:6000 maxrt:2000 ka:1:1:3 heard:3000
        hb:1000:3000+ct:250 hb:2000:6000+ct:250 maxrt:2000+handover
        heard:3000+handover heard:3000+handover+ct:250 hb:1000:3000+handover+ct:250"
      {
        for c in 10 30 60; do
          for m in $mechs; do
            for _ in $(seq "${BENCH_HOSTS_REPEAT:-2}"); do
              echo "rawzmq --mech $m --cut $c --after $((c + 10))"
            done
          done
        done
        # The kernel's cap on TCP's back-off (Linux 6.15 and later), beside.
        for c in 10 30; do
          for m in none hb:1000:3000+ct:250; do
            echo "rawzmq --mech $m --rto-max 1000 --cut $c --after $((c + 10))"
          done
        done
      } | table "Plain ZeroMQ across a cut: ways of noticing a dead connection"
      {
        for m in $mechs; do echo "rawzmq-idle --mech $m --seconds 10"; done
      } | table "Plain ZeroMQ: TCP segments a second on the client's three idle connections"
      ;;
    *) echo "run-hosts.sh: unknown set $set (short, long, twoif, reconnect)" >&2; exit 2 ;;
  esac
done
