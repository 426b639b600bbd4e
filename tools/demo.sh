#!/usr/bin/env bash
# Installs what is missing, builds the program and its pages (no tests) and starts the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "demo: checking the Debian packages (tools/bootstrap.sh)"
tools/bootstrap.sh
echo "demo: configuring the release build in build/release"
cmake --preset release >/dev/null
echo "demo: building tessarine (the first build takes several minutes)"
cmake --build --preset release -j "$(nproc)" --target tessarine
echo "demo: starting build/release/tessarine --demo; open http://localhost:1176/ (Ctrl+C stops it)"
exec build/release/tessarine --demo "$@"
