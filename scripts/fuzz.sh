#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang, natively) and runs each
# for SECONDS (default 60), starting from the committed seed corpus in
# fuzz/corpus/<name>. New inputs are kept in build/fuzz/corpus/<name>, so a
# later run goes on from there; a crash, a disagreement with a reference or
# a slow input is saved in build/fuzz/artifacts/ and fails the run.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

build=build/fuzz
mkdir -p "$build/artifacts"
status=0
for name in perch_record address text frame_reader; do
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="$build/artifacts/$name-")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
  log="$build/$name.log"
  if "$build/fuzz/${name}_fuzz" "${options[@]}" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
    verdict=ok
  else
    verdict=FAILED
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: ${name}_fuzz ran ${seconds} s, ${runs:-?} executions," \
       "$(find "$corpus" -type f | wc -l) inputs in its corpus: $verdict"
  if [ "$verdict" != ok ]; then tail -n 40 "$log"; fi
done
exit "$status"
