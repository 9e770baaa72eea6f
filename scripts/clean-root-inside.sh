#!/usr/bin/env bash
# Run inside the clean root by clean-root-check.sh, after the packages have
# been installed with apt: each step says what it runs.
#   clean-root-inside.sh EXAMPLES_DIR
set -uo pipefail
examples=$1
failures=0
# Written down beside the checks too: the caller prints the file after the
# root is made (what hooks print goes to mmdebstrap's own log).
log=/srv/check/steps.log
step() { echo "clean root: $*" | tee -a "$log"; }
fail() { echo "clean root: FAILED: $*" | tee -a "$log" >&2; failures=$((failures + 1)); }
# indent: a command's output, indented, in both places.
indent() { sed 's/^/    /' | tee -a "$log"; }
work=$(mktemp -d)

step "installed: $(dpkg-query -W -f='${Package} ${Version}, ' 'libzarvo[0-9]*' libzarvo-dev zarvo-tools octave-zarvo | sed 's/, $//')"
step "ost --version, zv_sim --version"
[ "$(ost --version)" = "ost $(dpkg-query -W -f='${Version}' zarvo-tools | sed 's/-[^-]*$//')" ] || fail "ost --version: $(ost --version)"
zv_sim --version >/dev/null || fail "zv_sim --version"

step "manual pages and completion"
for page in ost ost-topic-echo ost-service-call zv_sim; do
  [ -s "/usr/share/man/man1/$page.1.gz" ] || fail "no manual page $page"
done
words=$(bash -c 'source /usr/share/bash-completion/completions/ost
  COMP_WORDS=(ost topic e); COMP_CWORD=2; _zarvo_complete; echo "${COMPREPLY[*]}"')
[ "$words" = echo ] || fail "completion of 'ost topic e': [$words]"

step "zv_sim, then ost service call against it"
zv_sim --motors 5 >"$work/sim.log" 2>&1 &
sim=$!
info=$(ost service call /zarvo/corvel/GetDeviceInfo --req-type zarvo.comm.msgs.zvDevice \
  --rep-type zarvo.comm.msgs.zvDevice --req 'nmotor: 0 njoint: 0 ncontactsensor: 0 nIMU: 0' \
  --timeout 10000 2>&1)
grep -qx 'nmotor: 5' <<<"$info" && grep -qx 'result: true' <<<"$info" || fail "ost service call: $info"
echo "$info" | indent

step "the Octave plug-ins, without addpath"
out=$(octave-cli --no-gui --norc --quiet --eval \
  'dev = zv_getdeviceinfo(); [s, st] = zv_update(struct("ref_pos", zeros(1, 5), "ref_vel", zeros(1, 5), "gain_pos", 50 * ones(1, 5), "gain_vel", 2 * ones(1, 5))); printf("nmotor %d status %d\n", dev.nmotor, st);' 2>&1)
grep -q '^nmotor 5 status 0$' <<<"$out" || fail "octave: $out"
echo "$out" | grep '^nmotor' | indent
kill -INT "$sim"
wait "$sim" || fail "zv_sim's exit status"
grep -qx BYE "$work/sim.log" || fail "zv_sim did not say BYE: $(cat "$work/sim.log")"

step "the C++ examples, built against the installed libzarvo-dev"
if cmake -S "$examples" -B "$work/examples" >"$work/build.log" 2>&1 &&
   cmake --build "$work/examples" >>"$work/build.log" 2>&1; then
  "$work/examples/service" >"$work/service.log" 2>&1 &
  service=$!
  reply=$(timeout 20 "$work/examples/caller" 2>&1)
  grep -qx 'reply: 2 4 6' <<<"$reply" || fail "caller: $reply"
  echo "$reply" | indent
  kill -INT "$service"
  wait "$service" || true
else
  cat "$work/build.log" >&2
  fail "the examples do not build"
fi
rm -rf "$work"
[ $failures -eq 0 ] || exit 1
step "everything ran"
