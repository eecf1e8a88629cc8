#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each one
# for a bounded time over its seed corpus (fuzz/corpus/<target>).
#
#   bash scripts/fuzz.sh                 every target, FUZZ_SECONDS (20) each
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh posting_fuzz
#
# New inputs found during a run go to build/fuzz/found/<target>, never into
# the committed seeds; a crashing input is written to build/fuzz/artifacts/
# and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
BUILD=${QUARNEL_FUZZ_BUILD:-build/fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-20}

cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
  -DQUARNEL_FUZZ=ON -DQUARNEL_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target fuzz

if (($#)); then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$BUILD/artifacts"
for t in "${targets[@]}"; do
  mkdir -p "$BUILD/found/$t"
  echo "fuzzing $t for ${SECONDS_EACH}s"
  # detect_leaks stays on: a fuzz input that leaks is a fault like a crash.
  "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-" \
    "$BUILD/found/$t" "fuzz/corpus/$t" 2>"$BUILD/$t.log" || {
      tail -n 60 "$BUILD/$t.log"
      echo "fuzz target $t failed; its input is in $BUILD/artifacts/"
      exit 1
    }
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$BUILD/$t.log" | tr '\n' ' '
  echo
done
