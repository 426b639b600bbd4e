#!/usr/bin/env bash
# The full-show figures: tessarine's CPU per thread, RSS and VmHWM, meter age and host /status
# latency under the page's real polling. Everything runs inside a private network namespace
# the benchmark makes itself (root).
# Usage: tools/bench/show_net.sh [units=32] [phones=50] [seconds=30] [streams=10] [--no-analyser] [--no-meters]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j4 --target show_net_bench
exec build/bench/tools/bench/show_net_bench "$@"
