#!/usr/bin/env bash
# /status throughput against Debian's nginx (2 workers) serving the same body bytes as a
# static file, same run: wrk -t2 -c64 -d10s each.
#   1. demo mode, /status?rev=<current> (the static shortcut every dashboard poll takes);
#   2. the 256-channel synthetic rig (64 devices x 4 channels), full /status.
# Everything runs inside a network namespace of its own with only loopback (the rig server is
# a live-mode build). Usage: tools/bench/status_throughput.sh   (as root, for unshare -n)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ "${1:-}" != "--inside" ]]; then
  tools/bootstrap.sh --bench
  cmake --preset release >/dev/null && cmake --build build/release -j "$(nproc)" --target tessarine
  cmake --preset bench >/dev/null && cmake --build build/bench -j "$(nproc)" --target tessarine_rig
  exec unshare -n "$0" --inside
fi
ip link set lo up
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

wait_up() { for _ in $(seq 200); do curl -sf "$1" >/dev/null && return 0; sleep 0.05; done; echo "no answer from $1"; exit 1; }
rps() { wrk -t2 -c64 -d10s "$1" | awk '/Requests\/sec/ {print $2}'; }

mkdir -p "$work/www"
source tools/bench/nginx_static.sh
start_nginx "$work/www" 18080 "application/json json;"
pids+=("$NGINX_PID")

compare() {  # label url file
  curl -sf "$2" >"$work/www/$3"
  wait_up "http://127.0.0.1:18080/$3"
  local t n
  t=$(rps "$2")
  n=$(rps "http://127.0.0.1:18080/$3")
  echo "$1: body $(stat -c %s "$work/www/$3") bytes; tessarine $t req/s, nginx $n req/s"
  python3 -c "print('  ratio tessarine/nginx: %.2f' % ($t / $n))"
}

TESSARINE_DATA_DIR=$work/demo PALISADE_PORT=18176 build/release/tessarine --demo >"$work/demo.log" 2>&1 &
pids+=($!)
wait_up "http://127.0.0.1:18176/"
rev=$(curl -sf "http://127.0.0.1:18176/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["static_rev"])')
compare "demo /status?rev=$rev (target >= 0.3)" "http://127.0.0.1:18176/status?rev=$rev" demo.json

TESS_RIG=64x4 TESSARINE_DATA_DIR=$work/rig PALISADE_PORT=18177 build/bench/tessarine_rig >"$work/rig.log" 2>&1 &
pids+=($!)
wait_up "http://127.0.0.1:18177/"
compare "rig 64x4 full /status" "http://127.0.0.1:18177/status" rig.json
