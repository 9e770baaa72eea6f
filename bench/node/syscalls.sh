#!/bin/sh
# System calls per service call or per message of bench_transport's
# exchanges, all processes of an exchange together (requester, responder
# and the parent), counted by the kernel's tracepoints (perf stat), which
# slow the programs far less than strace does. Each exchange runs twice,
# with N and 3N calls (or messages), and the difference is divided by 2N:
# start-up, discovery and warm-up cancel out. Runs in a network namespace
# of its own.
#   bench/node/syscalls.sh [BUILD_DIR] [EXCHANGE...]
# (default: build/release; raw-call node-call). Environment: SYSCALLS_N
# (5000). Exchanges: the call exchanges of bench_transport --only.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
[ $# -gt 0 ] && shift
exchanges=${*:-raw-call node-call}
n=${SYSCALLS_N:-5000}
events=raw_syscalls:sys_enter
for call in poll getpid epoll_wait read write epoll_ctl sendto recvfrom futex; do
  events="$events,syscalls:sys_enter_$call"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# count EXCHANGE N: perf stat's CSV lines (count,,event,...) into $work/EXCHANGE-N.
count() {
  "$root/scripts/netns-run" perf stat -x, -e "$events" -o "$work/$1-$2" \
    "$build/bench/node/bench_transport" --only "$1" --rounds 1 --calls "$2" \
    --warmup 200 >/dev/null 2>&1
}

printf '| exchange | all | poll | getpid | epoll_wait | read | write | epoll_ctl | sendto | recvfrom | futex |\n'
printf '|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n'
for exchange in $exchanges; do
  count "$exchange" "$n"
  count "$exchange" $((3 * n))
  line="| $exchange"
  for ev in raw_syscalls:sys_enter poll getpid epoll_wait read write epoll_ctl sendto recvfrom futex; do
    case $ev in raw_*) name=$ev ;; *) name=syscalls:sys_enter_$ev ;; esac
    a=$(awk -F, -v e="$name" '$3 == e { print $1 }' "$work/$exchange-$n")
    b=$(awk -F, -v e="$name" '$3 == e { print $1 }' "$work/$exchange-$((3 * n))")
    line="$line | $(awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN { printf "%.1f", (b - a) / (2 * n) }')"
  done
  echo "$line |"
done
