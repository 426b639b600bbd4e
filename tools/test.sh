#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain suite (release), the same
# unit and integration tests under ASan+UBSan (dev) and under TSan, and a short run of every
# fuzz target (built by the ASan stage).
# The slow labels run in the one build where they test something the others do not: browser
# tests (the page) and kill loops (crash safety of the files) in the plain build; the
# show-network tests (whole live rigs against the simulator) under ASan, where a bad read
# of a peer's bytes shows.
# Every stage runs in a private network namespace (tools/offline.sh): no test reaches a
# real network. While one stage's tests run, the next stage builds at the lowest CPU
# priority: tests wait on sockets and timers much of the time, and the build takes what
# they leave, so the tests keep the cores they ask for. Usage: tools/test.sh [--quick]   (--quick: release build, unit and
# integration tests only)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=""
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: tools/test.sh [--quick]" >&2; exit 2 ;;
esac

if [[ -z ${TESS_TEST_OFFLINE:-} ]]; then
  echo "test: checking the Debian packages (tools/bootstrap.sh)"
  tools/bootstrap.sh
  # The browser tests' npm packages, while the registry can still be reached.
  if [[ ! -d tests/browser/node_modules || tests/browser/package-lock.json -nt tests/browser/node_modules ]]; then
    echo "test: installing the browser tests' npm packages (tests/browser)"
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
  fi
  if [[ ! -d integrations/companion/node_modules || integrations/companion/package-lock.json -nt integrations/companion/node_modules ]]; then
    echo "test: installing the control-surface module's npm packages (integrations/companion)"
    (cd integrations/companion && npm ci --no-audit --no-fund --loglevel=error)
  fi
  if why=$(tools/offline.sh --check 2>&1); then
    echo "test: the tests run in a private network namespace (loopback only, tools/offline.sh)"
    TESS_TEST_OFFLINE=1 exec tools/offline.sh "$0" "$@"
  fi
  echo "test: ${why#offline: }: only the unit tests run (they need no network)"
  TESS_TEST_OFFLINE=none
fi

if [[ $TESS_TEST_OFFLINE == 1 && $(ip -o link show | awk -F': ' '{print $2}') != lo ]]; then
  echo "test: TESS_TEST_OFFLINE is set but this is no private network namespace; run tools/test.sh" >&2
  exit 1
fi

jobs=$(nproc)
failed=0
rows=()
failures=()

declare -A early_pid=() early_t0=() early_log=()
early_s="-"

# build_early PRESET: configure and build it in the background at nice 19. The stage that
# uses it waits for it, then configures and builds again: nothing to do when the early build
# worked, and the failure shown in full when it did not.
build_early() {
  local preset=$1
  [[ -z $preset || -n ${early_pid[$preset]:-} ]] && return 0
  echo "== building preset $preset beside the tests, at low priority"
  early_log[$preset]=$(mktemp /tmp/tess-build-XXXXXX)
  nice -n 19 bash -c 'cmake --preset "$1" && cmake --build --preset "$1" -j "$2"' sh "$preset" "$jobs" \
    >"${early_log[$preset]}" 2>&1 &
  early_pid[$preset]=$!
  early_t0[$preset]=$(date +%s)
}

# run_stage NAME PRESET NEXT-PRESET CTEST-ARGS...: configure, build, start building NEXT-PRESET,
# test; one row of the closing table.
run_stage() {
  local name=$1 preset=$2 next=$3
  shift 3
  local t0 t1 t2 passed="-" log
  log=$(mktemp /tmp/tess-test-XXXXXX)
  t0=$(date +%s)
  early_s="-"
  if [[ -n ${early_pid[$preset]:-} ]]; then
    echo "== $name: waiting for its early build"
    wait "${early_pid[$preset]}" || true
    early_s=$(($(date +%s) - early_t0[$preset]))
    # Its compiler warnings belong in this stage's part of the log.
    cat "${early_log[$preset]}"
    rm -f "${early_log[$preset]}"
  fi
  echo "== $name: configuring (preset $preset, build/$preset)"
  if ! cmake --preset "$preset" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    rows+=("$name|-|$early_s|-|configure failed")
    failed=1
    return
  fi
  echo "== $name: building with $jobs jobs"
  if ! cmake --build --preset "$preset" -j "$jobs"; then
    t1=$(date +%s)
    rm -f "$log"
    rows+=("$name|$((t1 - t0))|$early_s|-|build failed")
    failed=1
    return
  fi
  t1=$(date +%s)
  build_early "$next"
  # With no build beside them, the cores would idle while the tests wait on their timers and
  # sockets: half as many again take up that time (twice as many starved the host's first
  # answers under TSan on two cores).
  local test_jobs=$jobs
  [[ -z $next ]] && test_jobs=$((jobs * 3 / 2))
  echo "== $name: testing with $test_jobs at once ($*)"
  if ! ctest --preset "$preset" -j "$test_jobs" "$@" 2>&1 | tee "$log"; then
    failed=1
  fi
  t2=$(date +%s)
  # "100% tests passed, 0 tests failed out of 312" -> 312/312
  passed=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$log" |
    awk '{print $2 - $1 "/" $2}')
  grep -q 'tests passed' "$log" || failed=1
  # The log above is long; the names of what failed are repeated under the closing table.
  while IFS= read -r line; do
    failures+=("$name: $line")
  done < <(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/s/^[[:space:]]\{1,\}[0-9]* - //p' "$log")
  rm -f "$log"
  rows+=("$name|$((t1 - t0))|$early_s|$((t2 - t1))|${passed:-none}")
}

# Each fuzz target for a few seconds, as many at once as there are cores.
run_fuzz() {
  local dir=build/$1/fuzz t0 t1 targets=() ok=0 out
  for target in "$dir"/*_fuzz; do
    [[ -x $target ]] && targets+=("$target")
  done
  echo "== fuzz: ${#targets[@]} targets, 5 s each, $jobs at a time"
  t0=$(date +%s)
  out=$(mktemp -d /tmp/tess-fuzz-XXXXXX)
  printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} sh -c '
    name=$(basename "$1"); mkdir -p "$1.corpus"
    if "$1" -max_total_time=5 "$1.corpus" >"$2/$name.log" 2>&1; then echo ok >"$2/$name.rc"; fi' sh {} "$out" || true
  for target in "${targets[@]}"; do
    name=$(basename "$target")
    if [[ -e $out/$name.rc ]]; then
      ok=$((ok + 1))
      echo "-- $name: $(tail -n 1 "$out/$name.log")"
    else
      echo "-- $name FAILED:"
      tail -n 40 "$out/$name.log"
      failed=1
    fi
  done
  rm -rf "$out"
  t1=$(date +%s)
  rows+=("fuzz|-|-|$((t1 - t0))|$ok/${#targets[@]}")
}

# The sources keep one format; a file that drifted is named and the run fails, the tests still run.
echo "== format: checking the C++ sources"
if unformatted=$(tools/format.sh --check); then
  rows+=("format|-|-|-|ok")
else
  rows+=("format|-|-|-|differ")
  while IFS= read -r f; do failures+=("format: $f (run tools/format.sh)"); done <<<"$unformatted"
  failed=1
fi

if [[ $TESS_TEST_OFFLINE == none ]]; then
  run_stage release release "" -L '^unit$' -LE '^offline$'
elif [[ -n $quick ]]; then
  run_stage release release "" -L '^(unit|integration)$'
else
  run_stage release release dev -LE '^net$'
  run_stage asan+ubsan dev tsan -LE '^(browser|kill)$'
  run_fuzz dev
  run_stage tsan tsan "" -L '^(unit|integration)$'
fi

# "build s": what the stage waited for its build; "early s": how long its build ran beside
# the previous stage's tests.
echo
printf '%-12s %8s %8s %8s %14s\n' stage "build s" "early s" "test s" "tests passed"
for row in "${rows[@]}"; do
  IFS='|' read -r name b e t p <<<"$row"
  printf '%-12s %8s %8s %8s %14s\n' "$name" "$b" "$e" "$t" "$p"
done
for line in "${failures[@]}"; do
  echo "failed in $line"
done
exit $failed
