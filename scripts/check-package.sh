#!/usr/bin/env bash
# Check a .deb made by `make package`: its file list holds the headers,
# the library, the CMake package, the pkg-config files, the programs and
# the plug-ins (these in a folder on Octave's default load path); its
# control data names dependencies (from dpkg-shlibdeps); apt-get accepts
# it (`apt-get install --simulate`, nothing is installed).
#   scripts/check-package.sh PACKAGE.deb
set -euo pipefail
deb=$1
status=0
fail() { echo "check-package: $*" >&2; status=1; }

list=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|')
for want in \
    '^/usr/include/ostrand/transport/Node\.hh$' \
    '^/usr/include/zv_client\.h$' \
    '^/usr/include/zarvo/zvCommand\.pb\.h$' \
    '^/usr/lib/[^/]+/libzarvo\.so\.[0-9]+\.[0-9]+\.[0-9]+$' \
    '^/usr/lib/[^/]+/libzarvo\.so$' \
    '^/usr/lib/[^/]+/cmake/zarvo/zarvoConfig\.cmake$' \
    '^/usr/lib/[^/]+/cmake/zarvo/zarvoTargets\.cmake$' \
    '^/usr/lib/[^/]+/pkgconfig/ostrand-transport\.pc$' \
    '^/usr/lib/[^/]+/pkgconfig/zarvo-client\.pc$' \
    '^/usr/bin/ost$' '^/usr/bin/zv_sim$' \
    '/zv_update\.oct$' '/zv_getdeviceinfo\.oct$' '/zv_record\.mex$' '/zv_readrecording\.mex$'; do
  grep -Eq "$want" <<<"$list" || fail "$deb lacks /$want/"
done
if grep -Eq '\.a$' <<<"$list"; then fail "$deb holds static libraries"; fi

# The plug-ins' folder is one Octave searches without addpath.
mexdir=$(grep -E '/zv_update\.oct$' <<<"$list" | xargs dirname)
octpath=$(octave-cli --no-gui --norc --eval 'disp(path)' 2>/dev/null | tr ':' '\n')
grep -qxF "$mexdir" <<<"$octpath" || fail "$mexdir is not on Octave's load path"

info=$(dpkg-deb -I "$deb")
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for lib in libzmq5 'libprotobuf[0-9]+' libuuid1 'libstdc\+\+6' libc6; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: [$depends]"
done

apt-get install --simulate --no-install-recommends "$(readlink -f "$deb")" >/tmp/check-package.$$ 2>&1 ||
  { cat /tmp/check-package.$$ >&2; fail "apt-get install --simulate refused $deb"; }
rm -f /tmp/check-package.$$

echo "$info"
echo "$list" | grep -E 'include/ostrand/transport/Node|libzarvo|cmake/zarvo/zarvoConfig.cmake|\.pc$|/bin/|\.oct$'
if [ $status -ne 0 ]; then exit 1; fi
echo "check-package: ok ($deb)"
