#!/usr/bin/env bash
# The main job: builds the module into build/ and runs the services, all on
# loopback: the observer, the configuration and MSP services, stand-ins for
# the navigation and vision services (which run outside this module) and the
# HTTP/JSON gateway; shows live values through gRPC and through the gateway
# with curl, then stops them with Ctrl+C.
#
# To add a service, append a step to STEPS below: the module function, the
# port it listens on (the address table), and an optional working directory
# holding a config.toml. The MSP service must only ever start from a
# directory whose config.toml points msp at a loopback flight controller.
#
# Environment: QEL_BUILD_DIR (default build/), QEL_JOBS (build jobs, default
# the number of processors).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QEL_BUILD_DIR:-$ROOT/build}

"$ROOT/scripts/setup.sh"
# shellcheck source=python.sh
source "$ROOT/scripts/python.sh"
PYTHON=$QEL_PYTHON
cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$BUILD" -j"${QEL_JOBS:-$(nproc)}" --target qel_api_core_module qel_fake_fc qel_fake_nav_vis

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
  # Ctrl+C ends the function with None, and Python then raises its own
  # KeyboardInterrupt; a user's script would catch it the same way.
  (cd "$dir" && PYTHONPATH="$BUILD" exec "$PYTHON" -c "
import qel_api_core
try:
    qel_api_core.$function()
except KeyboardInterrupt:
    pass") &
  PIDS+=($!)
  for _ in $(seq 100); do
    if "$PYTHON" -c "import sys; sys.path.insert(0, '$ROOT/tests/py'); from port_probe import accepts_connections; sys.exit(not accepts_connections($port))" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "demo: $function did not open [::1]:$port" >&2
  return 1
}

# The flight controller is the fake one, on loopback; the MSP service reads
# its address from the config.toml in $WORK, never from the built-in default.
# After its port it writes every frame it receives, one line each.
"$BUILD/tests/support/qel_fake_fc" --port 0 --frames >"$WORK/fake_fc.out" &
PIDS+=($!)
for _ in $(seq 50); do [ -s "$WORK/fake_fc.out" ] && break; sleep 0.1; done
FC_PORT=$(head -n1 "$WORK/fake_fc.out")
echo "demo: fake flight controller on 127.0.0.1:$FC_PORT"
cat >"$WORK/config.toml" <<TOML
[msp]
transport = "tcp"
ip = "127.0.0.1"
port = $FC_PORT
TOML

STEPS=(
  "observer_runtime 50060"
  "config_runtime 50059"
  "msp_runtime 50051 $WORK"
)

for step in "${STEPS[@]}"; do
  # shellcheck disable=SC2086
  start $step
done

# The navigation and vision services run outside this module: stand-ins take
# their ports and report them ready to the observer, which then lets the
# gateway start.
echo "demo: starting the navigation and vision stand-ins ([::1]:50052, [::1]:50053)"
"$BUILD/tests/support/qel_fake_nav_vis" >"$WORK/nav_vis.out" &
PIDS+=($!)
start gateway_runtime 50061

echo "demo: live values through gRPC on [::1]:50051"
PYTHONPATH="$ROOT/tests/py" "$PYTHON" - <<'PY'
import time

import grpc
from proto_stubs import load

msp_pb2, _ = load("qel.msp")
dxl_pb2, _ = load("qel.dxl")


def call(path, request, reply_type):
    with grpc.insecure_channel("[::1]:50051") as channel:
        method = channel.unary_unary(path, request_serializer=lambda m: m.SerializeToString(),
                                     response_deserializer=reply_type.FromString)
        return method(request, timeout=10)


# The listener is bound before the service reports ready; wait for its first answer.
for _ in range(100):
    try:
        board = call("/qel.msp.MspService/GetBoardInfo", msp_pb2.GetDataRequest(), msp_pb2.BoardInfo)
        break
    except grpc.RpcError:
        time.sleep(0.1)
else:
    raise SystemExit("demo: the MSP service did not answer")

print(f"demo: board {board.board_identifier!r} ({board.target_name}, hardware revision {board.hardware_revision})")
for _ in range(3):
    a = call("/qel.msp.MspService/GetAttitude", msp_pb2.GetDataRequest(), msp_pb2.Attitude)
    print(f"demo: attitude roll={a.roll} pitch={a.pitch} yaw={a.yaw}")
    time.sleep(0.2)
rc = call("/qel.msp.MspService/GetRC", msp_pb2.GetDataRequest(), msp_pb2.RC)
print(f"demo: RC channels {list(rc.rc_channels)}")
scan = call("/qel.dxl.DxlService/Scan", dxl_pb2.DxlScanRequest(start_id=0, end_id=8), dxl_pb2.DxlScanResponse)
print(f"demo: Dynamixel devices {list(scan.found_ids)}")
PY

# show COMMAND...: prints the command, then what it answers.
show() {
  local line="demo: \$" arg
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:=,-]+$ ]]; then line+=" $arg"; else line+=" '$arg'"; fi
  done
  echo "$line"
  echo "      -> $("$@")"
}

echo "demo: the same values through the HTTP/JSON gateway on [::1]:50061, with curl"
GATEWAY='http://[::1]:50061/qel-api/gateway/msp'
show curl -sS -g --http1.1 "$GATEWAY/attitude"
show curl -sS -g --http2-prior-knowledge "$GATEWAY/battery_state"
show curl -sS -g --http2-prior-knowledge -H 'Content-Type: application/json' \
  --data '{"motor_values":[1000,1100,1200,1300]}' "$GATEWAY/cmd/motor"
show curl -sS -g --http1.1 -H 'Content-Type: application/json' --data '{"heading":90}' "$GATEWAY/cmd/head"
# MSP_SET_MOTOR is code 214 and MSP_SET_HEAD 211.
for _ in $(seq 50); do grep -q '^frame [0-9]* [0-9]* 211 ' "$WORK/fake_fc.out" && break; sleep 0.1; done
echo "demo: the flight controller received the commands (version, flag, code, payload):"
grep -E '^frame [0-9]+ [0-9]+ (214|211) ' "$WORK/fake_fc.out" | sed 's/^/      /'

echo "demo: stopping with Ctrl+C"
