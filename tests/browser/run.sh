#!/usr/bin/env bash
# ctest entry: installs playwright-core from the lock file when missing, then runs the tests.
# Usage: run.sh <tessarine binary> <artifacts dir>
set -euo pipefail
bin="$(realpath "$1")"
mkdir -p "$2"
art="$(realpath "$2")"
cd "$(dirname "$0")"
if [[ ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node dashboard.test.mjs "$bin" "$art"
