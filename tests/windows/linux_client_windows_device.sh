#!/usr/bin/env bash
# The Linux client, from C (zv_call), against the Windows simulated device
# and the Windows scripted device, both under wine, in this network
# namespace (ctest runs this through scripts/netns-run): replies, a
# device's refusal, a time-out, and the device's clean stop. With
# CROSS_SECURE=1 all of it in secure mode, the key file made by the Linux
# LINUX_OST, and a client without the key is not answered.
#   linux_client_windows_device.sh WINE_RUN ZV_SIM_EXE ZV_TEST_RESPONDER_EXE ZV_CALL [LINUX_OST]
# Exits 77 (skipped) with the reason printed when wine cannot run the
# Windows program at all.
set -uo pipefail
wine_run=$1 sim=$2 responder=$3 call=$4 linux_ost=${5:-}
check=linux_client_windows_device
. "$(dirname "$0")/cross_check_common.sh"
secure_mode "$linux_ost"

# line N FILE: line N of a Windows program's output, without the carriage
# return of its text-mode line end.
line() { sed -n "$1p" "$2" | tr -d '\r'; }

# until_ok SECONDS CMD...: run CMD until it succeeds (the first calls may
# time out while discovery finds the device); its output in $out.
until_ok() {
  local deadline=$((SECONDS + $1)); shift
  while :; do
    out=$("$@" 2>"$work/err") && return 0
    [ $SECONDS -ge $deadline ] && return 1
  done
}

if ! start sim "$wine_run" "$sim" --motors 3 --contacts 1 --imus 1; then
  echo "linux_client_windows_device: SKIPPED: wine did not start zv_sim.exe:" >&2
  cat "$work/sim.log" >&2
  exit 77
fi
want="zv_sim: target corvel, 3 motors, 3 joints, 1 contact sensors, 1 IMUs, physics at 1000 Hz, partition none, hold after 500 ms (gains 50, 2), host 127.0.0.1"
[ $secure = yes ] && want="$want, secure mode"
[ "$(line 1 "$work/sim.log")" = "$want" ] || fail "status line: $(line 1 "$work/sim.log")"

# Replies: the description (target 2 is corvel) and the motors following
# their command.
if until_ok 30 "$call" info 2; then
  expected="nmotor 3 njoint 3 ncontactsensor 1 nIMU 1
limit 0 -1.50 1.50
limit 1 -1.60 1.60
limit 2 -1.70 1.70"
  [ "$out" = "$expected" ] || fail "info: $out"
else
  fail "info: no answer within 30 s: $(cat "$work/err")"
fi
reached=no
deadline=$((SECONDS + 20))
while [ $SECONDS -lt $deadline ]; do
  out=$("$call" update 2 0.5 20 2>"$work/err") || { fail "update failed: $(cat "$work/err")"; break; }
  pos=$(sed -n 's/^motor_pos //p' <<<"$out")
  if awk -v p="$pos" 'BEGIN { exit !(p > 0.45 && p < 0.55) }'; then reached=yes; break; fi
done
[ $reached = yes ] || fail "motor 0 did not reach 0.5 rad: $out"
contact=$(sed -n 's/^contact //p' <<<"$out")
awk -v c="${contact:-0}" 'BEGIN { exit !(c > 0) }' || fail "contact: $out"

# In secure mode a client without the key moves nothing: the device it
# hears is one it cannot open, so its call times out, and says why.
if [ $secure = yes ]; then
  without_key "$call" update 2 0 1 >"$work/out" 2>"$work/err"
  rc=$?
  [ $rc = 1 ] && [ "$(head -n 1 "$work/err")" = "zv_update() Service call timed out." ] &&
    grep -q -F "a process in secure mode was heard; set OST_KEY to its key file" "$work/err" ||
    fail "client without the key: status $rc: $(cat "$work/out" "$work/err")"
fi

# A time-out: nobody serves target 1 (brune).
"$call" info 1 >"$work/out" 2>"$work/err"
rc=$?
[ $rc = 1 ] || fail "time-out: status $rc"
# The client's line, then its reason line.
[ "$(head -n 1 "$work/err")" = "zv_getdeviceinfo() Service call timed out." ] ||
  fail "time-out: $(cat "$work/err")"

# A refusal: the scripted Windows device of target 3 (pendra) answers
# every call with result false.
if start responder "$wine_run" "$responder" --mode false --target pendra; then
  [ "$(line 1 "$work/responder.log")" = ready ] || fail "responder: $(cat "$work/responder.log")"
  refused=no
  deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    "$call" update 3 0 1 >"$work/out" 2>"$work/err"
    rc=$?
    if [ "$(head -n 1 "$work/err")" = "zv_update() Service call failed." ]; then refused=yes; break; fi
    [ "$(head -n 1 "$work/err")" = "zv_update() Service call timed out." ] || break
  done
  [ $refused = yes ] && [ $rc = 1 ] || fail "refusal: status $rc, $(cat "$work/err")"
else
  fail "the Windows responder did not start: $(cat "$work/responder.log")"
fi

# Ctrl-C (wine-run passes the stop on as the console's Ctrl-C): BYE, 0.
kill -TERM "${pids[0]}"
wait "${pids[0]}"
rc=$?
[ $rc = 0 ] || fail "stop: status $rc"
[ "$(line 2 "$work/sim.log")" = BYE ] || fail "stop: no BYE: $(cat "$work/sim.log")"

if [ $failures -ne 0 ]; then
  echo "---- device" >&2; cat "$work/sim.log" >&2
  echo "linux_client_windows_device: $failures failed" >&2
  exit 1
fi
echo "linux_client_windows_device: ok"
