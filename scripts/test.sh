#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the C++ formatting,
# builds the module and the C++ tests with CMake (a warning fails the
# build), then runs ctest and pytest against the fresh build; then
# the same under AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/sanitize.sh), the tests that run threads under ThreadSanitizer
# (scripts/tsan.sh) and a short run of every fuzz target (scripts/fuzz.sh,
# FUZZ_SECONDS each).  QUARNEL_QUICK=1 skips those three.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
BUILD=${QUARNEL_BUILD:-build/test}

missing=()
for pkg in g++ libsqlite3-dev libdeflate-dev libgtest-dev binutils python3-venv clang libclang-rt-14-dev \
  clang-format; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

"$PYTHON" -m pip install -q --disable-pip-version-check -r requirements-test.txt cmake ninja
bash scripts/check_format.sh

cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
  -DQUARNEL_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  ${QUARNEL_CMAKE_ARGS:-}
cmake --build "$BUILD"
ctest --test-dir "$BUILD" --output-on-failure
QUARNEL_BUILD_DIR="$BUILD" QUARNEL_MODULE_DIR="$BUILD/python" "$PYTHON" -m pytest -q tests "$@"
bash scripts/check_package.sh

if [[ "${QUARNEL_QUICK:-0}" != 1 ]]; then
  bash scripts/sanitize.sh "$@"
  bash scripts/tsan.sh
  FUZZ_SECONDS=${FUZZ_SECONDS:-20} bash scripts/fuzz.sh
fi
