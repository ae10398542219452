"""Ctrl+C of gateway_runtime while requests are in flight: two calls held by
a navigation service that never answers (one over HTTP/1.1, one over HTTP/2)
and a body the gateway is waiting for. The gateway ends as every service
does on Ctrl+C, and logs no failure for the calls the stop cut short."""

from __future__ import annotations

import concurrent.futures
import socket
import subprocess
import threading

import grpc

from conftest import GATEWAY_PORT, NAV_PORT, FakeFcProcess, free_port, start_gateway_stack, tool_env

GATEWAY = f"http://[::1]:{GATEWAY_PORT}"


class SilentNavigation(grpc.GenericRpcHandler):
    """A navigation service that takes every call and never answers, so that
    requests stay in flight in the gateway."""

    def __init__(self, port: int):
        self._cond = threading.Condition()
        self._calls = 0
        self._release = threading.Event()
        self.server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=4), options=[
            # The gateway pings idle connections every 7 s.
            ("grpc.keepalive_permit_without_calls", 1),
            ("grpc.http2.min_ping_interval_without_data_ms", 5000),
        ])
        self.server.add_generic_rpc_handlers([self])
        assert self.server.add_insecure_port(f"[::1]:{port}") == port
        self.server.start()

    def service(self, handler_call_details):
        return grpc.unary_unary_rpc_method_handler(self._hold)

    def _hold(self, request, context):
        with self._cond:
            self._calls += 1
            self._cond.notify_all()
        self._release.wait()
        context.abort(grpc.StatusCode.UNAVAILABLE, "stopped")

    def wait_for_calls(self, n: int, timeout: float = 20.0) -> None:
        with self._cond:
            assert self._cond.wait_for(lambda: self._calls >= n, timeout), f"{self._calls} calls of {n}"

    def stop(self) -> None:
        self._release.set()
        self.server.stop(0)


def test_ctrl_c_with_requests_in_flight_ends_the_gateway_cleanly(process_group, tmp_path):
    fc = process_group.add(FakeFcProcess())
    silent = SilentNavigation(NAV_PORT)
    try:
        # The stand-ins report "nav" to the observer, but the gateway's
        # navigation calls reach the silent service on the table's port.
        gateway = start_gateway_stack(process_group, fc, tmp_path, nav_vis_args=("--nav", str(free_port())))

        # Two gRPC calls held by the navigation service, one per protocol...
        land = ["curl", "-sS", "-g", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                "Content-Type: application/json", "--data-binary", "{}", GATEWAY + "/qel-api/gateway/nav/cmd/land"]
        waiting = [subprocess.Popen(land + [flag], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    env=tool_env()) for flag in ("--http1.1", "--http2-prior-knowledge")]
        silent.wait_for_calls(2)
        # ...and a body the gateway waits for: it accepted the head and asked
        # for the body ("100 Continue"), which never comes whole.
        body_wait = socket.create_connection(("::1", GATEWAY_PORT))
        body_wait.sendall(b"POST /qel-api/gateway/msp/cmd/motor HTTP/1.1\r\nHost: [::1]\r\n"
                          b"Content-Type: application/json\r\nContent-Length: 100\r\n"
                          b"Expect: 100-continue\r\n\r\n")
        interim = b""
        while not interim.endswith(b"\r\n\r\n"):
            interim += body_wait.recv(100)
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        body_wait.sendall(b'{"motor_')

        gateway.interrupt()
        rc = gateway.wait(timeout=20)
        assert rc != 0 and "KeyboardInterrupt" in gateway.stderr.splitlines()[-1], gateway.stderr
        assert "RuntimeError" not in gateway.stderr
        log_lines = [line for line in gateway.stderr_lines if line.startswith("[")]
        assert log_lines[-1].rstrip().endswith("INFO     Ctrl+C, остановка процесса..."), gateway.stderr
        # Calls cut short by the stop are no failures of theirs.
        assert "gRPC:" not in gateway.stderr

        # The clients' requests fail: their connections end without an
        # answer, or (HTTP/2) a held call that the stop cancelled is answered
        # 500 before the connection closes.
        for p in waiting:
            out, _ = p.communicate(timeout=20)
            assert out in ("000", "500"), (out, p.args)
        # The gateway may end with the half-sent body unread in its socket;
        # the kernel then resets the connection instead of closing it.
        body_wait.settimeout(20)
        try:
            assert body_wait.recv(100) == b""
        except ConnectionResetError:
            pass
        body_wait.close()
        assert [f.code for f in fc.frames()].count(214) == 0
    finally:
        silent.stop()
