#!/usr/bin/env bash
# The installed package as a developer meets it: `cmake --install` into a
# staging prefix, then the consumer project built once with
# find_package(zarvo) and once with pkg-config, and run; the installed
# plug-ins find libzarvo.so through their run path. Runs in a network
# namespace (the consumer starts the transport).
#   install_test.sh BUILD_TREE STAGE
set -euo pipefail
build=$1
stage=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "install_test: $*" >&2; failures=$((failures + 1)); }
# run LOG COMMAND...: quiet unless it fails.
run() {
  local log=$1
  shift
  if ! "$@" >"$work/$log" 2>&1; then
    cat "$work/$log" >&2
    fail "failed: $*"
    return 1
  fi
}

rm -rf "$stage"
run install.log cmake --install "$build" --prefix "$stage" || exit 1

# Headers, library (versioned, with its SONAME link), package files.
for f in include/ostrand/transport/Node.hh include/zv_client.h \
         include/zarvo/zvCommand.pb.h bin/ost bin/zv_sim; do
  [ -e "$stage/$f" ] || fail "$f not installed"
done
lib=$(find "$stage" -name 'libzarvo.so.*.*.*' -type f)
[ -n "$lib" ] || fail "no libzarvo.so.X.Y.Z"
libdir=$(dirname "$lib")
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname =~ ^libzarvo\.so\.[0-9]+$ ]] || fail "SONAME [$soname] has no version"
[ -L "$libdir/$soname" ] && [ -L "$libdir/libzarvo.so" ] || fail "no $soname or libzarvo.so link"
[ -e "$libdir/cmake/zarvo/zarvoConfig.cmake" ] || fail "no CMake package"
[ -z "$(find "$stage" -name '*.a')" ] || fail "static libraries installed: $(find "$stage" -name '*.a')"

# The plug-ins (.oct files for Octave): run path $ORIGIN, and the library reached through it is
# the installed one.
octs=$(find "$stage" -name '*.oct')
[ "$(wc -w <<<"$octs")" = 2 ] || fail ".oct plug-ins installed: [$octs]"
# The recording plug-ins are MEX files, for Octave too.
mexonly=$(find "$stage" -name '*.mex' | sort)
[ "$(basename -a $mexonly | tr '\n' ' ')" = "zv_readrecording.mex zv_record.mex " ] || fail "MEX files installed for Octave: [$mexonly]"
mexes="$octs $mexonly"
for mex in $mexes; do
  rp=$(readelf -d "$mex" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$rp" = '$ORIGIN' ] || fail "$mex run path [$rp]"
  [ "$(readlink -f "$(dirname "$mex")/$soname")" = "$(readlink -f "$lib")" ] ||
    fail "$mex: $soname beside it is not the installed library"
  # grep reads all of ldd's output: with pipefail, grep -q stopping at the
  # first match could fail the pipeline on ldd's SIGPIPE.
  ldd "$mex" | grep "$soname => $(dirname "$mex")/$soname" >/dev/null ||
    fail "$mex does not load $soname through its run path: $(ldd "$mex")"
done

# find_package(zarvo CONFIG REQUIRED), zarvo::transport and zarvo::client.
if run cmake-configure.log cmake -S "$here/consumer" -B "$work/cmake" \
     -DCMAKE_PREFIX_PATH="$stage" &&
   run cmake-build.log cmake --build "$work/cmake"; then
  out=$("$work/cmake/consumer" 2>"$work/err.log") || fail "CMake consumer: $out $(cat "$work/err.log")"
  [ "$out" = "consumer: ok" ] || fail "CMake consumer printed [$out]"
fi

# pkg-config --cflags --libs ostrand-transport zarvo-client.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
if flags=$(pkg-config --cflags --libs ostrand-transport zarvo-client) &&
   run pc-build.log g++ -std=c++17 -o "$work/consumer-pc" \
     "$here/consumer/consumer.cc" $flags -Wl,-rpath,"$libdir" &&
   run pc-c-build.log gcc -o "$work/consumer-c" "$here/consumer/consumer_c.c" \
     $(pkg-config --cflags --libs zarvo-client) -Wl,-rpath,"$libdir"; then
  out=$("$work/consumer-pc" 2>"$work/err.log") || fail "pkg-config consumer: $out $(cat "$work/err.log")"
  [ "$out" = "consumer: ok" ] || fail "pkg-config consumer printed [$out]"
  out=$("$work/consumer-c" 2>"$work/err.log") || fail "C consumer: $out $(cat "$work/err.log")"
  [ "$out" = "consumer_c: ok" ] || fail "C consumer printed [$out]"
  # Each program loads the staged library, no other copy.
  ldd "$work/consumer-pc" | grep "libzarvo.so.* => $libdir/" >/dev/null ||
    fail "pkg-config consumer does not load the staged library"
else
  fail "pkg-config build failed (flags: ${flags:-none})"
fi

if [ $failures -ne 0 ]; then
  echo "install_test: $failures failed" >&2
  exit 1
fi
echo "install_test: ok"
