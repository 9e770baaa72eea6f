#!/bin/sh
# The Windows binaries need no compiler DLL: the DLLs each imports (as
# objdump lists them) are Windows' own, none of MinGW's runtime
# (libgcc_s_*.dll, libstdc++-*.dll, libwinpthread-*.dll, or any lib*.dll).
#   imports_test.sh OBJDUMP BINARY...
set -u
objdump=$1
shift
status=0
for bin in "$@"; do
  dlls=$("$objdump" -p "$bin" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if [ -z "$dlls" ]; then
    echo "imports_test: $bin imports nothing (is it a PE file?)" >&2
    status=1
    continue
  fi
  bad=$(printf '%s\n' "$dlls" | grep -i '^lib.*\.dll$')
  if [ -n "$bad" ]; then
    echo "imports_test: $(basename "$bin") needs compiler DLLs:" $bad >&2
    status=1
  fi
  echo "imports_test: $(basename "$bin"):" $dlls
done
[ $status -eq 0 ] && echo "imports_test: ok"
exit $status
