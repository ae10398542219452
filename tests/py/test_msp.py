"""msp_runtime end to end: the observer, the configuration service and the MSP
service, each in its own interpreter on the fixed ports of the address table,
against the fake flight controller on loopback TCP; driven with grpcio
clients. Every MSP service starts from a directory whose config.toml points
`msp` at the fake."""

from __future__ import annotations

import signal
import socket
import subprocess

import grpc
import pytest

from conftest import BUILD_DIR, listening_on
from proto_stubs import load

OBSERVER_PORT = 50060
CONFIG_PORT = 50059
MSP_PORT = 50051

FAKE_FC = BUILD_DIR / "tests" / "support" / "qel_fake_fc"


@pytest.fixture
def fake_fc():
    """The fake flight controller on 127.0.0.1; yields its port."""
    if not FAKE_FC.exists():
        pytest.skip(f"{FAKE_FC} is not built")
    proc = subprocess.Popen([str(FAKE_FC), "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def config_toml(fc_port: int) -> str:
    return (f'[logger]\nlog_level = "debug"\n'
            f'[msp]\ntransport = "tcp"\nip = "127.0.0.1"\nport = {fc_port}\n')


def call(path: str, request, reply_type, timeout: float = 10.0):
    with grpc.insecure_channel(f"[::1]:{MSP_PORT}") as channel:
        method = channel.unary_unary(path, request_serializer=lambda m: m.SerializeToString(),
                                     response_deserializer=reply_type.FromString)
        return method(request, timeout=timeout)


def start_stack(module_process, cwd):
    observer = module_process("observer_runtime", cwd=cwd)
    observer.wait_for_port(OBSERVER_PORT)
    config = module_process("config_runtime", cwd=cwd)
    config.wait_for_port(CONFIG_PORT)
    msp = module_process("msp_runtime", cwd=cwd)
    return observer, config, msp


def test_msp_runtime_serves_flight_controller_and_dxl_data(module_process, loopback_config, fake_fc):
    msp_pb2, _ = load("qel.msp")
    dxl_pb2, _ = load("qel.dxl")
    cwd = loopback_config(config_toml(fake_fc))
    _, config, msp = start_stack(module_process, cwd)

    msp.wait_for_line(r"DEBUG\s+MSP service ready, notify Observer")
    assert f"Выбрана конфигурация передатчика - tcp (адрес: 127.0.0.1:{fake_fc})" in msp.stderr
    assert "Detected drone board: TN68" in msp.stderr
    assert '    board_identifier: "TN68",' in msp.stderr
    config.wait_for_line(r"Выбрана конфигурация для квадрокоптера: TN68")

    attitude = call("/qel.msp.MspService/GetAttitude", msp_pb2.GetDataRequest(), msp_pb2.Attitude)
    assert (attitude.roll, attitude.pitch, attitude.yaw) == (12, -34, 180)
    board = call("/qel.msp.MspService/GetBoardInfo", msp_pb2.GetDataRequest(), msp_pb2.BoardInfo)
    assert (board.board_identifier, board.target_name) == ("TN68", "TN68_FAKE")
    rc = call("/qel.msp.MspService/GetRC", msp_pb2.GetDataRequest(), msp_pb2.RC)
    assert list(rc.rc_channels[:4]) == [1500, 1500, 1500, 1000]
    call("/qel.msp.MspService/SetRawRCCmd", msp_pb2.SetRawRC(rc_channels=[1500, 1500, 1000, 1500]),
         msp_pb2.SetDataStatus)

    with pytest.raises(grpc.RpcError) as refused:
        call("/qel.msp.MspService/SetHeadCmd", msp_pb2.SetHead(heading=65536), msp_pb2.SetDataStatus)
    assert refused.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert refused.value.details() == "heading must fit in u16"

    # The DXL service on the same port, over the fake's Dynamixel bus.
    assert call("/qel.dxl.DxlService/Ping", dxl_pb2.DxlPingRequest(id=1), dxl_pb2.DxlPingResponse).found
    scan = call("/qel.dxl.DxlService/Scan", dxl_pb2.DxlScanRequest(start_id=0, end_id=5), dxl_pb2.DxlScanResponse)
    assert list(scan.found_ids) == [1, 2]
    button = call("/qel.dxl.DxlService/ReadButton", dxl_pb2.DxlDeviceRequest(id=1), dxl_pb2.ButtonData)
    assert button.data == 27
    with pytest.raises(grpc.RpcError) as missing:
        call("/qel.dxl.DxlService/ReadButton", dxl_pb2.DxlDeviceRequest(id=9), dxl_pb2.ButtonData)
    assert missing.value.code() == grpc.StatusCode.NOT_FOUND
    assert missing.value.details() == "DXL: empty response"

    with pytest.raises(grpc.RpcError) as unknown:
        call("/qel.config.ConfigService/GetMSPConfig", msp_pb2.GetDataRequest(), msp_pb2.GetDataRequest)
    assert unknown.value.code() == grpc.StatusCode.UNIMPLEMENTED

    # Ctrl+C ends the service without end lines of its own.
    msp.interrupt()
    assert msp.wait() in (-signal.SIGINT, 1), msp.stderr
    assert "RuntimeError" not in msp.stderr
    assert "MSP gRPC сервер остановлен" not in msp.stderr
    assert "MSP daemon stopped" not in msp.stderr


def test_taken_port_fails_the_service_instead_of_reporting_ready(module_process, loopback_config, fake_fc):
    cwd = loopback_config(config_toml(fake_fc))
    with listening_on(MSP_PORT):
        _, _, msp = start_stack(module_process, cwd)
        assert msp.wait() != 0
    assert "MSP gRPC server ошибка: transport error" in msp.stderr
    assert "RuntimeError: MSP ошибка transport error" in msp.stderr
    assert "MSP service ready" not in msp.stderr


def test_unreachable_flight_controller_is_reported_to_the_observer(module_process, loopback_config):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    cwd = loopback_config(config_toml(closed))
    observer, _, msp = start_stack(module_process, cwd)
    assert msp.wait() != 0
    assert f"127.0.0.1:{closed}" in msp.stderr.splitlines()[-1]
    assert "MSP Daemon started" not in msp.stderr
