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

# secure_mode KEY-MAKER...: when CROSS_SECURE is 1 (the checks' secure
# run), KEY-MAKER key new FILE writes a new key file in $work and OST_KEY
# names it for every process started after, Linux and Windows ones alike
# (wine passes the environment on; a Windows program reads the Unix path
# as one on the drive of /). $secure is then "yes", otherwise "no".
# A file a Windows program makes is private by the folder's ACL, which
# wine maps to no mode bits: on the Unix side it has the umask's mode
# (0644), which the Linux programs refuse, so it is made 0600 here, as a
# user would after copying a key from a Windows machine.
secure=no
secure_mode() {
  [ "${CROSS_SECURE:-0}" = 1 ] || return 0
  local key=$work/lab.key
  if ! "$@" key new "$key" >"$work/key.out" 2>&1 || [ ! -s "$key" ]; then
    fail "key new: $(tr -d '\r' <"$work/key.out")"
    exit 1
  fi
  chmod 600 "$key"
  export OST_KEY=$key
  secure=yes
}

# without_key CMD...: CMD (a command or one of these scripts' functions, in
# this shell) with OST_KEY unset: a process in plain mode.
without_key() {
  local key=${OST_KEY:-} status=0
  unset OST_KEY
  "$@" || status=$?
  [ -z "$key" ] || export OST_KEY=$key
  return $status
}
