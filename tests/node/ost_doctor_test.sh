#!/usr/bin/env bash
# ost doctor in the namespace rigs, each with its verdict and exit status:
#   healthy pair        host 1 runs the simulated device, host 2 the doctor
#   another partition   the device in partition lab, the doctor in none
#   no multicast route  host 3 on its loopback, which is down: no route
#                       carries the group, the probe is never heard
#   alone               nothing else running: the verdict says so, status 3
#   and OST_IP set to an address the host does not have
#   ost_doctor_test.sh OST ZV_SIM
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

inner() {
  local ost=$1 sim=$2 work failures=0
  work=$(mktemp -d)
  fail() { echo "ost_doctor_test: $*" >&2; failures=$((failures + 1)); }
  # rig name | file | expected exit status | lines (regex) the output must hold
  expect() {
    local rig=$1 file=$2 want=$3 got=$4
    shift 4
    [ "$got" = "$want" ] || fail "[$rig] exit status $got, expected $want"
    for re in "$@"; do
      grep -q -E -- "$re" "$file" || fail "[$rig] no line /$re/"
    done
    if [ $failures -ne 0 ]; then
      echo "---- $rig" >&2; cat "$file" >&2
    fi
  }
  start_sim() {  # host, extra environment
    netns-exec "$1" env $2 "$sim" --motors 2 >"$work/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do [ -s "$work/sim.log" ] && break; sleep 0.1; done
  }
  stop_sim() { kill -TERM "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }

  start_sim 1 "OST_PARTITION="
  netns-exec 2 "$ost" doctor --for 2500 >"$work/healthy" 2>&1
  expect "healthy pair" "$work/healthy" 0 $? \
    '^address: 198\.18\.0\.2 \(from OST_IP\)$' \
    '^interfaces: .*198\.18\.0\.2' \
    '^own heartbeat: heard within 2500 ms$' \
    '^  process [-0-9a-f]{36} on host 198\.18\.0\.1, partition none$' \
    '^    offers /zarvo/corvel/Update \(service\)$' \
    '^ignored datagrams: none$' \
    '^verdict: ok: discovery works; 1 process heard in this partition$'
  stop_sim

  start_sim 1 "OST_PARTITION=lab"
  netns-exec 2 "$ost" doctor --for 2500 >"$work/partition" 2>&1
  expect "another partition" "$work/partition" 1 $? \
    '^  process [-0-9a-f]{36} on host 198\.18\.0\.1, partition \[/lab\]$' \
    '^  [0-9]+ from process [-0-9a-f]{36} on host 198\.18\.0\.1: another partition \(\[/lab\]\)$' \
    '^verdict: blocked: processes were heard only in another partition \(\[/lab\]\); this host is in partition none: set OST_PARTITION to match$'
  stop_sim

  # Nothing else running: the probe hears itself, which is not ok.
  netns-exec 2 "$ost" doctor --for 1000 >"$work/alone" 2>&1
  expect "alone" "$work/alone" 3 $? \
    '^discovery uses: eth0 198\.18\.0\.2$' \
    '^own heartbeat: heard within 1000 ms$' \
    '^verdict: alone: no other process was heard within 1000 ms$' \
    '^  2\. the network filters multicast' \
    '^  3\. a firewall drops UDP port 11319' \
    '^  4\. the wrong interface: discovery uses 198\.18\.0\.2 \(OST_IP\)'

  netns-exec 2 env OST_IP=198.51.100.7 "$ost" doctor --for 500 >"$work/badip" 2>&1
  expect "OST_IP not of this host" "$work/badip" 1 $? \
    '^address: 198\.51\.100\.7 \(from OST_IP\)$' \
    '^verdict: blocked: OST_IP is set to 198\.51\.100\.7, which is not an address of this host$'

  nsenter --net=/run/netns/h3 ip link set lo down
  netns-exec 3 env OST_IP=127.0.0.1 "$ost" doctor --for 1500 >"$work/noroute" 2>&1
  expect "no multicast route" "$work/noroute" 1 $? \
    '^own heartbeat: NOT heard within 1500 ms \(sending to the group failed\)$' \
    '^verdict: blocked: this host does not hear its own multicast heartbeat on 127\.0\.0\.1 \(sending to the group fails: is there a route for it\?\)$'

  rm -rf "$work"
  [ $failures -eq 0 ] && echo "ost_doctor_test: ok"
  return $failures
}

if [ "${1:-}" = --inner ]; then
  shift
  inner "$@"
  exit
fi
[ $# -eq 2 ] || { echo "usage: ost_doctor_test.sh OST ZV_SIM" >&2; exit 2; }
exec "$root/scripts/netns-hosts" 3 "${BASH_SOURCE[0]}" --inner "$1" "$2"
