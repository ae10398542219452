#!/usr/bin/env bash
# The main job: builds the module into build/ and runs the services that
# exist so far, all on loopback, then stops them with Ctrl+C.
#
# To add a service, append a step to STEPS below: the module function, the
# port it listens on (the address table), and an optional working directory
# holding a config.toml. The MSP service must only ever start from a
# directory whose config.toml points msp at a loopback flight controller.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QEL_BUILD_DIR:-$ROOT/build}
PYTHON=${PYTHON:-python3}

"$ROOT/scripts/setup.sh"
cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target qel_api_core_module

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# start FUNCTION PORT [DIR]: runs qel_api_core.FUNCTION() in the background
# and waits until it listens on [::1]:PORT.
start() {
  local function=$1 port=$2 dir=${3:-$WORK}
  echo "demo: starting $function (listens on [::1]:$port)"
  (cd "$dir" && PYTHONPATH="$BUILD" exec "$PYTHON" -c "import qel_api_core; qel_api_core.$function()") &
  PIDS+=($!)
  for _ in $(seq 100); do
    if "$PYTHON" -c "import socket,sys; s=socket.socket(socket.AF_INET6); s.settimeout(0.2); sys.exit(s.connect_ex(('::1', $port)))" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "demo: $function did not open [::1]:$port" >&2
  return 1
}

STEPS=(
  "observer_runtime 50060"
)

for step in "${STEPS[@]}"; do
  # shellcheck disable=SC2086
  start $step
done

echo "demo: running so far: the readiness observer; the other services are not built yet."
echo "demo: stopping with Ctrl+C"
