# Sourced by the cross-platform checks (bash). Needs $check, the script's
# name for its messages. Gives: fail MESSAGE (counted in $failures), a work
# folder $work, and start NAME CMD... (CMD in the background, its output in
# $work/NAME.log; waits up to 60 s for its first line, wine's start
# included). Every process started so is stopped, and $work removed, at
# exit.
failures=0
fail() { echo "$check: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start() {
  local name=$1; shift
  "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  local pid=$!
  for _ in $(seq 600); do
    [ -s "$work/$name.log" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}
