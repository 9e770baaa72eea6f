#!/usr/bin/env bash
# Install the Debian packages this project needs to build, test, benchmark
# and run its demo. Idempotent: each package is checked with dpkg-query and
# only the absent ones are installed; the package index is refreshed once,
# and only when something is missing. Runs apt-get directly as root and
# through sudo otherwise.
#   scripts/install-deps.sh            install what is missing
#   scripts/install-deps.sh --check    list what is missing; status 1 if any
set -euo pipefail

# The one package list. Append new packages here, one per line.
packages=(
  build-essential
  cmake
  pkg-config
  clang
  libclang-rt-14-dev
  libzmq3-dev
  cppzmq-dev
  libprotobuf-dev
  protobuf-compiler
  libprotoc-dev
  uuid-dev
  # Secure mode: key derivation and sealed discovery datagrams (libzmq's
  # CURVE uses the same library).
  libsodium-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  octave
  liboctave-dev
  iproute2
  util-linux
  procps
  python3
  linux-perf
  # Faults between the test hosts of scripts/netns-link: nftables drops
  # packets (loss, cuts, multicast), vde_switch and wirefilter delay them.
  nftables
  vde-switch
  vde-wirefilter
  # The Windows tree: the mingw-w64 cross compilers, wine to run what they
  # build, and dpkg-dev, with which apt-get source unpacks Debian's source
  # packages of the Windows dependencies; autotools make libsodium's
  # configure, which its Debian source does not carry.
  g++-mingw-w64-x86-64-posix
  wine
  wine64
  dpkg-dev
  autoconf
  automake
  libtool
  xz-utils
  # Recordings: compressed chunks.
  libzstd-dev
  liblz4-dev
  # The Debian packages' checks (make package-check): lintian, and
  # mmdebstrap for the install in a clean Debian root.
  lintian
  mmdebstrap
)

# Node.js and npm run the independent MCAP reader of the tests
# (scripts/install-node-deps.sh installs its package). A machine that has
# them already (from any source) keeps its own: Debian's npm would not
# install beside another vendor's nodejs.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

check_only=no
case "${1:-}" in
  "") ;;
  --check) check_only=yes ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" = "install ok installed" ]
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  [ $check_only = yes ] && echo "install-deps: nothing missing"
  exit 0
fi
if [ $check_only = yes ]; then
  echo "install-deps: missing: ${missing[*]}"
  exit 1
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}), and neither root nor sudo is available to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y "${missing[@]}"

# Confirm: a package apt-get could not install must fail the run here, not
# in the middle of a build.
still=()
for p in "${missing[@]}"; do
  installed "$p" || still+=("$p")
done
if [ ${#still[@]} -ne 0 ]; then
  echo "install-deps: still missing after apt-get: ${still[*]}" >&2
  exit 1
fi
