#!/usr/bin/env bash
# Checks scripts/netns-run: the command sees only lo, up, and
# OST_IP=127.0.0.1; a multicast datagram to 224.0.0.7:11319 goes round on
# lo; two runs side by side do not see each other's datagrams; the status
# is the command's; no command is refused with the usage line.
#   netns_run_test.sh SCRIPTS_DIR NETNS_PROBE
set -u
if [ "${1:-}" = --inside ]; then
  probe=$3
  group=224.0.0.7
  port=11319
  case $2 in
    env)
      echo "OST_IP=$OST_IP"
      ip -o link show | awk '{print $2, ($3 ~ /UP/ ? "up" : "down")}'
      ;;
    mcast) # receive what this namespace sends, ending with END
      dir=$(mktemp -d)
      mkfifo "$dir/r"
      "$probe" mcast-recv $group $port 127.0.0.1 END >"$dir/r" &
      exec {fd}<"$dir/r"
      IFS= read -r -t 10 -u "$fd" line && [ "$line" = ready ] || { echo "no ready: $line"; exit 1; }
      [ -n "${4:-}" ] && { echo ready >"$4/ready"; exec {go}<"$4/go"; read -r -t 10 -u "$go" _; }
      "$probe" mcast-send $group $port 127.0.0.1 "${5:-own}"
      "$probe" mcast-send $group $port 127.0.0.1 END
      while IFS= read -r -t 10 -u "$fd" line; do echo "$line"; done
      wait
      rm -rf "$dir"
      ;;
  esac
  exit 0
fi

scripts=$1
probe=$2
self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
run=$scripts/netns-run
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expect NAME STATUS OUTPUT COMMAND...
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

expect "only lo, up, and OST_IP" 0 "OST_IP=127.0.0.1
lo: up" "$run" "$self" --inside env "$probe"
expect "multicast goes round on lo" 0 "own from 127.0.0.1
END from 127.0.0.1" "$run" "$self" --inside mcast "$probe"
expect "status of the command" 3 "" "$run" sh -c 'exit 3'
expect "no command" 2 "usage: netns-run COMMAND [ARG...]" "$run"

# Run A listens and waits; run B sends "foreign" in its own namespace; then
# A sends its own datagrams: A must see only those.
mkfifo "$work/ready" "$work/go"
"$run" "$self" --inside mcast "$probe" "$work" a-own >"$work/a" 2>&1 &
a_pid=$!
exec {ready}<"$work/ready"
if IFS= read -r -t 10 -u "$ready" _; then
  expect "a second run sees only its own datagrams" 0 "foreign from 127.0.0.1
END from 127.0.0.1" "$run" "$self" --inside mcast "$probe" "" foreign
  echo go >"$work/go"
  wait $a_pid
  expect "the first run does not see the second" 0 "a-own from 127.0.0.1
END from 127.0.0.1" sh -c 'cat "$1"; exit "$2"' sh "$work/a" $?
else
  failed=1
  echo "FAIL run A did not start: $(cat "$work/a")"
  kill $a_pid 2>/dev/null
fi
exit $failed
