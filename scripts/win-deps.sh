#!/usr/bin/env bash
# The Windows tree's dependencies, built from Debian's own source packages:
# libsodium, libzmq (with CURVE, on that libsodium), protobuf (the same
# version as the host's protoc, which generates the code) and GoogleTest,
# cross-compiled with mingw-w64 into a prefix outside the clone, keyed by
# their versions and layout and reused when present.
#
#   scripts/win-deps.sh             build the prefix if needed; print its path
#   scripts/win-deps.sh --prefix    print the prefix's path only
#
# The source packages are fetched with apt-get source through a deb-src list
# made here from the system's own apt sources (same URIs, suites, components
# and keyrings), with an apt state folder of its own: the system's lists and
# caches stay untouched. Nothing is fetched from anywhere else. The cppzmq
# header is header-only and comes from the host's cppzmq-dev.
#
# Environment: XDG_CACHE_HOME (default ~/.cache), JOBS (default nproc).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
toolchain=$root/cmake/mingw-w64-x86_64.cmake

sodium_version=1.0.18
zmq_version=4.3.4
protobuf_version=3.21.12
gtest_version=1.12.1
# Raised whenever what is built into the prefix changes (options, parts).
# Layout 3: libsodium, and libzmq with CURVE on it.
layout=3
cache=${XDG_CACHE_HOME:-$HOME/.cache}/zarvo-win
name=x86_64-w64-mingw32-sodium$sodium_version-zmq$zmq_version-protobuf$protobuf_version-gtest$gtest_version-$layout
prefix=$cache/$name
jobs=${JOBS:-$(nproc)}

case "${1:-}" in
  "") ;;
  --prefix) echo "$prefix"; exit 0 ;;
  *) echo "usage: $0 [--prefix]" >&2; exit 2 ;;
esac

say() { echo "win-deps: $*" >&2; }

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# One build at a time: a second caller waits, then finds the prefix made.
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

host_protoc=$(protoc --version 2>/dev/null | awk '{print $2}')
if [ "$host_protoc" != "$protobuf_version" ]; then
  say "the host's protoc is ${host_protoc:-missing}, the Windows protobuf is $protobuf_version: they must be the same"
  exit 1
fi
for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix \
            cmake make autoreconf libtoolize apt-get dpkg-source; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

# The work folder is this prefix's own. Prefixes of other versions or
# layouts are left alone: checkouts of other branches share this cache and
# may still use them (remove them by hand when none does).
work=$cache/work-$name
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/parts" "$work/apt/cache/archives/partial" "$work/src"

# ---- a deb-src list from the system's own sources --------------------------
# One-line entries ("deb [opts] URI suite components...") from sources.list
# and deb822 stanzas ("Types: deb", URIs, Suites, Components, Signed-By)
# from sources.list.d/*.sources; only enabled "deb" entries are taken.
srclist=$work/apt/sources.list
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" && suites != "") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          opt = (signed != "") ? " [signed-by=" signed "]" : ""
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
            print "deb-src" opt " " u[i] " " s[j] " " comps
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key)
        $1 = ""; sub(/^[[:space:]]+/, "")
        if (key == "types") types = $0
        else if (key == "uris") uris = $0
        else if (key == "suites") suites = $0
        else if (key == "components") comps = $0
        else if (key == "signed-by") signed = $0
        else if (key == "enabled") enabled = tolower($0)
      }
      END { flush() }' "$f"
  done
} > "$srclist"
if [ ! -s "$srclist" ]; then
  say "no deb entries found in the system's apt sources"
  exit 1
fi
say "deb-src entries made from the system's sources:"
sed 's/^/  /' "$srclist" >&2

apt_opts=(
  -o Dir::Etc::sourcelist="$srclist"
  -o Dir::Etc::sourceparts="$work/apt/parts"
  -o Dir::State::Lists="$work/apt/lists"
  -o Dir::Cache="$work/apt/cache"
)
apt-get "${apt_opts[@]}" -q update >&2

# fetch SOURCE-PACKAGE UPSTREAM-VERSION: the newest Debian revision of that
# upstream version, unpacked under $work/src; prints the unpacked folder.
fetch() {
  local pkg=$1 want=$2 version dsc
  version=$(apt-cache "${apt_opts[@]}" showsrc "$pkg" |
    awk -v w="$want" '/^Version:/ { v = $2; u = v; sub(/^[0-9]+:/, "", u); sub(/-[^-]*$/, "", u);
                                    if (u == w || index(u, w "+") == 1 || index(u, w "~") == 1) print v }' |
    sort -V | tail -n 1)
  if [ -z "$version" ]; then
    say "Debian has no source package $pkg of version $want"
    return 1
  fi
  say "fetching $pkg $version"
  (cd "$work/src" && apt-get "${apt_opts[@]}" -q source --download-only "$pkg=$version" >&2)
  dsc=$(ls "$work/src/${pkg}_${version#*:}.dsc")
  # apt-get has checked every file against the signed index already; the
  # maintainers' own signature on the .dsc would need their keyring.
  (cd "$work/src" && dpkg-source --no-check -x "$dsc" "$pkg-src" >&2)
  echo "$work/src/$pkg-src"
}

sodium_src=$(fetch libsodium "$sodium_version")
zmq_src=$(fetch zeromq3 "$zmq_version")
pb_src=$(fetch protobuf "$protobuf_version")
gtest_src=$(fetch googletest "$gtest_version")

# ---- cross-compiling --------------------------------------------------------
# Installed in place; .complete, written last, marks a finished prefix.
# OST_WIN_DEPS makes the toolchain file search the prefix itself (it
# searches only below its roots), where libzmq finds libsodium.
out=$prefix
common=(
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$out"
  -DCMAKE_PREFIX_PATH="$out"
  -DOST_WIN_DEPS="$out"
  -DBUILD_SHARED_LIBS=OFF
)
build() {
  local name=$1 src=$2; shift 2
  say "building $name"
  cmake -S "$src" -B "$work/build-$name" "${common[@]}" "$@" >&2
  cmake --build "$work/build-$name" -j"$jobs" >&2
  cmake --install "$work/build-$name" >&2
}

# libsodium has no CMake build: its own configure, as a cross build, the
# static library only (SODIUM_STATIC is then what its users define).
# Debian's source is the upstream tree without a generated configure;
# autoreconf makes it as Debian's own build does (not autogen.sh, which
# would try to download newer config.guess scripts).
say "building libsodium"
(cd "$sodium_src" && autoreconf -fi >&2)
mkdir -p "$work/build-libsodium"
(cd "$work/build-libsodium" &&
  "$sodium_src/configure" --host=x86_64-w64-mingw32 --prefix="$out" \
    --disable-shared --enable-static --disable-dependency-tracking \
    CC=x86_64-w64-mingw32-gcc-posix CFLAGS="-O2" >&2 &&
  make -j"$jobs" >&2 && make install >&2)

# Windows Vista's API level, the select poller (wine's and Windows' own),
# no IPC transport, no libbsd; CURVE on the static libsodium above, found
# through its pkg-config file in the prefix.
PKG_CONFIG_LIBDIR=$out/lib/pkgconfig PKG_CONFIG_PATH= \
build libzmq "$zmq_src" \
  -DZMQ_WIN32_WINNT=0x0600 -DPOLLER=select -DZMQ_HAVE_IPC=OFF -DWITH_LIBBSD=OFF \
  -DWITH_LIBSODIUM=ON -DWITH_LIBSODIUM_STATIC=ON -DENABLE_CURVE=ON \
  -DENABLE_DRAFTS=OFF -DWITH_DOCS=OFF -DWITH_PERF_TOOL=OFF \
  -DBUILD_TESTS=OFF -DBUILD_SHARED=OFF -DBUILD_STATIC=ON -DENABLE_CPACK=OFF
# The libraries only (libprotoc for ost's --proto): the host's protoc
# generates the code.
build protobuf "$pb_src" \
  -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
  -Dprotobuf_BUILD_LIBPROTOC=ON -Dprotobuf_WITH_ZLIB=OFF \
  -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_MSVC_STATIC_RUNTIME=OFF
build googletest "$gtest_src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
  -Dgtest_force_shared_crt=ON

# cppzmq: one header pair, from the host's cppzmq-dev.
cp /usr/include/zmq.hpp /usr/include/zmq_addon.hpp "$out/include/"

{
  echo "libsodium $sodium_version (Debian libsodium)"
  echo "libzmq $zmq_version (Debian zeromq3, CURVE with libsodium)"
  echo "protobuf $protobuf_version (Debian protobuf)"
  echo "googletest $gtest_version (Debian googletest)"
  echo "cppzmq from the host's /usr/include"
} > "$out/VERSIONS"
touch "$out/.complete"
rm -rf "$work"
say "prefix ready: $prefix"
echo "$prefix"
