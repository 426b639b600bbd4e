#!/usr/bin/env bash
# /status and /meters of the synthetic rig against Debian's nginx (2 workers) serving the same
# bytes, side by side with wrk (-t2 -c64, SECONDS each): first both servers pinned to the same
# two cores (wrk on two others), then both free to use the cores of CPUS. Everything runs in a
# network namespace of its own with only loopback (nginx is never started outside it).
# Usage: tools/bench/nginx_compare.sh [rig=128x4] [seconds=10] [pair=3,4] [wrk=5,6] [cpus=2-12]
#        (as root, for unshare -n; builds tessarine_rig in the bench preset)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ "${1:-}" != "--inside" ]]; then
  cmake --preset bench >/dev/null && cmake --build --preset bench -j4 --target tessarine_rig >/dev/null
  exec unshare -n "$0" --inside "$@"
fi
shift
rig=${1:-128x4}
seconds=${2:-10}
pair=${3:-3,4}
wrk_cpus=${4:-5,6}
cpus=${5:-2-12}
ip link set lo up
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

wait_up() { for _ in $(seq 200); do curl -sf "$1" >/dev/null && return 0; sleep 0.05; done; echo "no answer from $1"; exit 1; }
rps() { taskset -c "$wrk_cpus" wrk -t2 -c64 -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'; }

TESS_RIG=$rig TESSARINE_DATA_DIR=$work/rig PALISADE_PORT=18177 build/bench/tessarine_rig >"$work/rig.log" 2>&1 &
tpid=$!
pids+=("$tpid")
wait_up "http://127.0.0.1:18177/status"
mkdir -p "$work/www"
curl -sf "http://127.0.0.1:18177/status" >"$work/www/status.json"
curl -sf "http://127.0.0.1:18177/meters" >"$work/www/meters.json"
source tools/bench/nginx_static.sh
start_nginx "$work/www" 18080 "application/json json;"
pids+=("$NGINX_PID")
wait_up "http://127.0.0.1:18080/meters.json"
sleep 0.5
nginx_tasks() { pgrep -P "$NGINX_PID" | tr '\n' ' '; echo "$NGINX_PID"; }

place() {  # cpus: moves every thread of both servers there
  for p in $tpid $(nginx_tasks); do taskset -a -p -c "$1" "$p" >/dev/null; done
}

echo "rig $rig: /status $(stat -c %s "$work/www/status.json") bytes, /meters $(stat -c %s "$work/www/meters.json") bytes; wrk -t2 -c64 -d${seconds}s on cores $wrk_cpus"
for mode in "pinned $pair" "free $cpus"; do
  set -- $mode
  place "$2"
  for route in status meters; do
    t=$(rps "http://127.0.0.1:18177/$route")
    n=$(rps "http://127.0.0.1:18080/$route.json")
    python3 -c "print('%-6s %-7s (cores %s): tessarine %8.0f req/s, nginx %8.0f req/s, ratio %.2f' % ('$1', '/$route', '$2', $t, $n, $t / $n))"
  done
done
