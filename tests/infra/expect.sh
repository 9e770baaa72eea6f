# Sourced by the infra test drivers.
#
# expect NAME STATUS OUTPUT COMMAND...: runs COMMAND, compares its status
# and its standard output and error, byte for byte. A mismatch sets
# failed=1 and prints both sides.
expect() {
  local name=$1 want_status=$2 want_out=$3 got_out got_status
  shift 3
  got_out=$("$@" 2>&1)
  got_status=$?
  if [ "$got_status" != "$want_status" ] || [ "$got_out" != "$want_out" ]; then
    failed=1
    echo "FAIL $name: status $got_status (want $want_status)"
    echo "--- got:"; echo "$got_out"
    echo "--- want:"; echo "$want_out"
  else
    echo "ok   $name"
  fi
}
