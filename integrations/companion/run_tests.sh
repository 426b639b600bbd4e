#!/usr/bin/env bash
# ctest entry: packages the module with the module tooling, then runs its tests against the
# station binary given. The npm packages come from the install step (tools/bootstrap.sh).
set -euo pipefail
export TESS_BINARY="$(realpath "$1")"
cd "$(dirname "$0")"
if [[ ! -d node_modules/@companion-module/base ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent package >/dev/null
exec node --test test/*.test.js
