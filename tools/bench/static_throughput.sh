#!/usr/bin/env bash
# Static route throughput: wrk -t2 -c64 -d10s on /manifest.webmanifest, Tessarine against
# Debian's nginx (2 workers) serving the same bytes, same run. Both run in a network namespace
# of their own with only loopback (nginx is never started outside it).
# Usage: tools/bench/static_throughput.sh [path-to-tessarine]
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ "${1:-}" != "--inside" ]]; then
  tools/bootstrap.sh --bench
  BIN=${1:-build/release/tessarine}
  [[ -x $BIN ]] || { cmake --preset release >/dev/null; cmake --build build/release -j "$(nproc)"; }
  exec tools/offline.sh "$0" --inside "$BIN"
fi
BIN=$2
work=$(mktemp -d)
trap 'kill $tpid $npid 2>/dev/null || true; rm -rf "$work"' EXIT
tport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

TESSARINE_DATA_DIR=$work/data PALISADE_PORT=$tport "$BIN" --demo >"$work/tess.log" 2>&1 &
tpid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$tport/" >/dev/null && break; sleep 0.05; done
mkdir -p "$work/www"
curl -sf "http://127.0.0.1:$tport/manifest.webmanifest" >"$work/www/manifest.webmanifest"
source tools/bench/nginx_static.sh
start_nginx "$work/www" "$nport" "application/manifest+json webmanifest;"
npid=$NGINX_PID
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nport/manifest.webmanifest" >/dev/null && break; sleep 0.05; done

rps() { wrk -t2 -c64 -d10s "$1" | awk '/Requests\/sec/ {print $2}'; }
t=$(rps "http://127.0.0.1:$tport/manifest.webmanifest")
n=$(rps "http://127.0.0.1:$nport/manifest.webmanifest")
echo "tessarine requests/s: $t"
echo "nginx     requests/s: $n"
python3 -c "print('ratio tessarine/nginx: %.2f (target >= 0.5)' % ($t / $n))"
