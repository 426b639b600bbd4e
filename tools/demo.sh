#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec build/release/tessarine --demo "$@"
