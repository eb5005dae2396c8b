#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 300) on a scratch copy of its corpus. New findings are written to
# build-fuzz/findings/<target>/; add the interesting ones to the kept corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-300}
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja \
  -DQVR_SANITIZE=address -DQVR_BUILD_BENCH=OFF >build-fuzz.configure.log 2>&1 \
  || { cat build-fuzz.configure.log; exit 1; }
cmake --build build-fuzz -j "$(nproc)" --target qvr_fuzzers
status=0
while IFS='|' read -r name binary corpus; do
  [ -n "$name" ] || continue
  work=build-fuzz/work/$name; findings=build-fuzz/findings/$name
  rm -rf "$work"; mkdir -p "$work" "$findings"
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${SECONDS_EACH}s"
  if ! "$binary" -max_total_time="$SECONDS_EACH" -artifact_prefix="$findings/" \
       -print_final_stats=1 "$work" 2>"build-fuzz/$name.log"; then
    tail -40 "build-fuzz/$name.log"
    echo "fuzz: $name found a crash, see $findings"
    status=1
  else
    grep -E 'stat::number_of_executed_units' "build-fuzz/$name.log" || true
  fi
done < build-fuzz/fuzzers.txt
exit $status
