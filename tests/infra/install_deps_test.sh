#!/usr/bin/env bash
# Checks scripts/install-deps.sh against stand-ins for dpkg-query, apt-get,
# id and sudo: it installs exactly the absent packages, in list order, with
# one apt-get update and only when something is missing; as root directly,
# otherwise through sudo; refuses when it can do neither; fails when a
# package is still absent after apt-get; --check only reports.
#   install_deps_test.sh SCRIPTS_DIR
set -u
script=$1/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stubs=$work/bin
mkdir "$stubs"
ln -s "$(command -v env)" "$stubs/env"

# dpkg-query -W -f=FORMAT PKG: installed unless PKG is in $STUB_MISSING (or
# in $STUB_STUCK, which apt-get cannot fix); an installed list grows as
# apt-get "installs".
cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/sh
pkg=$3
for p in $STUB_MISSING $STUB_STUCK; do
  if [ "$p" = "$pkg" ]; then
    if [ -f "$STUB_DIR/installed" ] && /bin/grep -qx "$pkg" "$STUB_DIR/installed"; then
      printf 'install ok installed'; exit 0
    fi
    printf 'unknown ok not-installed'; exit 1
  fi
done
printf 'install ok installed'
STUB
cat >"$stubs/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $* (DEBIAN_FRONTEND=$DEBIAN_FRONTEND)" >>"$STUB_DIR/log"
if [ "$1" = install ]; then
  shift 2
  for p in "$@"; do
    case " $STUB_STUCK " in *" $p "*) ;; *) echo "$p" >>"$STUB_DIR/installed" ;; esac
  done
fi
STUB
cat >"$stubs/id" <<'STUB'
#!/bin/sh
echo "$STUB_UID"
STUB
cat >"$stubs/sudo" <<'STUB'
#!/bin/sh
echo "sudo:" >>"$STUB_DIR/log"
exec "$@"
STUB
chmod +x "$stubs"/*

failed=0
# run_case NAME UID SUDO(yes|no) MISSING STUCK ARGS STATUS OUTPUT LOG: runs the
# script with the stand-ins and compares status, output and apt-get log.
run_case() {
  local name=$1 uid=$2 sudo=$3 missing=$4 stuck=$5 args=$6
  local want_status=$7 want_out=$8 want_log=$9 dir out status log
  dir=$work/$RANDOM$RANDOM
  mkdir "$dir"
  local path=$stubs
  if [ "$sudo" = no ]; then
    path=$dir/bin
    mkdir "$path"
    for f in env dpkg-query apt-get id; do ln -s "$stubs/$f" "$path/$f"; done
  fi
  # shellcheck disable=SC2086
  out=$(env -i PATH="$path" STUB_DIR="$dir" STUB_UID="$uid" STUB_MISSING="$missing" \
    STUB_STUCK="$stuck" "$BASH" "$script" $args 2>&1)
  status=$?
  log=$(cat "$dir/log" 2>/dev/null)
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] || [ "$log" != "$want_log" ]; then
    failed=1
    echo "FAIL $name"
    echo "--- status $status (want $want_status)"
    echo "--- output:"; echo "$out"; echo "--- want:"; echo "$want_out"
    echo "--- apt-get log:"; echo "$log"; echo "--- want:"; echo "$want_log"
  else
    echo "ok   $name"
  fi
}

u="(DEBIAN_FRONTEND=noninteractive)"
run_case "nothing missing: nothing done" 0 yes "" "" "" \
  0 "" ""
run_case "as root: one update, the absent packages in list order" 0 yes "octave cmake" "" "" \
  0 "install-deps: installing cmake octave" \
  "apt-get update $u
apt-get install -y cmake octave $u"
run_case "not root: through sudo" 1000 yes "uuid-dev" "" "" \
  0 "install-deps: installing uuid-dev" \
  "sudo:
apt-get update $u
sudo:
apt-get install -y uuid-dev $u"
run_case "not root and no sudo: refused" 1000 no "uuid-dev" "" "" \
  1 "install-deps: missing packages (uuid-dev), and neither root nor sudo is available to install them" ""
run_case "not root, nothing missing, no sudo: fine" 1000 no "" "" "" \
  0 "" ""
run_case "still absent after apt-get: failure" 0 yes "cmake" "procps" "" \
  1 "install-deps: installing cmake procps
install-deps: still missing after apt-get: procps" \
  "apt-get update $u
apt-get install -y cmake procps $u"
run_case "--check, nothing missing" 1000 no "" "" "--check" \
  0 "install-deps: nothing missing" ""
run_case "--check lists what is missing and installs nothing" 0 yes "clang octave" "" "--check" \
  1 "install-deps: missing: clang octave" ""
run_case "unknown argument" 0 yes "" "" "--force" \
  2 "usage: $script [--check]" ""
exit $failed
