#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the same number of seconds each.
#   scripts/fuzz.sh BUILD_DIR SECONDS
# A target fuzz_<name> starts from the committed seeds in fuzz/corpus/<name>/ (left untouched) and
# grows its own corpus under BUILD_DIR/fuzz-corpus/<name>/, which later runs continue from. A
# crash, a sanitizer report or a leak stops that target, leaves the input that caused it in
# BUILD_DIR/fuzz-findings/, and makes this script fail after the other targets have run.
set -uo pipefail

build=${1:?build directory}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
findings="$build/fuzz-findings"
mkdir -p "$findings"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The sanitizers name functions and lines in their reports only with a symbolizer they are pointed
# at (clang 19's runtime does not find Debian's unversioned one by itself).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-19 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then
      export ASAN_SYMBOLIZER_PATH
      ASAN_SYMBOLIZER_PATH=$(readlink -f "$(command -v "$s")")
      break
    fi
  done
fi

targets=$(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ -z "$targets" ]; then
  echo "fuzz: no targets in $build/fuzz" >&2
  exit 1
fi

failed=()
figures=()
total=0
for target in $targets; do
  name=$(basename "$target")
  name=${name#fuzz_}
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s" >&2
  status=0
  "$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
      -artifact_prefix="$findings/$name-" "$corpus" "${seeds[@]}" 2>"$build/fuzz-$name.log" || status=$?
  runs=$(grep -E '^stat::number_of_executed_units' "$build/fuzz-$name.log" | awk '{print $2}')
  if [ -z "$runs" ]; then
    runs=$(grep -oE '^#[0-9]+' "$build/fuzz-$name.log" | tail -n 1 | tr -d '#')
  fi
  kept=$(find "$corpus" -type f | wc -l)
  total=$((total + ${runs:-0}))
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$build/fuzz-$name.log" >&2
    failed+=("$name")
    figures+=("$name: ${runs:-0} inputs tried, $kept in its corpus, a finding (see $findings)")
  else
    figures+=("$name: ${runs:-0} inputs tried, $kept in its corpus, no finding")
  fi
done

echo "fuzz: figures (${seconds}s per target)"
for line in "${figures[@]}"; do echo "  $line"; done
echo "  all: ${#figures[@]} targets, $total inputs tried, ${#failed[@]} with a finding"

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]} (inputs in $findings)" >&2
  exit 1
fi
echo "fuzz: no findings" >&2
