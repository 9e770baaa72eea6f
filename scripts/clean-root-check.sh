#!/usr/bin/env bash
# Install the Debian packages made by `make package` with apt in a clean
# Debian root (mmdebstrap, from this system's own apt sources), and run
# there what a user runs first: ost and zv_sim (the device answers ost),
# their manual pages and completion, the Octave plug-ins without addpath,
# and the C++ examples built against the installed -dev package. The
# programs run in a network namespace of their own (loopback only).
#   clean-root-check.sh EXAMPLES_DIR DEB...
# Status 0 when everything ran, 1 otherwise; the root is removed after.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
examples=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debs"
cp "$@" "$work/debs/"
# The debug symbol packages are not what a user installs first.
rm -f "$work/debs"/*-dbgsym_*.deb

# The system's own sources: the same archive, suites and keyrings.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [ -s "$f" ] && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || { echo "clean-root-check: no apt sources on this system" >&2; exit 1; }
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

# What the checks themselves use beside the packages: a compiler and CMake
# for the examples, bash for the completion.
tools=g++,cmake,make,pkg-config,bash
# The packages the archive has in this system's cache are not fetched again.
cache=/var/cache/apt/archives
echo "clean-root-check: a $suite root from this system's apt sources (${sources[*]})"
mmdebstrap --variant=apt --mode=root --format=directory \
  --include="$tools" \
  --setup-hook="mkdir -p \"\$1$cache\"" \
  --setup-hook="find $cache -maxdepth 1 -name '*.deb' -exec cp -t \"\$1$cache\" {} +" \
  --customize-hook="mkdir -p \"\$1/srv/check\"" \
  --customize-hook="copy-in $work/debs $examples $here/clean-root-inside.sh /srv/check" \
  --customize-hook="chroot \"\$1\" sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /srv/check/debs/*.deb' >$work/apt.log 2>&1 || { cat $work/apt.log >&2; exit 1; }" \
  --customize-hook="unshare -n sh -c 'ip link set lo up && chroot \"\$1\" env OST_IP=127.0.0.1 bash /srv/check/clean-root-inside.sh /srv/check/$(basename "$examples")' sh \"\$1\"" \
  "$suite" "$work/root" "${sources[@]}" 2>"$work/mmdebstrap.log" || failed=yes
# What ran in the root, as the root itself wrote it down.
echo "clean root: apt-get install $(cd "$work/debs" && echo *.deb)"
grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/apt.log" 2>/dev/null | sed 's/^/    /'
cat "$work/root/srv/check/steps.log" 2>/dev/null
if [ "${failed:-no}" = yes ]; then
  tail -n 40 "$work/mmdebstrap.log" >&2
  echo "clean-root-check: failed" >&2
  exit 1
fi
echo "clean-root-check: ok"
