"""msp_runtime end to end: the observer, the configuration service and the MSP
service, each in its own interpreter on the fixed ports of the address table,
against the fake flight controller on loopback TCP; driven with grpcio
clients. Every MSP service starts from a directory whose config.toml points
`msp` at the fake."""

from __future__ import annotations

import re
import signal
import socket
from concurrent.futures import ThreadPoolExecutor

import grpc
import pytest

from conftest import MSP_PORT, OBSERVER_PORT, FakeFcProcess, call, config_toml, start_stack
from proto_stubs import load


def test_msp_runtime_serves_flight_controller_and_dxl_data(module_process, loopback_config, fake_fc):
    msp_pb2, _ = load("qel.msp")
    dxl_pb2, _ = load("qel.dxl")
    cwd = loopback_config(config_toml(fake_fc))
    _, config, msp = start_stack(module_process, cwd)

    msp.wait_for_line(r"DEBUG\s+MSP service ready, notify Observer")
    assert f"Выбрана конфигурация передатчика - tcp (адрес: 127.0.0.1:{fake_fc.port})" in msp.stderr
    assert "Detected drone board: TN68" in msp.stderr
    assert '    board_identifier: "TN68",' in msp.stderr
    config.wait_for_line(r"Выбрана конфигурация для квадрокоптера: TN68")

    attitude = call(MSP_PORT, "/qel.msp.MspService/GetAttitude", msp_pb2.GetDataRequest(), msp_pb2.Attitude)
    assert (attitude.roll, attitude.pitch, attitude.yaw) == (12, -34, 180)
    board = call(MSP_PORT, "/qel.msp.MspService/GetBoardInfo", msp_pb2.GetDataRequest(), msp_pb2.BoardInfo)
    assert (board.board_identifier, board.target_name) == ("TN68", "TN68_FAKE")
    rc = call(MSP_PORT, "/qel.msp.MspService/GetRC", msp_pb2.GetDataRequest(), msp_pb2.RC)
    assert list(rc.rc_channels[:4]) == [1500, 1500, 1500, 1000]
    call(MSP_PORT, "/qel.msp.MspService/SetRawRCCmd", msp_pb2.SetRawRC(rc_channels=[1500, 1500, 1000, 1500]),
         msp_pb2.SetDataStatus)

    with pytest.raises(grpc.RpcError) as refused:
        call(MSP_PORT, "/qel.msp.MspService/SetHeadCmd", msp_pb2.SetHead(heading=65536), msp_pb2.SetDataStatus)
    assert refused.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert refused.value.details() == "heading must fit in u16"

    # The DXL service on the same port, over the fake's Dynamixel bus.
    assert call(MSP_PORT, "/qel.dxl.DxlService/Ping", dxl_pb2.DxlPingRequest(id=1), dxl_pb2.DxlPingResponse).found
    scan = call(MSP_PORT, "/qel.dxl.DxlService/Scan", dxl_pb2.DxlScanRequest(start_id=0, end_id=5),
                dxl_pb2.DxlScanResponse)
    assert list(scan.found_ids) == [1, 2]
    button = call(MSP_PORT, "/qel.dxl.DxlService/ReadButton", dxl_pb2.DxlDeviceRequest(id=1), dxl_pb2.ButtonData)
    assert button.data == 27
    with pytest.raises(grpc.RpcError) as missing:
        call(MSP_PORT, "/qel.dxl.DxlService/ReadButton", dxl_pb2.DxlDeviceRequest(id=9), dxl_pb2.ButtonData)
    assert missing.value.code() == grpc.StatusCode.NOT_FOUND
    assert missing.value.details() == "DXL: empty response"

    with pytest.raises(grpc.RpcError) as unknown:
        call(MSP_PORT, "/qel.config.ConfigService/GetMSPConfig", msp_pb2.GetDataRequest(), msp_pb2.GetDataRequest)
    assert unknown.value.code() == grpc.StatusCode.UNIMPLEMENTED

    # Ctrl+C ends the service without end lines of its own.
    msp.interrupt()
    assert msp.wait() in (-signal.SIGINT, 1), msp.stderr
    assert "RuntimeError" not in msp.stderr
    assert "MSP gRPC сервер остановлен" not in msp.stderr
    assert "MSP daemon stopped" not in msp.stderr


def test_second_msp_service_ends_at_once_and_the_first_goes_on(module_process, loopback_config, fake_fc):
    msp_pb2, _ = load("qel.msp")
    observer_pb2, observer_grpc = load("qel.observer")
    cwd = loopback_config(config_toml(fake_fc))
    _, _, first = start_stack(module_process, cwd)
    first.wait_for_line(r"DEBUG\s+MSP service ready, notify Observer")

    second = module_process(
        code="import qel_api_core\n"
             "try:\n"
             "    qel_api_core.msp_runtime()\n"
             "except RuntimeError as e:\n"
             "    print('raised:', e)\n",
        cwd=cwd)
    assert second.wait(timeout=10) == 0, second.stderr
    assert second.stdout == "raised: MSP ошибка Address already in use (os error 98)\n"
    # It neither waited at the observer nor opened the link, and gRPC's own
    # report of a failed bind stays out of the log: its only line above
    # debug is the outcome.
    assert "Выбрана конфигурация передатчика" not in second.stderr
    assert "TCP:" not in second.stderr
    above_debug = [line for line in second.stderr_lines if re.search(r"\b(ERROR|WARN|INFO)\b", line)]
    assert len(above_debug) == 1 and "MSP ошибка Address already in use (os error 98)" in above_debug[0], \
        second.stderr

    # The observer was told nothing: "msp" is still running (a failed one
    # would keep this wait for 20 s), and the first service still serves.
    with grpc.insecure_channel(f"[::1]:{OBSERVER_PORT}") as channel:
        observer = observer_grpc.ObserverServiceStub(channel)
        assert observer.WaitForService(observer_pb2.ServiceRequest(service_name="msp"), timeout=5).ready
    attitude = call(MSP_PORT, "/qel.msp.MspService/GetAttitude", msp_pb2.GetDataRequest(), msp_pb2.Attitude)
    assert (attitude.roll, attitude.pitch, attitude.yaw) == (12, -34, 180)


def test_unreachable_flight_controller_is_reported_to_the_observer(module_process, loopback_config):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    cwd = loopback_config(config_toml(closed))
    observer, _, msp = start_stack(module_process, cwd)
    assert msp.wait() != 0
    assert f"127.0.0.1:{closed}" in msp.stderr.splitlines()[-1]
    assert "MSP Daemon started" not in msp.stderr


def test_ctrl_c_ends_the_service_while_the_flight_controller_takes_no_bytes(module_process, loopback_config,
                                                                           process_group):
    # A controller on a serial line whose firmware hangs: SETs larger than
    # the line's buffer leave the link in a write that cannot end, and Ctrl+C
    # still ends the service at once.
    msp_pb2, _ = load("qel.msp")
    fc = process_group.add(FakeFcProcess("--pty", "--unpaced"))
    cwd = loopback_config(f'[msp]\ntransport = "serial"\nserial_port = "{fc.tty}"\nbaudrate = 115200\n')
    _, _, msp = start_stack(module_process, cwd)
    msp.wait_for_port(MSP_PORT)
    call(MSP_PORT, "/qel.msp.MspService/GetAttitude", msp_pb2.GetDataRequest(), msp_pb2.Attitude)
    fc.stall()
    big = msp_pb2.SetRawRC(rc_channels=[1500] * 32767)
    with grpc.insecure_channel(f"[::1]:{MSP_PORT}") as channel:
        set_rc = channel.unary_unary("/qel.msp.MspService/SetRawRCCmd",
                                     request_serializer=lambda m: m.SerializeToString(),
                                     response_deserializer=msp_pb2.SetDataStatus.FromString)
        for _ in range(4):
            set_rc(big, timeout=10)  # answered once queued
    fc.wait_for_line(r"^input waiting$")

    msp.interrupt()
    assert msp.wait(timeout=10) in (-signal.SIGINT, 1), msp.stderr
    assert msp.stderr.rstrip().endswith("KeyboardInterrupt")


def test_the_firmwares_answers_to_sets_are_no_warnings(module_process, loopback_config, process_group):
    # Real firmware answers every SET although it asks for no reply; a stream
    # of SETs between GETs logs no warning, and each GET gets its own reply.
    msp_pb2, _ = load("qel.msp")
    fc = process_group.add(FakeFcProcess("--answer-sets"))
    cwd = loopback_config(config_toml(fc))
    _, _, msp = start_stack(module_process, cwd)
    msp.wait_for_line(r"DEBUG\s+MSP service ready, notify Observer")
    for i in range(20):
        call(MSP_PORT, "/qel.msp.MspService/SetRawRCCmd",
             msp_pb2.SetRawRC(rc_channels=[1500, 1500, 1000 + i, 1500]), msp_pb2.SetDataStatus)
        rc = call(MSP_PORT, "/qel.msp.MspService/GetRC", msp_pb2.GetDataRequest(), msp_pb2.RC)
        assert list(rc.rc_channels[:4]) == [1500, 1500, 1500, 1000]
        attitude = call(MSP_PORT, "/qel.msp.MspService/GetAttitude", msp_pb2.GetDataRequest(), msp_pb2.Attitude)
        assert (attitude.roll, attitude.pitch, attitude.yaw) == (12, -34, 180)
    assert len(fc.wait_for_frames(200, 20)) == 20
    assert not [line for line in msp.stderr_lines if re.search(r"\bWARN\b", line)], msp.stderr


def test_a_query_behind_a_burst_of_sets_waits_for_its_reply(module_process, loopback_config, process_group):
    # The controller carries out one command each 10 ms and answers every
    # SET, as real firmware does. Four callers send 60 RC SETs each, every
    # one acknowledged once queued, and then the attitude is asked for: the
    # controller answers the SETs still to do first, for seconds, and the
    # query waits for its own reply meanwhile.
    msp_pb2, _ = load("qel.msp")
    fc = process_group.add(FakeFcProcess("--answer-sets", "--cycle", "10"))
    cwd = loopback_config(config_toml(fc))
    _, _, msp = start_stack(module_process, cwd)
    msp.wait_for_line(r"DEBUG\s+MSP service ready, notify Observer")

    def send_sets(_):
        for _ in range(60):
            call(MSP_PORT, "/qel.msp.MspService/SetRawRCCmd", msp_pb2.SetRawRC(rc_channels=[1500] * 8),
                 msp_pb2.SetDataStatus)

    with ThreadPoolExecutor(4) as callers:
        list(callers.map(send_sets, range(4)))
    mark = fc.mark()
    attitude = call(MSP_PORT, "/qel.msp.MspService/GetAttitude", msp_pb2.GetDataRequest(), msp_pb2.Attitude,
                    timeout=20)
    assert (attitude.roll, attitude.pitch, attitude.yaw) == (12, -34, 180)
    assert len(fc.wait_for_frames(108, 1, since=mark)) == 1
    assert len(fc.wait_for_frames(200, 240)) == 240
    # Logged once the exchange has ended: any warning of it is printed by then.
    msp.wait_for_line(r"RTT code=108:")
    assert not [line for line in msp.stderr_lines if re.search(r"\b(WARN|ERROR)\b", line)], msp.stderr


def test_a_start_after_ctrl_c_cut_a_frame_comes_up_at_once(module_process, loopback_config, process_group):
    # A controller on a serial line that reads it as its firmware does: a
    # frame cut short stays half-read in its parser. It stops reading while
    # RC commands wait on the line for it; Ctrl+C drops what the line still
    # held for it, leaving it a cut frame; once it reads again, the stack
    # started anew comes up at its first start.
    msp_pb2, _ = load("qel.msp")
    fc = process_group.add(FakeFcProcess("--pty", "--unpaced", "--firmware"))
    cwd = loopback_config(f'[logger]\nlog_level = "debug"\n'
                          f'[msp]\ntransport = "serial"\nserial_port = "{fc.tty}"\nbaudrate = 115200\n')
    stack = start_stack(module_process, cwd)
    stack[2].wait_for_line(r"DEBUG\s+MSP service ready, notify Observer")
    fc.stall()
    sent = 300
    for i in range(sent):
        call(MSP_PORT, "/qel.msp.MspService/SetRawRCCmd",
             msp_pb2.SetRawRC(rc_channels=[1500, 1500, 1000 + i, 1500, 1000, 1000, 1000, 1000]),
             msp_pb2.SetDataStatus)
    fc.wait_for_line(r"^input waiting$")
    for service in reversed(stack):
        service.stop()
    fc.resume()

    _, _, msp = start_stack(module_process, cwd)
    msp.wait_for_line(r"DEBUG\s+MSP service ready, notify Observer")
    assert not [line for line in msp.stderr_lines if re.search(r"\bWARN\b", line)], msp.stderr
    msp.stop()
    fc.stop()
    # Only what the controller's side already held at Ctrl+C arrived.
    assert len([f for f in fc.frames() if f.code == 200]) < sent
    assert set(fc.outside_frames()) <= {0}


# One RC command as the link frames it: eight channels, MSP v2.
RC_FRAME_BYTES = 25


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL],
                         ids=["SIGINT", "SIGTERM", "SIGKILL"])
def test_every_end_of_the_service_drops_what_the_tcp_line_still_holds(module_process, loopback_config,
                                                                      process_group, signo):
    # A controller behind a TCP bridge that stopped reading, with a receive
    # buffer as small as a bridge's: RC commands pile up in the kernel on the
    # service's side of the line. However the service's process ends (Ctrl+C,
    # a service manager's SIGTERM, a kill), the connection is reset and that
    # queue dropped: once it reads again, the controller gets what its own
    # receive buffer held and nothing more, then the reset.
    msp_pb2, _ = load("qel.msp")
    fc = process_group.add(FakeFcProcess("--receive-buffer", "4096"))
    cwd = loopback_config(config_toml(fc))
    _, _, msp = start_stack(module_process, cwd)
    msp.wait_for_line(r"DEBUG\s+MSP service ready, notify Observer")
    fc.stall()
    sent = 1000
    with grpc.insecure_channel(f"[::1]:{MSP_PORT}") as channel:
        set_rc = channel.unary_unary("/qel.msp.MspService/SetRawRCCmd",
                                     request_serializer=lambda m: m.SerializeToString(),
                                     response_deserializer=msp_pb2.SetDataStatus.FromString)
        for i in range(sent):
            set_rc(msp_pb2.SetRawRC(rc_channels=[1500, 1500, 1000 + i, 1500, 1000, 1000, 1000, 1000]), timeout=10)
        get_attitude = channel.unary_unary("/qel.msp.MspService/GetAttitude",
                                           request_serializer=lambda m: m.SerializeToString(),
                                           response_deserializer=msp_pb2.Attitude.FromString)
        # Written after every SET, it gets no answer: every SET was handed to
        # the kernel before the process ends.
        with pytest.raises(grpc.RpcError) as unanswered:
            get_attitude(msp_pb2.GetDataRequest(), timeout=10)
    assert unanswered.value.details() == "Transport error: Operation timed out"

    msp.proc.send_signal(signo)
    assert msp.wait(timeout=15) in (-signo, 1), msp.stderr
    held = fc.resume()
    # The fake prints how the connection ended after the frames it read on it.
    end = fc.wait_for_line(r"^end (closed|reset)$")
    received = [f for f in fc.frames() if f.code == 200]
    assert held < sent * RC_FRAME_BYTES  # the controller's buffer could not take them all
    assert len(received) * RC_FRAME_BYTES <= held, f"{len(received)} of {sent} arrived, {held} bytes were held"
    assert end.strip() == "end reset"
