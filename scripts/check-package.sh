#!/usr/bin/env bash
# Check the Debian packages made by `make package`:
#  - each package's file list (the library in its SONAME's package, the
#    development files in -dev, the programs with their manual pages and
#    completion in zarvo-tools, the plug-ins in a folder on Octave's
#    default load path), its copyright file and changelog, stripped
#    binaries, debug symbols in the -dbgsym packages;
#  - the control data: dependencies (from dpkg-shlibdeps), the Octave ABI,
#    the library's shlibs and ldconfig trigger, no maintainer scripts that
#    call ldconfig, a maintainer that is not on localhost;
#  - lintian (-EvIL +pedantic): no error;
#  - apt-get accepts them (install --simulate, nothing is installed);
#  - an install with apt in a clean Debian root where the programs, the
#    plug-ins and the C++ examples run (scripts/clean-root-check.sh):
#    CLEAN_ROOT=auto (the default) when mmdebstrap is there, 1 always, 0
#    never.
#   check-package.sh EXAMPLES_DIR PACKAGE.deb...
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
examples=$1
shift
status=0
fail() { echo "check-package: $*" >&2; status=1; }

declare -A debs
for deb in "$@"; do
  debs[$(dpkg-deb -f "$deb" Package)]=$(readlink -f "$deb")
done
lib=$(printf '%s\n' "${!debs[@]}" | grep -E '^libzarvo[0-9]+$' || true)
for want in "$lib" libzarvo-dev zarvo-tools octave-zarvo; do
  [ -n "$want" ] && [ -n "${debs[$want]:-}" ] || fail "no package ${want:-libzarvo<SOVERSION>}"
done
# Every package with binaries has its debug symbols apart.
for want in "$lib" zarvo-tools octave-zarvo; do
  [ -n "${debs[$want-dbgsym]:-}" ] || fail "no package $want-dbgsym"
done
[ $status -eq 0 ] || exit 1

files() { dpkg-deb -c "${debs[$1]}" | awk '{ print $6 }' | sed 's|^\./|/|'; }
# has PACKAGE REGEX...: the package holds a file matching each.
has() {
  local p=$1 list
  shift
  list=$(files "$p")
  for want in "$@"; do
    grep -Eq "$want" <<<"$list" || fail "$p lacks /$want/"
  done
}
has "$lib" '^/usr/lib/[^/]+/libzarvo\.so\.[0-9]+\.[0-9]+\.[0-9]+$' '^/usr/lib/[^/]+/libzarvo\.so\.[0-9]+$'
has libzarvo-dev '^/usr/include/ostrand/transport/Node\.hh$' '^/usr/include/zv_client\.h$' \
  '^/usr/include/zarvo/zvCommand\.pb\.h$' '^/usr/lib/[^/]+/libzarvo\.so$' \
  '^/usr/lib/[^/]+/cmake/zarvo/zarvoConfig\.cmake$' '^/usr/lib/[^/]+/cmake/zarvo/zarvoTargets\.cmake$' \
  '^/usr/lib/[^/]+/pkgconfig/ostrand-transport\.pc$' '^/usr/lib/[^/]+/pkgconfig/zarvo-client\.pc$' \
  '^/usr/share/zarvo/proto/zvCommand\.proto$'
has zarvo-tools '^/usr/bin/ost$' '^/usr/bin/zv_sim$' '^/usr/share/man/man1/ost\.1\.gz$' \
  '^/usr/share/man/man1/ost-topic-echo\.1\.gz$' '^/usr/share/man/man1/ost-service-call\.1\.gz$' \
  '^/usr/share/man/man1/zv_sim\.1\.gz$' '^/usr/share/bash-completion/completions/ost$' \
  '^/usr/share/bash-completion/completions/zv_sim$'
has octave-zarvo '/zv_update\.oct$' '/zv_getdeviceinfo\.oct$' '/zv_record\.mex$' '/zv_readrecording\.mex$'
for p in "$lib" libzarvo-dev zarvo-tools octave-zarvo; do
  has "$p" "^/usr/share/doc/$p/copyright$" "^/usr/share/doc/$p/changelog\.Debian\.gz$"
  if [ "$p" != libzarvo-dev ]; then
    has "$p-dbgsym" '^/usr/lib/debug/\.build-id/[0-9a-f]{2}/[0-9a-f]+\.debug$'
  fi
  if files "$p" | grep -Eq '\.a$'; then fail "$p holds static libraries"; fi
done
# Only the development package has the unversioned link.
if files "$lib" | grep -Eq '/libzarvo\.so$'; then fail "$lib holds the development link"; fi

# Every binary is stripped (its symbols are in the -dbgsym package).
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
for p in "$lib" zarvo-tools octave-zarvo; do
  dpkg-deb -x "${debs[$p]}" "$unpacked/$p"
  while IFS= read -r f; do
    if file -b "$f" | grep -q '^ELF' && ! file -b "$f" | grep -q ', stripped'; then
      fail "$p: ${f#"$unpacked/$p"} is not stripped"
    fi
  done < <(find "$unpacked/$p" -type f)
done

# The plug-ins' folder is one Octave searches without addpath.
mexdir=$(files octave-zarvo | grep -E '/zv_update\.oct$' | xargs dirname)
octpath=$(octave-cli --no-gui --norc --eval 'disp(path)' 2>/dev/null | tr ':' '\n')
grep -qxF "$mexdir" <<<"$octpath" || fail "$mexdir is not on Octave's load path"

field() { dpkg-deb -f "${debs[$1]}" "$2"; }
for dep in libzmq5 'libprotobuf[0-9]+' libuuid1 'libstdc\+\+6' libc6; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$(field "$lib" Depends)" || fail "$lib Depends lacks $dep: [$(field "$lib" Depends)]"
done
version=$(field "$lib" Version)
for p in libzarvo-dev zarvo-tools octave-zarvo; do
  grep -Fq "$lib (= $version)" <<<"$(field "$p" Depends)" || fail "$p does not depend on $lib (= $version): [$(field "$p" Depends)]"
done
grep -Eq '(^|, )octave-abi-[0-9]+' <<<"$(field octave-zarvo Depends)" || fail "octave-zarvo does not name the Octave ABI: [$(field octave-zarvo Depends)]"
control=$(mktemp -d)
dpkg-deb -e "${debs[$lib]}" "$control/lib"
grep -qx 'activate-noawait ldconfig' "$control/lib/triggers" 2>/dev/null || fail "$lib has no ldconfig trigger"
grep -Eq "^libzarvo [0-9]+ $lib " "$control/lib/shlibs" 2>/dev/null || fail "$lib has no shlibs"
for p in "${!debs[@]}"; do
  dpkg-deb -e "${debs[$p]}" "$control/$p"
  if grep -ls ldconfig "$control/$p"/postinst "$control/$p"/postrm >/dev/null 2>&1; then
    fail "$p calls ldconfig from a maintainer script"
  fi
  maintainer=$(field "$p" Maintainer)
  [[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] && [[ $maintainer != *@localhost* ]] ||
    fail "$p: Maintainer [$maintainer] is not Name <address>"
done
rm -rf "$control"

if command -v lintian >/dev/null 2>&1; then
  echo "check-package: lintian -EvIL +pedantic"
  lintian -EvIL +pedantic --tag-display-limit 0 --fail-on error "$@" || fail "lintian reports errors"
else
  echo "check-package: lintian is not installed: skipped"
fi

mains=()
for p in "$lib" libzarvo-dev zarvo-tools octave-zarvo; do mains+=("${debs[$p]}"); done
apt-get install --simulate --no-install-recommends "${mains[@]}" >/tmp/check-package.$$ 2>&1 ||
  { cat /tmp/check-package.$$ >&2; fail "apt-get install --simulate refused the packages"; }
rm -f /tmp/check-package.$$

case ${CLEAN_ROOT:-auto} in
  1) "$here/clean-root-check.sh" "$examples" "${mains[@]}" || fail "the clean-root install failed" ;;
  auto)
    if command -v mmdebstrap >/dev/null 2>&1; then
      "$here/clean-root-check.sh" "$examples" "${mains[@]}" || fail "the clean-root install failed"
    else
      echo "check-package: mmdebstrap is not installed: the clean-root install is skipped"
    fi ;;
  *) echo "check-package: the clean-root install is skipped (CLEAN_ROOT=$CLEAN_ROOT)" ;;
esac

for p in $(printf '%s\n' "${!debs[@]}" | sort); do
  echo "$p $(field "$p" Version): $(field "$p" Depends)"
done
if [ $status -ne 0 ]; then exit 1; fi
echo "check-package: ok (${#debs[@]} packages)"
