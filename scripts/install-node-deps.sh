#!/usr/bin/env bash
# Install the npm packages of the tests (the independent MCAP reader,
# tests/record/mcap-js) into that folder's node_modules, exactly as its
# committed package-lock.json names them (npm ci). Nothing is installed
# globally. Skipped when node_modules already matches the lock file.
# When the npm registry cannot be reached this says so and exits 0: the
# tests that need the packages then fail, naming the cause, while the
# rest of the build goes on.
#   scripts/install-node-deps.sh
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$root/tests/record/mcap-js
if ! command -v npm >/dev/null 2>&1; then
  echo "install-node-deps: npm is missing (scripts/install-deps.sh installs it); the independent reader's tests will fail" >&2
  exit 0
fi
# npm ci writes node_modules/.package-lock.json: the same contents as the
# committed lock mean nothing is left to do.
if [ -f "$dir/node_modules/.package-lock.json" ] &&
   [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ] &&
   [ -d "$dir/node_modules/@mcap/core" ]; then
  exit 0
fi
echo "install-node-deps: npm ci in $dir"
if ! (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error); then
  echo "install-node-deps: npm ci failed (is the npm registry reachable?); the independent reader's tests will fail" >&2
fi
exit 0
