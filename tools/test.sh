#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain suite, the same suite
# under ASan+UBSan and under TSan, and a short run of every fuzz target.
# Browser tests drive the page, not our memory or threads: they run in the plain build
# only. Kill loops (label "kill") are repeated crashes of the whole program, and the
# show-network tests (label "net") whole live rigs in namespaces: the plain and ASan builds
# run them; under TSan they add mostly time (the threads they use are raced in unit tests).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/bootstrap.sh
jobs=$(nproc)

for preset in release dev tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  case $preset in
    release) skip='' ;;
    dev) skip='^browser$' ;;
    tsan) skip='^(browser|kill|net)$' ;;
  esac
  ctest --preset "$preset" -j "$jobs" ${skip:+-LE "$skip"}
done

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for target in build/fuzz/fuzz/*_fuzz; do
  [[ -x "$target" ]] || continue
  corpus="build/fuzz/fuzz/$(basename "$target").corpus"
  mkdir -p "$corpus"
  echo "-- $(basename "$target")"
  "$target" -max_total_time=5 "$corpus" 2>&1 | tail -1
done
