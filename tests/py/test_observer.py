"""observer_runtime end to end: the readiness observer in its own interpreter
on [::1]:50060, driven with a grpcio client."""

from __future__ import annotations

import grpc
import pytest
from google.protobuf.empty_pb2 import Empty

from conftest import OBSERVER_PORT
from proto_stubs import load

NOT_STARTING = "не удалось перевести сервис в статус запущенного"


@pytest.fixture(scope="module")
def observer_pb():
    return load("qel.observer")


@pytest.fixture
def stub(observer_pb):
    """A factory of stubs; every channel is closed at the end of the test."""
    _, observer_grpc = observer_pb
    channels = []

    def make():
        channel = grpc.insecure_channel(f"[::1]:{OBSERVER_PORT}")
        channels.append(channel)
        return observer_grpc.ObserverServiceStub(channel)

    yield make
    for channel in channels:
        channel.close()


def start_observer(module_process, cwd):
    p = module_process("observer_runtime", cwd=cwd)
    p.wait_for_port(OBSERVER_PORT)
    return p


def outcome(rpc, request):
    """The reply, or (status code, message) of the failure."""
    try:
        return rpc(request, timeout=10)
    except grpc.RpcError as e:
        return e.code(), e.details()


def test_operations_answer_as_the_registry_stands(module_process, tmp_path, observer_pb, stub):
    pb, _ = observer_pb
    start_observer(module_process, tmp_path)
    s = stub()
    wait = lambda name: outcome(s.WaitForService, pb.ServiceRequest(service_name=name))
    ready = lambda name: outcome(s.NotifyReady, pb.NotifyRequest(service_name=name))
    failed = lambda name: outcome(s.NotifyFailed, pb.FailedRequest(service_name=name))

    # Unknown names are echoed as sent: English for the wait, Russian for the
    # notifications.
    invalid = grpc.StatusCode.INVALID_ARGUMENT
    for got, expected in [
        (wait("Config"), (invalid, "unknown service: Config")),
        (wait(""), (invalid, "unknown service: ")),
        (ready("Msp"), (invalid, "неизвестный сервис: Msp")),
        (failed("camera"), (invalid, "неизвестный сервис: camera")),
        (ready("msp"), (grpc.StatusCode.FAILED_PRECONDITION, NOT_STARTING)),
    ]:
        assert got == expected

    assert wait("config") == pb.ReadyResponse(ready=True)
    # msp may start once config runs: a pending wait ends with that report.
    msp = s.WaitForService.future(pb.ServiceRequest(service_name="msp"), timeout=10)
    assert ready("config") == Empty()
    assert msp.result() == pb.ReadyResponse(ready=True)
    assert ready("config") == (grpc.StatusCode.FAILED_PRECONDITION, NOT_STARTING)


def test_second_observer_fails_and_the_first_goes_on(module_process, tmp_path, observer_pb, stub):
    pb, _ = observer_pb
    start_observer(module_process, tmp_path)
    second = module_process(
        code="import qel_api_core\n"
             "try:\n"
             "    qel_api_core.observer_runtime()\n"
             "except RuntimeError as e:\n"
             "    print('raised:', e)\n",
        cwd=tmp_path)
    assert second.wait() == 0, second.stderr
    assert second.stdout == "raised: Observer ошибка Address already in use (os error 98)\n"
    assert stub().WaitForService(pb.ServiceRequest(service_name="config"), timeout=10).ready


def test_ctrl_c_drops_a_pending_wait_and_ends_quietly(module_process, loopback_config, observer_pb, stub):
    pb, _ = observer_pb
    p = start_observer(module_process, loopback_config('[logger]\nlog_level = "debug"\n'))
    s = stub()
    # Answered at once. Made first, it brings the connection up; made again
    # after the wait below, its answer shows that the wait, sent before it on
    # the same connection, has reached the observer.
    answered_at_once = lambda: outcome(s.WaitForService, pb.ServiceRequest(service_name="camera"))
    assert answered_at_once()[0] == grpc.StatusCode.INVALID_ARGUMENT
    # The gateway waits for services that never report: 20 s unless stopped.
    pending = s.WaitForService.future(pb.ServiceRequest(service_name="gateway"), timeout=30)
    assert answered_at_once()[0] == grpc.StatusCode.INVALID_ARGUMENT
    p.interrupt()
    with pytest.raises(grpc.RpcError) as dropped:
        pending.result()
    # Dropped with the server: no answer of the observer's own (the wait's
    # own end, after 20 s, would be DEADLINE_EXCEEDED).
    assert dropped.value.code() == grpc.StatusCode.UNAVAILABLE

    p.wait()
    # It returned None: the interrupt Python raises after the return is the
    # only error, and the wrapper's line is the last; the task wrote no line
    # of its own at the stop.
    assert p.stderr.rstrip().endswith("KeyboardInterrupt")
    assert "RuntimeError" not in p.stderr
    lines = [l for l in p.stderr_lines if l.startswith("[")]
    assert lines[-1].rstrip().endswith("INFO     Ctrl+C, остановка процесса...")
    assert "Observer gRPC server listening on [::1]:50060" in p.stderr
    assert "stopped gracefully" not in p.stderr
