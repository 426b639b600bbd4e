#!/usr/bin/env bash
# Memory over a long full show: runs show_net_bench for SECONDS and writes tessarine's VmRSS and
# VmHWM every EVERY seconds to OUT (one line each: UTC time, seconds since start, RSS MB, HWM MB),
# so growth shows as a slope rather than a single end figure. Runs as root (the bench makes its
# own network namespace); pin it from outside with taskset.
# Usage: tools/bench/show_memory.sh OUT [seconds=7200] [every=60] [units=32] [phones=50]
set -euo pipefail
out=${1:?usage: show_memory.sh OUT [seconds] [every] [units] [phones]}
seconds=${2:-7200}
every=${3:-60}
units=${4:-32}
phones=${5:-50}
bench=${BENCH:-$(dirname "$0")/../../build/bench/tools/bench/show_net_bench}
log=$out.bench.log
"$bench" "$units" "$phones" "$seconds" 10 >"$log" 2>&1 &
bench_pid=$!
trap 'kill "$bench_pid" 2>/dev/null || true' INT TERM
pid=
for _ in $(seq 1 300); do
  pid=$(sed -n 's/^show: tessarine pid \([0-9]*\)$/\1/p' "$log")
  [ -n "$pid" ] && break
  kill -0 "$bench_pid" 2>/dev/null || break
  sleep 1
done
[ -n "$pid" ] || { echo "show_memory: no tessarine pid in $log" >&2; exit 1; }
echo "# utc seconds rss_mb hwm_mb (tessarine pid $pid, $units units, $phones phones)" >"$out"
start=$(date +%s)
while kill -0 "$bench_pid" 2>/dev/null && [ -r "/proc/$pid/status" ]; do
  awk -v t="$(date -u +%H:%M:%S)" -v s=$(($(date +%s) - start)) \
    '/^VmRSS:/{r=$2/1024} /^VmHWM:/{h=$2/1024} END{if (r) printf "%s %d %.1f %.1f\n", t, s, r, h}' \
    "/proc/$pid/status" >>"$out"
  sleep "$every"
done
wait "$bench_pid"
