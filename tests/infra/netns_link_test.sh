#!/usr/bin/env bash
# Checks scripts/netns-link: each impairment does what it says, measured
# with UDP echoes between the hosts of one netns-hosts run of three hosts.
# A delay adds its round trip (and its jitter spreads it), a delay changed
# on the running link takes effect, loss drops about its share, a cut
# between two hosts blocks them and no one else until it is healed, a cut
# of one host blocks it from all, multicast dropped between two hosts
# leaves their unicast and the third host's multicast alone, a second
# network reaches the hosts on it, and bad arguments are refused.
#   netns_link_test.sh SCRIPTS_DIR NETNS_PROBE
# Every wait is bounded: echoes by the probe's own two seconds, lines from
# a probe by read -t. Round trips grow when the machine is busy (wirefilter
# and the echoes share its CPUs; on a machine shared by several builds a
# 40 ms delay was seen as 830 ms): the lower bounds are the delay's own and
# firm, the upper ones catch only gross errors (up to one second more). The
# figures are printed on every line.
set -u

scripts=$1
probe=$2
self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
group=224.0.0.7
port=11319

if [ "${3:-}" != --inside ]; then
  export PATH="$scripts:$PATH"
  failed=0
  . "$(dirname "${BASH_SOURCE[0]}")/expect.sh"
  usage_status=2
  expect "netns-link outside a run" 1 \
    "netns-link: not inside a netns-hosts run (OST_NETNS_HOSTS is not set)" \
    env -u OST_NETNS_HOSTS "$scripts/netns-link" cut 1
  expect "a host that does not exist" 1 \
    "netns-link: host 3 does not exist; this network has hosts 1 to 2" \
    netns-hosts 2 netns-link cut 3
  for args in "loss 1 101" "delay 1" "cut x" "net2 1 twice" "bogus"; do
    # shellcheck disable=SC2086
    netns-hosts 2 netns-link $args >/dev/null 2>&1
    status=$?
    if [ $status -eq $usage_status ]; then echo "ok   netns-link $args refused"
    else failed=1; echo "FAIL netns-link $args: status $status (want 2)"; fi
  done
  expect "a jitter larger than the delay" 1 \
    "netns-link: the jitter must not exceed the delay" \
    netns-hosts 2 netns-link delay 1 10 20
  netns-hosts 3 "$self" "$scripts" "$probe" --inside || failed=1
  exit $failed
fi

# ---- inside a run of three hosts -------------------------------------------

failed=0
ok() { echo "ok   $*"; }
bad() { failed=1; echo "FAIL $*"; }

# An echo responder on each host, on each of its addresses as they come.
declare -A echo_port
start_echo() { # K ADDR
  local line fd
  exec {fd}< <(netns-exec "$1" "$probe" udp-echo "$2" 120)
  if ! IFS= read -r -t 10 -u "$fd" line; then
    bad "the echo responder on $2 did not start"; return 1
  fi
  echo_port[$2]=${line#ready }
}
# ping FROM ADDR COUNT GAP_MS: sets sent, received, rtt_min, rtt_median,
# rtt_max (ms, integers; -1 when nothing came back); a host without a
# route there receives nothing.
ping_from() {
  local out
  out=$(netns-exec "$1" "$probe" udp-ping "$2" "${echo_port[$2]:-9}" "$3" "$4" 2>&1)
  sent=0 received=0 rtt_min= rtt_median= rtt_max=
  [[ $out == "sent "* ]] &&
    read -r _ sent _ received _ _ rtt_min _ rtt_median _ rtt_max _ <<<"$out"
  rtt_min=${rtt_min:--1}; rtt_median=${rtt_median:--1}; rtt_max=${rtt_max:--1}
  rtt_min=${rtt_min%.*}; rtt_median=${rtt_median%.*}; rtt_max=${rtt_max%.*}
  last="$out"
}
# reaches NAME FROM ADDR yes|no: all five echoes come back (in one of three
# tries: a busy machine can hold a frame up past the probe's wait), or none.
reaches() {
  local try
  case $4 in
    yes)
      for try in 1 2 3; do
        ping_from "$2" "$3" 5 5
        [ "$received" = 5 ] && break
      done
      [ "$received" = 5 ] && ok "$1" || bad "$1: $last" ;;
    no)
      ping_from "$2" "$3" 5 5
      [ "$received" = 0 ] && ok "$1" || bad "$1: $last" ;;
  esac
}
# in_range NAME VALUE LOW HIGH
in_range() {
  if [ "$2" -ge "$3" ] && [ "$2" -le "$4" ]; then ok "$1 ($2 in $3..$4)"
  else bad "$1: $2 not in $3..$4 ($last)"; fi
}
# mcast_heard FROM TO_K TO_IFADDR FROM_ADDR: true when one datagram from
# host FROM reaches the receiver on host TO_K; mcast_heard3: in one of
# three tries.
mcast_heard() {
  local dir line fd status=1 from_addr=$4
  dir=$(mktemp -d)
  mkfifo "$dir/r"
  netns-exec "$2" "$probe" mcast-recv $group $port "$3" END >"$dir/r" 2>/dev/null &
  local pid=$!
  exec {fd}<"$dir/r"
  if IFS= read -r -t 10 -u "$fd" line && [ "$line" = ready ]; then
    netns-exec "$1" "$probe" mcast-send $group $port "$from_addr" END
    if IFS= read -r -t 2 -u "$fd" line && [ "$line" = "END from $from_addr" ]; then
      status=0
    fi
  fi
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  exec {fd}<&-
  rm -rf "$dir"
  return $status
}

mcast_heard3() {
  mcast_heard "$@" || mcast_heard "$@" || mcast_heard "$@"
}

for k in 1 2 3; do start_echo "$k" "198.18.0.$k" || exit 1; done

ping_from 1 198.18.0.2 20 5
in_range "round trip without a delay, ms" "$rtt_median" 0 1000

netns-link delay 2 50
ping_from 1 198.18.0.2 40 10
in_range "a delay of 50 ms: median round trip, ms" "$rtt_median" 98 1100
ping_from 3 198.18.0.2 20 10
in_range "the delay is on host 2's link, seen from host 3 too" "$rtt_median" 98 1100
ping_from 1 198.18.0.3 20 5
in_range "host 1 to host 3 is not delayed" "$rtt_median" 0 1000

netns-link delay 2 40 20
ping_from 1 198.18.0.2 100 10
in_range "a delay of 40 +- 20 ms: smallest round trip, ms" "$rtt_min" 38 1080
in_range "a delay of 40 +- 20 ms: median round trip, ms" "$rtt_median" 65 1080
# A busy machine only widens the spread: the jitter shows as at least half
# of its own width.
in_range "a delay of 40 +- 20 ms: spread of the round trips, ms" "$((rtt_max - rtt_min))" 40 100000

netns-link delay 2 0
ping_from 1 198.18.0.2 20 10
in_range "the delay set back to 0 on the running link, ms" "$rtt_median" 0 1000

netns-link loss 2 20
ping_from 1 198.18.0.2 400 5
# 20 % on each of the two crossings of host 2's link: 64 % come back.
in_range "20 % loss on host 2's link, echoes back of 400" "$received" 210 300
netns-link loss 2 0
reaches "loss removed" 1 198.18.0.2 yes

netns-link loss 2 20 3
reaches "loss between hosts 2 and 3 only: host 1 is not affected" 1 198.18.0.2 yes
netns-link loss 2 0 3

netns-link cut 1 2
reaches "cut between hosts 1 and 2: 1 to 2 blocked" 1 198.18.0.2 no
reaches "cut between hosts 1 and 2: 2 to 1 blocked" 2 198.18.0.1 no
reaches "cut between hosts 1 and 2: 1 to 3 passes" 1 198.18.0.3 yes
reaches "cut between hosts 1 and 2: 3 to 2 passes" 3 198.18.0.2 yes
netns-link heal 1 2
reaches "healed: 1 to 2 passes again" 1 198.18.0.2 yes

netns-link delay 2 10
netns-link cut 2
reaches "host 2 cut from all (while delayed): 1 to 2 blocked" 1 198.18.0.2 no
reaches "host 2 cut from all (while delayed): 3 to 2 blocked" 3 198.18.0.2 no
reaches "host 2 cut from all: 1 to 3 passes" 1 198.18.0.3 yes
netns-link heal 2
reaches "host 2 healed" 3 198.18.0.2 yes
netns-link delay 2 0

netns-link nomcast 1 2
if mcast_heard 1 2 198.18.0.2 198.18.0.1; then bad "multicast dropped: host 2 heard host 1"
else ok "multicast dropped between hosts 1 and 2: not heard"; fi
if mcast_heard3 1 3 198.18.0.3 198.18.0.1; then ok "multicast from host 1 still reaches host 3"
else bad "multicast from host 1 did not reach host 3"; fi
reaches "multicast dropped: unicast 1 to 2 passes" 1 198.18.0.2 yes
netns-link mcast 1 2
if mcast_heard3 1 2 198.18.0.2 198.18.0.1; then ok "multicast back between hosts 1 and 2"
else bad "multicast not back between hosts 1 and 2"; fi

netns-link net2 1
netns-link net2 3 only
start_echo 3 198.19.0.3
start_echo 1 198.19.0.1
reaches "second network: host 1 reaches 198.19.0.3" 1 198.19.0.3 yes
reaches "host 3 on the second network only: 198.18.0.3 is gone" 1 198.18.0.3 no
reaches "host 2 is not on the second network" 2 198.19.0.3 no
if mcast_heard3 3 1 198.19.0.1 198.19.0.3; then ok "multicast on the second network, host 3 to host 1"
else bad "multicast on the second network did not reach host 1"; fi
addrs=$(netns-exec 1 ip -o -4 addr show | awk '{print $2, $4}' | tr '\n' ' ')
[ "$addrs" = "lo 127.0.0.1/8 eth0 198.18.0.1/24 eth1 198.19.0.1/24 " ] &&
  ok "host 1 has both addresses" || bad "host 1's addresses: $addrs"

netns-link clear
[ -z "$(netns-link show)" ] && ok "clear removes every rule" || bad "rules left after clear"
exit $failed
