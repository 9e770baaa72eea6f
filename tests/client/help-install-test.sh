#!/usr/bin/env bash
# The plug-ins installed (cmake --install) keep their help text beside
# them: help works there, and so does a call through the installed
# runtime library.
#   help-install-test.sh BUILD_TREE RUN_OCTAVE_TEST
set -euo pipefail
tree=$1 runner=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$tree" --prefix "$prefix" >/dev/null
# Octave gets the .oct files installed, not the MEX files.
mex=$(find "$prefix" -name zv_update.oct -printf '%h\n')
[ -n "$mex" ] || { echo "help-install-test: zv_update.oct not installed" >&2; exit 1; }
for f in zv_update.oct zv_getdeviceinfo.oct zv_update.m zv_getdeviceinfo.m; do
  [ -f "$mex/$f" ] || { echo "help-install-test: $f not beside the plug-ins in $mex" >&2; exit 1; }
done
"$runner" --mex "$mex" --script "$here/octave/plugins_help.m"
"$runner" --mex "$mex" --script "$here/octave/plugins_nodevice.m"
