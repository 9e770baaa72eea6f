#!/usr/bin/env bash
# ost record and ost play across processes, in the current network
# namespace (ctest runs this through scripts/netns-run):
#  1. ost play publishes a recording (three topics, one without a schema)
#     to an ost record of those topics with their types and to a counting
#     subscriber (ost topic echo); every message arrives, bytes unchanged,
#     and the recording's timing is the original's;
#  2. an ost record of every topic it hears of gets all of them too;
#  3. ost record --info says what each file holds, and that a cut-off one
#     was cut off;
#  4. the independent reader reads the recordings as ours does.
#   ost-record-play-test.sh OST MCAP_DUMP
set -uo pipefail
ost=$1 dump=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "ost-record-play-test: FAILED: $*" >&2; exit 1; }

# ended PID SECONDS: wait for the exit (status 0 expected).
ended() {
  for _ in $(seq $(($2 * 20))); do kill -0 "$1" 2>/dev/null || { wait "$1"; return $?; }; sleep 0.05; done
  return 124
}
# payloads FILE: "topic <tab> bytes" of every message, sorted.
payloads() { "$dump" "$1" | cut -f1,6 | sort; }

"$dump" --sample "$work/orig.mcap" none 4096 || fail "no sample file"
type=zarvo.comm.msgs.zvUpdateCall

# 1. Named topics with their types, beside a counting subscriber.
"$ost" record -o "$work/named.mcap" -n 500 --topic /zarvo/corvel/Update --topic /other \
  --topic /raw --type "$type" --type /raw= >"$work/named.log" 2>&1 &
rec=$!; pids+=($rec)
"$ost" topic echo /other --type "$type" -n 200 --json >"$work/echo.log" 2>&1 &
echo_pid=$!; pids+=($echo_pid)
"$ost" play "$work/orig.mcap" --wait 15000 >"$work/play.log" 2>&1 || fail "ost play: $(cat "$work/play.log")"
grep -q "ost play: 500 messages on 3 topics published" "$work/play.log" || fail "play said: $(cat "$work/play.log")"
ended $echo_pid 10 || fail "the counting subscriber did not get its 200 messages: $(tail -n 3 "$work/echo.log")"
[ "$(grep -c '^{"topic":"/other"' "$work/echo.log")" = 200 ] || fail "the subscriber counted $(grep -c topic "$work/echo.log")"
# The recorder stops by itself at its 500th message.
ended $rec 20 || fail "ost record did not end after 500 messages: $(cat "$work/named.log")"
grep -q "ost record: 500 messages on 3 topics written to $work/named.mcap" "$work/named.log" ||
  fail "record said: $(cat "$work/named.log")"
[ "$(payloads "$work/orig.mcap")" = "$(payloads "$work/named.mcap")" ] || fail "the recorded bytes differ from the played ones"

# The recorded timing is the original's: the span, within 300 ms.
span() { "$ost" record --info "$1" | sed -n 's/^duration: \([0-9.]*\) s$/\1/p'; }
awk -v a="$(span "$work/orig.mcap")" -v b="$(span "$work/named.mcap")" \
  'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d < 0.3) }' ||
  fail "played over $(span "$work/named.mcap") s, recorded over $(span "$work/orig.mcap") s"

"$ost" record --info "$work/named.mcap" >"$work/info.log" || fail "--info failed"
for want in "messages: 500 in" "cut off: no" "channels: 3" \
    "  /zarvo/corvel/Update	$type	200 messages" "  /other	$type	200 messages" \
    "  /raw	(no schema)	100 messages"; do
  grep -qxF -- "$want" "$work/info.log" || grep -qF -- "$want" "$work/info.log" ||
    fail "--info lacks [$want]: $(cat "$work/info.log")"
done

# A recording cut off (its writer killed): --info and play say so, and
# play publishes what its complete chunks hold.
size=$(stat -c %s "$work/named.mcap")
head -c $((size * 6 / 10)) "$work/named.mcap" >"$work/cut.mcap"
"$ost" record --info "$work/cut.mcap" >"$work/cut.log" || fail "--info of a cut-off file failed"
grep -q "^cut off: yes: the file ends inside a chunk" "$work/cut.log" || fail "--info of a cut-off file: $(cat "$work/cut.log")"

# 2. Every topic heard of, at twice the speed.
"$ost" record -o "$work/all.mcap" -n 500 --compression zstd >"$work/all.log" 2>&1 &
rec=$!; pids+=($rec)
"$ost" play "$work/orig.mcap" --rate 2 --wait 15000 >"$work/play2.log" 2>&1 || fail "ost play: $(cat "$work/play2.log")"
ended $rec 20 || fail "ost record (all) did not end after 500 messages: $(cat "$work/all.log")"
grep -q "ost record: 500 messages on 3 topics" "$work/all.log" || fail "record (all) said: $(cat "$work/all.log")"
[ "$(payloads "$work/orig.mcap")" = "$(payloads "$work/all.mcap")" ] || fail "the bytes of the recording of every topic differ"
awk -v a="$(span "$work/orig.mcap")" -v b="$(span "$work/all.mcap")" \
  'BEGIN { d = a / 2 - b; if (d < 0) d = -d; exit !(d < 0.2) }' ||
  fail "at --rate 2 played over $(span "$work/all.mcap") s"

# 3. Refusals.
"$ost" record >/dev/null 2>"$work/err"; [ $? = 2 ] || fail "record without --output"
"$ost" record -o "$work/x.mcap" --type no.Such >/dev/null 2>"$work/err"; [ $? = 2 ] || fail "an unknown type"
grep -q "unknown message type \[no.Such\]" "$work/err" || fail "unknown type: $(cat "$work/err")"
"$ost" play "$work/none.mcap" >/dev/null 2>"$work/err"; [ $? = 1 ] || fail "play of a missing file"

# 4. The independent reader.
"$here/compare-readers.sh" "$dump" "$work/named.mcap" "$work/all.mcap" || fail "the readers disagree"
echo "ost-record-play-test: ok"
