#!/usr/bin/env bash
# Read each FILE with the project's reader (mcap_dump) and with an MCAP
# reader that is not ours (@mcap/core under Node.js, mcap-js/check.mjs),
# and fail unless both see exactly the same messages: topic, schema name,
# sequence, log and publish time, bytes.
#   compare-readers.sh MCAP_DUMP FILE...
# The independent reader is installed by `make deps` (scripts/install-node-deps.sh);
# without it this fails and says so: a check that did not run has not passed.
set -uo pipefail
dump=$1; shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
js=$here/mcap-js
if ! command -v node >/dev/null 2>&1; then
  echo "compare-readers: FAILED: node is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if [ ! -d "$js/node_modules/@mcap/core" ]; then
  echo "compare-readers: FAILED: @mcap/core is not installed in $js/node_modules; run make deps (scripts/install-node-deps.sh; it needs the npm registry)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for f in "$@"; do
  if ! "$dump" "$f" >"$work/ours" 2>"$work/ours.err"; then
    echo "compare-readers: our reader failed on $f: $(cat "$work/ours.err")" >&2
    status=1; continue
  fi
  if ! (cd "$js" && node check.mjs "$f") >"$work/theirs" 2>"$work/theirs.err"; then
    echo "compare-readers: @mcap/core failed on $f: $(cat "$work/theirs.err")" >&2
    status=1; continue
  fi
  n=$(wc -l <"$work/ours")
  if ! cmp -s "$work/ours" "$work/theirs"; then
    echo "compare-readers: the readers disagree on $f (ours $n messages, @mcap/core $(wc -l <"$work/theirs")):" >&2
    diff "$work/ours" "$work/theirs" | head -n 6 | cut -c1-200 >&2
    status=1; continue
  fi
  echo "compare-readers: $f: $n messages, the same in both readers"
done
exit $status
