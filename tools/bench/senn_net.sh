#!/usr/bin/env bash
# Live-mode Sennheiser SSC figures: 64 SSC v1 + 16 SSC v2 simulated receivers, tessarine's CPU
# and the age of an SSC v1 value in /status. Runs inside a private network namespace the
# benchmark makes itself (root). Usage: tools/bench/senn_net.sh [window seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target senn_net_bench
exec build/bench/tools/bench/senn_net_bench "$@"
