#!/usr/bin/env bash
# The C++ examples (examples/cpp), built as a project of their own against
# the staged install, run on two hosts of a private network: service and
# subscriber on host 1, publisher and caller on host 2.
#   examples_test.sh SCRIPTS_DIR EXAMPLES_SOURCE STAGE
set -euo pipefail

inner() {
  local bin=$1 work=$2 status=0
  netns-exec 1 "$bin/service" >"$work/service.log" 2>&1 &
  local service=$!
  netns-exec 1 "$bin/subscriber" >"$work/subscriber.log" 2>&1 &
  local subscriber=$!
  netns-exec 2 "$bin/publisher" >"$work/publisher.log" 2>&1 &
  local publisher=$!
  netns-exec 2 timeout 20 "$bin/caller" >"$work/caller.log" 2>&1 || status=1
  # The subscriber ends after five messages; the publisher runs until told
  # to stop.
  if ! timeout 60 tail --pid="$subscriber" -f /dev/null; then
    echo "examples_test: the subscriber did not end" >&2
    kill "$subscriber" 2>/dev/null || true
    status=1
  fi
  wait "$subscriber" || status=1
  kill -INT "$service" 2>/dev/null || true
  wait "$service" || status=1
  kill -INT "$publisher" 2>/dev/null || true
  wait "$publisher" || status=1

  check() {
    if ! grep -Eq -- "$2" "$work/$1"; then
      echo "examples_test: $1 lacks /$2/" >&2
      status=1
    fi
  }
  check caller.log '^reply: 2 4 6$'
  check service.log '^serving /example/double$'
  check publisher.log '^publishing on /example/command$'
  [ "$(grep -Ec '^received on /example/command: ref_pos\[0\] = [0-9]+$' "$work/subscriber.log")" = 5 ] || {
    echo "examples_test: subscriber did not print five messages" >&2
    status=1
  }
  for log in service subscriber publisher caller; do
    echo "---- $log"
    cat "$work/$log.log"
  done
  return $status
}

if [ "${1:-}" = --inner ]; then
  shift
  inner "$@"
  exit
fi

scripts=$1
src=$2
stage=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! { cmake -S "$src" -B "$work/build" -DCMAKE_PREFIX_PATH="$stage" &&
       cmake --build "$work/build"; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "examples_test: the examples do not build against $stage" >&2
  exit 1
fi
"$scripts/netns-hosts" 2 "${BASH_SOURCE[0]}" --inner "$work/build" "$work"
