#!/usr/bin/env bash
# Runs the crash, storage-fault, damaged-start and attack suites long, against the executables of
# a build, and prints their figures at the end.
#   scripts/faults.sh BUILD_DIR
# The counts come from the environment, with these defaults: Q9_CRASH_CYCLES=1000 kill cycles,
# Q9_FAULT_SWEEP=1-40 (every N from 1 to 40 for each kind of fault, once and persistent, through
# recording, rollups, safety copies and restores), Q9_IDLE_CONNECTIONS=2000, Q9_TRICKLERS=64 and
# Q9_UNIQUE_ROUNDS=400 (batches of 350 never-seen requests), Q9_FLOOD_IDLE=1100 idle and
# Q9_FLOOD_CONNECTIONS=8000 header-filled connections of another account, and Q9_HUNG_REPORTS=8
# extension reports while the desktop hangs.
# The suites run side by side. The crash loop runs as Q9_CRASH_SHARDS (4) loops of its own, each
# with its own data directory and seed, whose cycles add up to Q9_CRASH_CYCLES; the storage
# sweeps are split over Q9_STORAGE_SHARDS (4) processes. Every process's log is kept in
# BUILD_DIR/faults-logs/, and the figures of the parts of one suite are added up. Any failure
# makes this script fail after all ran.
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
logs="$build/faults-logs"
rm -rf "$logs"
mkdir -p "$logs"

export Q9_BINARY="$build/q9"
cycles="${Q9_CRASH_CYCLES:-1000}"
crash_shards="${Q9_CRASH_SHARDS:-4}"
storage_shards="${Q9_STORAGE_SHARDS:-4}"
seed="${Q9_SEED:-7}"
export Q9_FAULT_SWEEP="${Q9_FAULT_SWEEP:-1-40}"
export Q9_IDLE_CONNECTIONS="${Q9_IDLE_CONNECTIONS:-2000}"
export Q9_TRICKLERS="${Q9_TRICKLERS:-64}"
export Q9_UNIQUE_ROUNDS="${Q9_UNIQUE_ROUNDS:-400}"
export Q9_FLOOD_IDLE="${Q9_FLOOD_IDLE:-1100}"
export Q9_FLOOD_CONNECTIONS="${Q9_FLOOD_CONNECTIONS:-8000}"
export Q9_HUNG_REPORTS="${Q9_HUNG_REPORTS:-8}"

# name:suite:binary:filter:environment (space-separated assignments)
parts=()
for ((i = 0; i < crash_shards; i++)); do
  n=$((cycles / crash_shards + (i < cycles % crash_shards ? 1 : 0)))
  parts+=("crash-loop-$((i + 1)):crash-loop:faults_test:CrashLoopTest.*:Q9_CRASH_CYCLES=$n Q9_SEED=$((seed + i))")
done
for ((i = 0; i < storage_shards; i++)); do
  parts+=("storage-faults-$((i + 1)):storage-faults:faults_test:*StorageFaultTest.*:GTEST_TOTAL_SHARDS=$storage_shards GTEST_SHARD_INDEX=$i")
done
parts+=("damaged-starts:damaged-starts:faults_test:DamagedStartTest.*:")
parts+=("attacks:attacks:attacks_test:*:")

start=$(date +%s)
pids=()
for part in "${parts[@]}"; do
  IFS=: read -r name _ binary filter environment <<<"$part"
  echo "faults: $name started" >&2
  # shellcheck disable=SC2086
  env $environment "$build/tests/$binary" --gtest_filter="$filter" >"$logs/$name.log" 2>&1 &
  pids+=("$!")
done

failed=()
i=0
for part in "${parts[@]}"; do
  IFS=: read -r name _ _ _ _ <<<"$part"
  if ! wait "${pids[$i]}"; then
    failed+=("$name")
    grep -E -A12 'Failure|FAILED' "$logs/$name.log" | head -n 80 >&2
  fi
  echo "faults: $name finished after $(( ($(date +%s) - start) / 60 )) minutes" >&2
  i=$((i + 1))
done

# Adds up figure lines that differ only in their numbers (the parts of one suite), in the order
# they first appear.
add_up() {
  awk '{
    line = $0; tmpl = ""; k = 0
    while (match(line, /[0-9]+/)) {
      tmpl = tmpl substr(line, 1, RSTART - 1) "\001"
      k++; num[k] = substr(line, RSTART, RLENGTH)
      line = substr(line, RSTART + RLENGTH)
    }
    tmpl = tmpl line
    if (!(tmpl in seen)) { seen[tmpl] = 1; order[++count] = tmpl; width[tmpl] = k }
    for (j = 1; j <= k; j++) sum[tmpl, j] += num[j]
  }
  END {
    for (c = 1; c <= count; c++) {
      tmpl = order[c]; out = ""; j = 0
      n = split(tmpl, pieces, "\001")
      for (p = 1; p <= n; p++) {
        out = out pieces[p]
        if (p < n) { j++; out = out sum[tmpl, j] }
      }
      print out
    }
  }'
}

echo
echo "faults: figures after $(( ($(date +%s) - start) / 60 )) minutes"
# A failed test is listed twice in its log, once with its time: only that line is counted.
for suite in crash-loop storage-faults damaged-starts attacks; do
  files=()
  for part in "${parts[@]}"; do
    IFS=: read -r name s _ _ _ <<<"$part"
    [ "$s" = "$suite" ] && files+=("$logs/$name.log")
  done
  grep -h '^figures:' "${files[@]}" | sed 's/^figures: *//' | add_up | sed "s/^/  $suite: /"
  echo "  $suite: $(cat "${files[@]}" | grep -c '^\[       OK \]') tests passed," \
       "$(cat "${files[@]}" | grep -c '^\[  FAILED  \] .* ms)$') failed," \
       "$(cat "${files[@]}" | grep -c '^\[  SKIPPED \] .* ms)$') skipped" \
       "(${#files[@]} processes)"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "faults: failures in: ${failed[*]} (logs in $logs)" >&2
  exit 1
fi
echo "faults: no failures"
