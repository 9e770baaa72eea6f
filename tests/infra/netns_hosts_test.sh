#!/usr/bin/env bash
# Checks scripts/netns-hosts and scripts/netns-exec: the hosts get their
# IPv4 addresses (and no IPv6 ones) and environment, a multicast datagram to
# 224.0.0.7:11319 sent with IP_MULTICAST_IF set reaches the other hosts, a
# TCP connection works between hosts, two runs side by side never see each
# other's traffic, the exit status is the command's, bad arguments are
# refused with their messages, and nothing a run started outlives it, also
# when it is stopped by a signal.
#   netns_hosts_test.sh SCRIPTS_DIR NETNS_PROBE
# Waits are for a line from a probe (read -t, ten seconds) or for a process
# to end (bounded), never a fixed pause.
set -u

if [ "${1:-}" = --inside ]; then
  inside=yes
  shift
else
  inside=no
fi

scripts=$1
probe=$2
shift 2
self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
group=224.0.0.7
port=11319

# Reads one line from descriptor $1 into the variable named $2, at most ten
# seconds; says which wait ran out when it does.
read_line() {
  if ! IFS= read -r -t 10 -u "$1" "$2"; then
    echo "timed out waiting for $3"
    return 1
  fi
}

# ---- Parts that run inside a netns-hosts network ----------------------------

inside_env() {
  echo "outer: OST_NETNS_HOSTS=$OST_NETNS_HOSTS netns-exec=$(command -v netns-exec)"
  echo "outer addresses: $(ip -o addr show | awk '{print $2, $4}' | tr '\n' ' ')"
  echo "outer routes: $(ip route show | wc -l)"
  local k
  for k in $(seq 1 "$OST_NETNS_HOSTS"); do
    netns-exec "$k" sh -c 'echo "h'"$k"': OST_IP=$OST_IP $(ip -o addr show | awk "{print \$2, \$4}" | tr "\n" " ")default=$(ip route show default | wc -l) mcast=$(ip route show 224.0.0.0/4)"'
  done
}

# Receivers on every host but 1, one datagram and END from host 1.
inside_mcast() {
  local dir k line
  dir=$(mktemp -d)
  for k in $(seq 2 "$OST_NETNS_HOSTS"); do
    mkfifo "$dir/r$k"
    netns-exec "$k" "$probe" mcast-recv $group $port "198.18.0.$k" END >"$dir/r$k" &
    exec {fd}<"$dir/r$k"
    eval "fd$k=$fd"
    read_line "$fd" line "the receiver on h$k" || return 1
    [ "$line" = ready ] || { echo "h$k: $line"; return 1; }
  done
  netns-exec 1 "$probe" mcast-send $group $port 198.18.0.1 hello || return 1
  netns-exec 1 "$probe" mcast-send $group $port 198.18.0.1 END || return 1
  for k in $(seq 2 "$OST_NETNS_HOSTS"); do
    eval "fd=\$fd$k"
    while IFS= read -r -t 10 -u "$fd" line; do echo "h$k: $line"; done
  done
  wait
  rm -rf "$dir"
}

inside_tcp() {
  local dir line port_no
  dir=$(mktemp -d)
  mkfifo "$dir/l"
  netns-exec 2 "$probe" tcp-listen 198.18.0.2 >"$dir/l" &
  exec {fd}<"$dir/l"
  read_line "$fd" line "the listener on h2" || return 1
  case $line in "ready "*) port_no=${line#ready } ;; *) echo "h2: $line"; return 1 ;; esac
  echo "h1: $(netns-exec 1 "$probe" tcp-connect 198.18.0.2 "$port_no" ping)"
  while IFS= read -r -t 10 -u "$fd" line; do echo "h2: $line"; done
  wait
  rm -rf "$dir"
}

# Run A of the isolation case: a receiver on h2; tells the driver it is
# ready through $1/a_ready, waits for "go" on $1/go (the other run has sent
# its datagram by then), then sends END from its own h1.
inside_isolated_recv() {
  local sync=$1 dir line
  dir=$(mktemp -d)
  mkfifo "$dir/r"
  netns-exec 2 "$probe" mcast-recv $group $port 198.18.0.2 END >"$dir/r" &
  exec {fd}<"$dir/r"
  read_line "$fd" line "the receiver of run A" || return 1
  echo ready >"$sync/a_ready"
  exec {go}<"$sync/go"
  read_line "$go" line "the go from the driver" || return 1
  netns-exec 1 "$probe" mcast-send $group $port 198.18.0.1 END || return 1
  while IFS= read -r -t 10 -u "$fd" line; do echo "A h2: $line"; done
  wait
  rm -rf "$dir"
}

# Run B of the isolation case: the same addresses, names and group; its own
# receiver proves the datagram was sent and delivered in its own network.
inside_isolated_send() {
  local dir line
  dir=$(mktemp -d)
  mkfifo "$dir/r"
  netns-exec 2 "$probe" mcast-recv $group $port 198.18.0.2 foreign >"$dir/r" &
  exec {fd}<"$dir/r"
  read_line "$fd" line "the receiver of run B" || return 1
  netns-exec 1 "$probe" mcast-send $group $port 198.18.0.1 foreign || return 1
  while IFS= read -r -t 10 -u "$fd" line; do echo "B h2: $line"; done
  wait
  rm -rf "$dir"
}

# Leaves a listener running on h2 and one in the outer namespace, writes
# their process ids to $1, then ends (or, with "stay", waits to be stopped).
inside_leave() {
  local out=$1 mode=$2 dir line
  dir=$(mktemp -d)
  mkfifo "$dir/h" "$dir/o"
  netns-exec 2 "$probe" tcp-listen 198.18.0.2 >"$dir/h" &
  echo $! >"$out.h2"
  "$probe" tcp-listen 127.0.0.1 >"$dir/o" &
  echo $! >"$out.outer"
  exec {fh}<"$dir/h" {fo}<"$dir/o"
  read_line "$fh" line "the listener on h2" || return 1
  read_line "$fo" line "the listener outside the hosts" || return 1
  echo ready >"$out.ready"
  if [ "$mode" = stay ]; then wait; fi
  return 0
}

if [ $inside = yes ]; then
  part=$1
  shift
  "inside_$part" "$@"
  exit $?
fi

# ---- The driver ------------------------------------------------------------

export PATH="$scripts:$PATH"
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expect NAME STATUS OUTPUT COMMAND...
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

# gone PID: true once the process has ended (or is only a zombie), at most
# five seconds.
gone() {
  local i state
  for i in $(seq 1 100); do
    [ -e "/proc/$1" ] || return 0
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
    [ "$state" = Z ] && return 0
    sleep 0.05
  done
  return 1
}

# Always run in a subshell (or with &): it becomes the netns-hosts process,
# so a signal sent to its process id reaches netns-hosts itself.
in_hosts() { # N PART ARG...
  local n=$1
  shift
  exec netns-hosts "$n" "$self" --inside "$scripts" "$probe" "$@"
}

expect "environment of three hosts" 0 "outer: OST_NETNS_HOSTS=3 netns-exec=$scripts/netns-exec
outer addresses: lo 127.0.0.1/8 
outer routes: 0
h1: OST_IP=198.18.0.1 lo 127.0.0.1/8 eth0 198.18.0.1/24 default=0 mcast=224.0.0.0/4 dev eth0 scope link 
h2: OST_IP=198.18.0.2 lo 127.0.0.1/8 eth0 198.18.0.2/24 default=0 mcast=224.0.0.0/4 dev eth0 scope link 
h3: OST_IP=198.18.0.3 lo 127.0.0.1/8 eth0 198.18.0.3/24 default=0 mcast=224.0.0.0/4 dev eth0 scope link " \
  in_hosts 3 env

expect "multicast from host 1 reaches hosts 2 and 3" 0 "h2: hello from 198.18.0.1
h2: END from 198.18.0.1
h3: hello from 198.18.0.1
h3: END from 198.18.0.1" \
  in_hosts 3 mcast

expect "TCP from host 1 to host 2" 0 "h1: echo ping
h2: ping from 198.18.0.1" \
  in_hosts 2 tcp

# Two runs at once with the same names and addresses: B's datagram is sent
# while A's receiver listens, and A receives only its own END.
mkfifo "$work/a_ready" "$work/go"
in_hosts 2 isolated_recv "$work" >"$work/a_out" 2>&1 &
a_pid=$!
exec {a_ready}<"$work/a_ready"
if read_line "$a_ready" line "run A"; then
  expect "a second run beside the first sees only its own network" 0 \
    "B h2: foreign from 198.18.0.1" in_hosts 2 isolated_send
  echo go >"$work/go"
  wait $a_pid
  a_status=$?
  expect "the first run does not see the second" 0 "A h2: END from 198.18.0.1" \
    sh -c 'cat "$1"; exit "$2"' sh "$work/a_out" $a_status
else
  failed=1
  echo "FAIL isolation: run A did not start: $(cat "$work/a_out")"
  kill $a_pid 2>/dev/null
fi

# The exit status is the command's; bad arguments are refused.
expect "status of the command" 7 "" netns-hosts 2 sh -c 'exit 7'
usage_hosts="usage: netns-hosts N COMMAND [ARG...]   (1 <= N <= 253)"
usage_exec="usage: netns-exec K COMMAND [ARG...]   (inside netns-hosts N, 1 <= K <= N)"
for args in "0 true" "254 true" "x true" "2"; do
  # shellcheck disable=SC2086
  expect "netns-hosts $args" 2 "$usage_hosts" netns-hosts $args
done
expect "netns-exec outside a run" 2 \
  "netns-exec: not inside a netns-hosts run (OST_NETNS_HOSTS is not set)" \
  env -u OST_NETNS_HOSTS "$scripts/netns-exec" 1 true
expect "netns-exec to a host that does not exist" 2 \
  "netns-exec: host 3 does not exist; this network has hosts 1 to 2" \
  netns-hosts 2 netns-exec 3 true
expect "netns-exec without a command" 2 "$usage_exec" netns-hosts 2 netns-exec 1

# Nothing outlives a run: processes left on a host and in the outer
# namespace are stopped when the command ends, and when the run is stopped
# by SIGTERM (status 143).
expect "a run that leaves processes behind" 0 "" in_hosts 2 leave "$work/left" end
for where in h2 outer; do
  if gone "$(cat "$work/left.$where")"; then
    echo "ok   the process left in $where is gone"
  else
    failed=1; echo "FAIL the process left in $where still runs"
  fi
done

in_hosts 2 leave "$work/stop" stay >"$work/stop_out" 2>&1 &
run_pid=$!
for i in $(seq 1 200); do [ -s "$work/stop.ready" ] && break; sleep 0.05; done  # at most 10 s
if [ -s "$work/stop.ready" ]; then
  kill -TERM $run_pid
  wait $run_pid
  expect "status of a run stopped by SIGTERM" 143 "" sh -c 'cat "$1"; exit "$2"' sh "$work/stop_out" $?
  for where in h2 outer; do
    if gone "$(cat "$work/stop.$where")"; then
      echo "ok   after SIGTERM the process in $where is gone"
    else
      failed=1; echo "FAIL after SIGTERM the process in $where still runs"
    fi
  done
else
  failed=1
  echo "FAIL the run to stop did not start: $(cat "$work/stop_out")"
  kill $run_pid 2>/dev/null
fi

exit $failed
