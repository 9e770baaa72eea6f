#!/usr/bin/env bash
# The plug-ins installed into a folder of their own (cmake --install) keep
# their help text and their runtime library: help works there, and so
# does a call.
#   help-install-test.sh BUILD_TREE RUN_OCTAVE_TEST
set -euo pipefail
tree=$1 runner=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$tree" --prefix "$prefix" >/dev/null
for f in libzarvo.so zv_update.mex zv_getdeviceinfo.mex zv_update.m zv_getdeviceinfo.m; do
  [ -f "$prefix/mex/$f" ] || { echo "help-install-test: $f not installed" >&2; exit 1; }
done
"$runner" --mex "$prefix/mex" --script "$here/octave/plugins_help.m"
"$runner" --mex "$prefix/mex" --script "$here/octave/plugins_nodevice.m"
