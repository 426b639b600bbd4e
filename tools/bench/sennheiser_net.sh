#!/usr/bin/env bash
# Live-mode G3 and EM 3732-II figures: 48 G3 units and 16 racks found by the sweeps, time to
# all cards on air, tessarine's CPU. Runs inside a private network namespace (root).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j4 --target sennheiser_net_bench
exec build/bench/tools/bench/sennheiser_net_bench "$@"
