#!/usr/bin/env bash
# Live-mode Shure figures: meter load (64 x 4 at 100 ms), discovery time, cable pull.
# Everything runs inside a private network namespace the benchmark makes itself (root).
# Usage: tools/bench/shure_net.sh [meters|discovery|cable]...
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j4 --target shure_net_bench
exec build/bench/tools/bench/shure_net_bench "$@"
