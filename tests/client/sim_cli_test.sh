#!/usr/bin/env bash
# zv_sim's command line: help, refused values, the status line, and a
# clean stop on SIGINT and SIGTERM. Runs in a network namespace of its own.
#   sim_cli_test.sh ZV_SIM
set -uo pipefail
sim=$1
failures=0
fail() { echo "sim_cli_test: $*" >&2; failures=$((failures + 1)); }

# args | expected status | expected first line of the output (stdout+stderr)
cases=(
  "--help|0|Usage: zv_sim [options]"
  "-h|0|Usage: zv_sim [options]"
  "--motors 0|2|zv_sim: bad value for --motors: 0 (a whole number from 1 to 32)"
  "--motors 33|2|zv_sim: bad value for --motors: 33 (a whole number from 1 to 32)"
  "--motors 3x|2|zv_sim: bad value for --motors: 3x (a whole number from 1 to 32)"
  "--motors=40|2|zv_sim: bad value for --motors: 40 (a whole number from 1 to 32)"
  "--contacts -1|2|zv_sim: bad value for --contacts: -1 (a whole number from 0 to 32)"
  "--imus 40|2|zv_sim: bad value for --imus: 40 (a whole number from 0 to 32)"
  "--rate 5|2|zv_sim: bad value for --rate: 5 (a number from 10 to 10000)"
  "--target a/b|2|zv_sim: bad value for --target: a/b (letters, digits, '_' and '-')"
  "--target|2|zv_sim: option --target needs a value"
  "--speed 3|2|zv_sim: unknown option [--speed]"
  "--bogus|2|zv_sim: unknown option [--bogus]"
  "--hold-after -1|2|zv_sim: bad value for --hold-after: -1 (a whole number from 0 to 3600000)"
  "--hold-after 1.5|2|zv_sim: bad value for --hold-after: 1.5 (a whole number from 0 to 3600000)"
  "--hold-gains 50|2|zv_sim: bad value for --hold-gains: 50 (two numbers from 0 up, P,D)"
  "--hold-gains 50,nan|2|zv_sim: bad value for --hold-gains: 50,nan (two numbers from 0 up, P,D)"
  "--hold-gains=-1,2|2|zv_sim: bad value for --hold-gains: -1,2 (two numbers from 0 up, P,D)"
  "--version extra|2|zv_sim: unexpected argument [extra]"
  "--motors 3 --version|2|zv_sim: --version takes no other argument"
  "--log /nonexistent-dir/x.jsonl|2|zv_sim: cannot write the log /nonexistent-dir/x.jsonl: No such file or directory"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args want_status want_line <<<"$c"
  # shellcheck disable=SC2086
  out=$(timeout 10 "$sim" $args 2>&1)
  got=$?
  [ "$got" = "$want_status" ] || fail "[$args] status $got, expected $want_status"
  [ "$(head -n 1 <<<"$out")" = "$want_line" ] ||
    fail "[$args] first line '$(head -n 1 <<<"$out")', expected '$want_line'"
done

# Running: the status line, then BYE and status 0 on each stop signal; the
# values given as --opt value and as --opt=value.
for sig in INT TERM; do
  log=$(mktemp)
  if [ $sig = INT ]; then
    "$sim" --target brune --motors 3 --contacts 1 --imus 0 --rate 200 >"$log" 2>&1 &
  else
    "$sim" --target=brune --motors=3 --contacts=1 --imus=0 --rate=200 >"$log" 2>&1 &
  fi
  pid=$!
  for _ in $(seq 100); do [ -s "$log" ] && break; sleep 0.1; done
  want="zv_sim: target brune, 3 motors, 3 joints, 1 contact sensors, 0 IMUs, physics at 200 Hz, partition none, hold after 500 ms (gains 50, 2), host 127.0.0.1"
  [ "$(head -n 1 "$log")" = "$want" ] || fail "[SIG$sig] status line '$(head -n 1 "$log")'"
  kill -"$sig" "$pid"
  wait "$pid"
  got=$?
  [ "$got" = 0 ] || fail "[SIG$sig] exit status $got"
  [ "$(sed -n 2p "$log")" = "BYE" ] || fail "[SIG$sig] no BYE: $(cat "$log")"
  rm -f "$log"
done

# The status line names the partition and the hold setting.
# env | args | expected status line
status_cases=(
  "OST_PARTITION=lab|--hold-after 0|zv_sim: target corvel, 12 motors, 12 joints, 4 contact sensors, 2 IMUs, physics at 1000 Hz, partition lab, hold off, host 127.0.0.1"
  "OST_PARTITION=|--hold-after 2000 --hold-gains 20,0.5|zv_sim: target corvel, 12 motors, 12 joints, 4 contact sensors, 2 IMUs, physics at 1000 Hz, partition none, hold after 2000 ms (gains 20, 0.5), host 127.0.0.1"
)
for c in "${status_cases[@]}"; do
  IFS='|' read -r envset args want <<<"$c"
  log=$(mktemp)
  # shellcheck disable=SC2086
  env "$envset" "$sim" $args >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do [ -s "$log" ] && break; sleep 0.1; done
  [ "$(head -n 1 "$log")" = "$want" ] || fail "[$envset $args] status line '$(head -n 1 "$log")'"
  kill -TERM "$pid"
  wait "$pid" || fail "[$envset $args] exit status $?"
  rm -f "$log"
done

# An OST_IP that is not an address of this host: status 1, and a last line
# that names OST_IP, the host's addresses and ost doctor.
out=$(OST_IP=198.51.100.7 timeout 10 "$sim" 2>&1)
got=$?
[ "$got" = 1 ] || fail "[OST_IP=198.51.100.7] status $got, expected 1"
want="zv_sim: the transport did not start: OST_IP is set to 198.51.100.7, which is not an address of this host (this host has 127.0.0.1); set OST_IP to one of those or unset it; 'ost doctor' tells more"
[ "$(tail -n 1 <<<"$out")" = "$want" ] || fail "[OST_IP=198.51.100.7] last line '$(tail -n 1 <<<"$out")'"
[ "$(grep -c OST_IP <<<"$out")" = 1 ] || fail "[OST_IP=198.51.100.7] OST_IP said more than once: $out"

if [ $failures -ne 0 ]; then
  echo "sim_cli_test: $failures failed" >&2
  exit 1
fi
echo "sim_cli_test: ok"
