#!/bin/sh
# Write the manual pages of a program and of every command below it, each
# from the program's own declarations (--help-man), gzipped as Debian wants
# them: PROGRAM.1.gz, PROGRAM-VERB.1.gz, PROGRAM-VERB-SUBVERB.1.gz ...
# The commands are found the same way (--help-commands), so a verb added to
# the program has its page without a change here.
#   manpages.sh PROGRAM NAME OUTDIR
set -eu
program=$1
name=$2
out=$3
mkdir -p "$out"
# page WORDS...: the page of "NAME WORDS...", then those of its commands.
page() {
  file=$(printf '%s' "$name $*" | sed 's/ *$//; s/ /-/g')
  "$program" "$@" --help-man | gzip -9n >"$out/$file.1.gz"
  for command in $("$program" "$@" --help-commands); do
    page "$@" "$command"
  done
}
page
