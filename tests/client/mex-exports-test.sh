#!/usr/bin/env bash
# Each plug-in exports exactly one symbol, and finds libzarvo.so beside
# itself ($ORIGIN): mexFunction for a MEX file, its installer G<name> for
# an .oct file.
#   mex-exports-test.sh PLUGIN...
set -uo pipefail
status=0
for mex in "$@"; do
  defined=$(readelf --dyn-syms -W "$mex" | awk '$7 != "UND" && $8 != "" && $1 ~ /^[0-9]+:$/ {print $8}' | sort -u)
  want=mexFunction
  case $mex in *.oct) want=G$(basename "$mex" .oct) ;; esac
  if [ "$defined" != "$want" ]; then
    echo "mex-exports-test: $mex exports: $(echo $defined)" >&2
    status=1
  fi
  runpath=$(readelf -d "$mex" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  if [ "$runpath" != '$ORIGIN' ]; then
    echo "mex-exports-test: $mex runpath '$runpath', expected '\$ORIGIN'" >&2
    status=1
  fi
  dir=$(dirname "$mex")
  if [ ! -e "$dir/libzarvo.so" ]; then
    echo "mex-exports-test: no libzarvo.so beside $mex" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "mex-exports-test: ok"
exit $status
