#!/usr/bin/env bash
# The manual pages and the bash completion come from the programs' own
# declarations: a page for every verb and sub-verb, each read by man
# without a warning; completion of verbs, sub-verbs, options and file
# values over a table of partial command lines.
#   manpages_completion_test.sh SOURCE_DIR OST ZV_SIM
set -uo pipefail
src=$1
ost=$2
sim=$3
failures=0
fail() { echo "manpages_completion_test: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$src/cli/manpages.sh" "$ost" ost "$work/man" || fail "manpages.sh ost failed"
"$src/cli/manpages.sh" "$sim" zv_sim "$work/man" || fail "manpages.sh zv_sim failed"
want="ost ost-discovery ost-doctor ost-help ost-key ost-key-new ost-play ost-record ost-relay ost-service ost-service-call ost-service-list ost-topic ost-topic-bw ost-topic-echo ost-topic-hz ost-topic-info ost-topic-list ost-topic-pub zv_sim"
got=$(cd "$work/man" && ls | sed 's/\.1\.gz$//' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$want" ] || fail "pages [$got], expected [$want]"
if command -v man >/dev/null 2>&1; then
  for page in "$work"/man/*.1.gz; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  done
  text=$(MANWIDTH=80 man -l "$work/man/ost-topic-pub.1.gz" 2>/dev/null | tr -s ' ')
  for want in 'ost-topic-pub - Publishes a message' '--rate HZ' 'ost-topic(1)'; do
    grep -qF -- "$want" <<<"$text" || fail "ost-topic-pub(1) lacks [$want]"
  done
else
  echo "manpages_completion_test: man is not installed: pages not read"
fi

# partial command line (words separated by spaces; a final "_" stands for
# an empty word) | the words completion offers
touch "$work/a.proto" "$work/b.log"
cases=(
  "ost to|topic"
  "ost _|discovery topic service doctor relay record play key help"
  "ost topic e|echo"
  "ost topic _|list echo pub info hz bw"
  "ost service c|call"
  "ost topic echo /t --ty|--type"
  "ost topic pub /t --ra|--rate"
  "ost topic echo /t --proto $work/a|$work/a.proto"
  "ost topic echo /t --type _|"
  "ost topc _|"
  "zv_sim --mo|--motors"
  "zv_sim --log $work/b|$work/b.log"
)
for c in "${cases[@]}"; do
  IFS='|' read -r line want <<<"$c"
  read -r -a words <<<"$line"
  [ "${words[-1]}" = _ ] && words[-1]=
  case ${words[0]} in ost) words[0]=$ost ;; zv_sim) words[0]=$sim ;; esac
  got=$(bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
    _zarvo_complete; echo "${COMPREPLY[*]}"' sh "$src/cli/bash-completion" "${words[@]}")
  [ "$got" = "$want" ] || fail "[$line] offers [$got], expected [$want]"
done

if [ $failures -ne 0 ]; then
  echo "manpages_completion_test: $failures failed" >&2
  exit 1
fi
echo "manpages_completion_test: ok"
