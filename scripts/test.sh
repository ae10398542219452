#!/usr/bin/env bash
# Set up, build once into build/, run every C++ test and every Python test.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QEL_BUILD_DIR:-$ROOT/build}
PYTHON=${PYTHON:-python3}
JOBS=${QEL_JOBS:-$(nproc)}

"$ROOT/scripts/setup.sh"

cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE="$(command -v "$PYTHON")"
cmake --build "$BUILD" -j"$JOBS"

ctest --test-dir "$BUILD" -j"$JOBS" --output-on-failure

# pytest exits 5 when it collects no tests; that is not a failure here.
status=0
QEL_BUILD_DIR="$BUILD" "$PYTHON" -m pytest "$ROOT/tests/py" -p no:cacheprovider || status=$?
if [[ $status -ne 0 && $status -ne 5 ]]; then
  exit "$status"
fi
