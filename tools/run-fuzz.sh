#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one
# for the given number of seconds, starting from its seed corpus.
#   tools/run-fuzz.sh [seconds-per-target] [target...]
# New inputs go to build-fuzz/corpus/<target>; a finding is written to
# build-fuzz/findings/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGEOMODES_FUZZ=ON -DGEOMODES_BUILD_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do
    t=$(basename "$dir")
    [ -f "tests/fuzz/$t.cpp" ] && targets+=("$t")
  done
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null

mkdir -p "$build/findings" "$build/logs"
status=0
passed=0
failed=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  log="$build/logs/$t.log"
  # stdout of the targets is closed; stderr goes to the log.
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -close_fd_mask=1 -artifact_prefix="$build/findings/$t-" -print_final_stats=1 \
       "$build/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $t: ${seconds}s, $runs executions, no finding"
    passed=$((passed + 1))
  else
    echo "fuzz $t: FINDING (log: $log)"
    tail -n 40 "$log"
    status=1
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
