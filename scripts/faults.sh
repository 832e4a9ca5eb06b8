#!/usr/bin/env bash
# Runs the crash, storage-fault, damaged-start and attack suites long, against the executables of
# a build, and prints their figures at the end.
#   scripts/faults.sh BUILD_DIR
# The counts come from the environment, with these defaults: Q9_CRASH_CYCLES=1000 kill cycles,
# Q9_FAULT_SWEEP=1-40 (every N from 1 to 40 for each kind of fault, once and persistent, through
# recording, rollups, safety copies and restores), Q9_IDLE_CONNECTIONS=2000, Q9_TRICKLERS=64 and
# Q9_UNIQUE_ROUNDS=400 (batches of 350 never-seen requests). The suites run side by side; each
# one's log is kept in BUILD_DIR/faults-logs/. Any failure makes this script fail after all ran.
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
logs="$build/faults-logs"
mkdir -p "$logs"

export Q9_BINARY="$build/q9"
export Q9_CRASH_CYCLES="${Q9_CRASH_CYCLES:-1000}"
export Q9_FAULT_SWEEP="${Q9_FAULT_SWEEP:-1-40}"
export Q9_IDLE_CONNECTIONS="${Q9_IDLE_CONNECTIONS:-2000}"
export Q9_TRICKLERS="${Q9_TRICKLERS:-64}"
export Q9_UNIQUE_ROUNDS="${Q9_UNIQUE_ROUNDS:-400}"

suites=(
  "crash-loop:faults_test:CrashLoopTest.*"
  "storage-faults:faults_test:*StorageFaultTest.*"
  "damaged-starts:faults_test:DamagedStartTest.*"
  "attacks:attacks_test:*"
)

start=$(date +%s)
pids=()
for suite in "${suites[@]}"; do
  IFS=: read -r name binary filter <<<"$suite"
  echo "faults: $name started" >&2
  "$build/tests/$binary" --gtest_filter="$filter" >"$logs/$name.log" 2>&1 &
  pids+=("$!")
done

failed=()
i=0
for suite in "${suites[@]}"; do
  IFS=: read -r name _ _ <<<"$suite"
  if ! wait "${pids[$i]}"; then
    failed+=("$name")
    grep -E -A12 'Failure|FAILED' "$logs/$name.log" | head -n 80 >&2
  fi
  echo "faults: $name finished" >&2
  i=$((i + 1))
done

echo
echo "faults: figures after $(( ($(date +%s) - start) / 60 )) minutes"
for suite in "${suites[@]}"; do
  IFS=: read -r name _ _ <<<"$suite"
  grep -h '^figures:' "$logs/$name.log" | sed "s/^figures:/  $name:/"
  echo "  $name: $(grep -c '^\[       OK \]' "$logs/$name.log") tests passed," \
       "$(grep -c '^\[  FAILED  \] [A-Za-z]' "$logs/$name.log") failed," \
       "$(grep -c '^\[  SKIPPED \] [A-Za-z]' "$logs/$name.log") skipped"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "faults: failures in: ${failed[*]} (logs in $logs)" >&2
  exit 1
fi
echo "faults: no failures"
