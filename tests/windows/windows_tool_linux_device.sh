#!/usr/bin/env bash
# ost.exe and the client in zarvo.dll (zv_call.exe), under wine, calling
# the Linux simulated device and the Linux scripted device, in this network
# namespace (ctest runs this through scripts/netns-run): replies, a
# device's refusal, a time-out, and the refusals of the tool itself. With
# CROSS_SECURE=1 all of it in secure mode, the key file made by ost.exe
# (the Windows side's own way of writing a private file), and ost.exe
# without the key is not answered.
#   windows_tool_linux_device.sh WINE_RUN OST_EXE ZV_SIM ZV_TEST_RESPONDER ZV_CALL_EXE
# Exits 77 (skipped) with the reason printed when wine cannot run ost.exe.
set -uo pipefail
wine_run=$1 ost=$2 sim=$3 responder=$4 call=$5
check=windows_tool_linux_device
. "$(dirname "$0")/cross_check_common.sh"

# wine_once PROGRAM ARGS...: one run under wine, output in $work/out and
# $work/err without carriage returns (wine's console writes text-mode line
# ends), status in $rc. wine itself now and then faults in its own code (at
# an address outside the program and zarvo.dll) while a process with open
# sockets ends; such a run says so and is made again, three times at most,
# then the check reports itself skipped (77) with that reason.
wine_once() {
  local attempt
  for attempt in 1 2 3; do
    timeout 60 "$wine_run" "$@" >"$work/out.raw" 2>"$work/err.raw"
    rc=$?
    tr -d '\r' <"$work/out.raw" >"$work/out"
    tr -d '\r' <"$work/err.raw" >"$work/err"
    grep -q '^wine: Unhandled' "$work/err" || return 0
    echo "windows_tool_linux_device: wine faulted in its own code ($(grep -m 1 '^wine: Unhandled' "$work/err")); running [$*] again" >&2
  done
  echo "windows_tool_linux_device: SKIPPED: wine faulted in its own code three times running [$*]" >&2
  exit 77
}

# ost ARGS...: one run of ost.exe (see wine_once).
ost() { wine_once "$ost" "$@"; }

Device=zarvo.comm.msgs.zvDevice
Command=zarvo.comm.msgs.zvCommand
Sensor=zarvo.comm.msgs.zvSensor

# Does wine run the tool at all? The usage of an unknown verb needs no
# network.
ost service --frobnicate
if [ $rc = 2 ] && [ "$(cat "$work/err")" != "" ]; then
  :
else
  echo "windows_tool_linux_device: SKIPPED: wine did not run ost.exe (status $rc):" >&2
  cat "$work/err" >&2
  exit 77
fi
[ "$(head -n 1 "$work/err")" = "ost service: unknown option [--frobnicate]" ] || fail "unknown option: $(cat "$work/err")"

secure_mode "$wine_run" "$ost"

start sim "$sim" --motors 3 --contacts 1 --imus 1 || fail "zv_sim did not start"
start responder "$responder" --mode false --target pendra || fail "zv_test_responder did not start"

# Replies. The first call may wait for discovery; the time-out covers it.
ost service -r /zarvo/corvel/GetDeviceInfo --req-type $Device --rep-type $Device \
  --req "nmotor: 0 njoint: 0 ncontactsensor: 0 nIMU: 0" --timeout 10000
[ $rc = 0 ] || fail "GetDeviceInfo: status $rc: $(cat "$work/out" "$work/err")"
grep -q -x "nmotor: 3" "$work/out" && grep -q -x "njoint: 3" "$work/out" &&
  grep -q -x "ncontactsensor: 1" "$work/out" && grep -q -x "nIMU: 1" "$work/out" &&
  [ "$(tail -n 1 "$work/out")" = "result: true" ] || fail "GetDeviceInfo: $(cat "$work/out")"
grep -q "minimum: -1.7" "$work/out" || fail "GetDeviceInfo limits: $(cat "$work/out")"

ost service -r /zarvo/corvel/Update --req-type $Command --rep-type $Sensor \
  --req "ref_pos: [0.5, 0.5, 0.5] gain_pos: [50, 50, 50] gain_vel: [2, 2, 2]" --timeout 10000
[ $rc = 0 ] || fail "Update: status $rc: $(cat "$work/out" "$work/err")"
[ "$(grep -c '^motor_pos:' "$work/out")" = 3 ] && grep -q '^contact:' "$work/out" &&
  [ "$(tail -n 1 "$work/out")" = "result: true" ] || fail "Update: $(cat "$work/out")"

# A refusal: the scripted device answers with result false, no reply.
ost service -r /zarvo/pendra/Update --req-type $Command --rep-type $Sensor \
  --req "ref_pos: [0]" --timeout 10000
[ $rc = 1 ] && [ "$(cat "$work/out")" = "result: false" ] || fail "refusal: status $rc: $(cat "$work/out" "$work/err")"

# In secure mode the tool without the key moves nothing.
if [ $secure = yes ]; then
  without_key wine_once "$ost" service -r /zarvo/corvel/Update --req-type $Command --rep-type $Sensor \
    --req "ref_pos: [0]" --timeout 2000
  [ $rc = 1 ] && [ "$(cat "$work/out")" = "no reply from [/zarvo/corvel/Update] within 2000 ms" ] ||
    fail "without the key: status $rc: $(cat "$work/out" "$work/err")"
fi

# A time-out: nobody serves brune.
ost service -r /zarvo/brune/Update --req-type $Command --rep-type $Sensor \
  --req "ref_pos: [0]" --timeout 300
[ $rc = 1 ] && [ "$(cat "$work/out")" = "no reply from [/zarvo/brune/Update] within 300 ms" ] ||
  fail "time-out: status $rc: $(cat "$work/out" "$work/err")"

# What the tool refuses before sending.
ost service -r /zarvo/corvel/Update --req-type $Command --rep-type $Sensor --req "motors: 1"
[ $rc = 2 ] && grep -q -x -F 'ost service call: [motors: 1] is not a zarvo.comm.msgs.zvCommand in text format: 1:7: Message type "zarvo.comm.msgs.zvCommand" has no field named "motors".' "$work/err" ||
  fail "bad text: status $rc: $(cat "$work/err")"

# The service list, as the Windows tool sees the Linux devices.
ost service -l --wait 1500
for s in /zarvo/corvel/Update /zarvo/corvel/GetDeviceInfo /zarvo/pendra/Update; do
  grep -q -x -F "$s	partition: []" "$work/out" || fail "service list lacks $s: $(cat "$work/out")"
done

# The client of zarvo.dll, from C: the same replies, refusal and time-out.
# call ARGS...: one run of zv_call.exe (see wine_once).
call() { wine_once "$call" "$@"; }
call info 2
expected="nmotor 3 njoint 3 ncontactsensor 1 nIMU 1
limit 0 -1.50 1.50
limit 1 -1.60 1.60
limit 2 -1.70 1.70"
[ $rc = 0 ] && [ "$(cat "$work/out")" = "$expected" ] || fail "zv_call info: status $rc: $(cat "$work/out" "$work/err")"
call update 2 0.5 1
[ $rc = 0 ] && grep -q '^motor_pos ' "$work/out" || fail "zv_call update: status $rc: $(cat "$work/out" "$work/err")"
call update 3 0 1
[ $rc = 1 ] && [ "$(head -n 1 "$work/err")" = "zv_update() Service call failed." ] ||
  fail "zv_call refusal: status $rc: $(cat "$work/err")"
call info 1
[ $rc = 1 ] && [ "$(head -n 1 "$work/err")" = "zv_getdeviceinfo() Service call timed out." ] ||
  fail "zv_call time-out: status $rc: $(cat "$work/err")"

if [ $failures -ne 0 ]; then
  echo "---- zv_sim" >&2; cat "$work/sim.log" >&2
  echo "windows_tool_linux_device: $failures failed" >&2
  exit 1
fi
echo "windows_tool_linux_device: ok"
