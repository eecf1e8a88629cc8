#!/usr/bin/env bash
# Builds everything with ThreadSanitizer into build/tsan, then runs the
# tests that use more than one thread: the C++ tests of the encoders, the
# background, parallel and word filers, the background checkpoint and the
# memory, and the Python thread tests (with the calls back into an object
# during a conversion), with the ThreadSanitizer runtime preloaded into the
# (uninstrumented) interpreter.  Any report fails the run.  Extra
# arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
BUILD=${QUARNEL_TSAN_BUILD:-build/tsan}
INTERPRETER=$("$PYTHON" -c 'import sys; print(sys.executable)')

cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
  -DQUARNEL_TESTS=ON -DQUARNEL_TSAN=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$BUILD"

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
ctest --test-dir "$BUILD" --output-on-failure -R 'batch_encoder_test|encoder_test|memory_test|word_index_test|util_test|background_filer_test|parallel_filer_test|word_filer_test|background_checkpoint_test'

LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
QUARNEL_SANITIZED=1 \
QUARNEL_BUILD_DIR="$BUILD" \
QUARNEL_MODULE_DIR="$BUILD/python" \
  "$INTERPRETER" -m pytest -q tests/test_threads.py tests/test_memory_insert.py \
    tests/test_hostile_memory.py::test_calling_back_into_the_memory_during_conversion "$@"
