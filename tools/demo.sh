#!/usr/bin/env bash
# Installs what is missing, builds the program and its pages (no tests) and starts the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tessarine
exec build/release/tessarine --demo "$@"
