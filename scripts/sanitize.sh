#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# into build/asan, then runs the C++ tests and the Python tests against the
# instrumented module.  Extra arguments go to pytest.
#
# The interpreter is not instrumented, so the ASan runtime is preloaded into
# it.  Leak detection stays on for the C++ tests; for the interpreter it is
# off, as CPython keeps objects alive until exit by design (the Python leak
# tests measure resident memory instead).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
BUILD=${QUARNEL_ASAN_BUILD:-build/asan}
# The interpreter itself, not a launcher script in front of it.
INTERPRETER=$("$PYTHON" -c 'import sys; print(sys.executable)')

cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
  -DQUARNEL_TESTS=ON -DQUARNEL_SANITIZE=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$BUILD"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$BUILD" --output-on-failure

LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
ASAN_OPTIONS=detect_leaks=0 \
QUARNEL_SANITIZED=1 \
QUARNEL_BUILD_DIR="$BUILD" \
QUARNEL_MODULE_DIR="$BUILD/python" \
  "$INTERPRETER" -m pytest -q tests "$@"
