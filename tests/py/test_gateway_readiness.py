"""gateway_runtime while a service it calls is down: a burst of requests
waits for the service's channel without a thread per request, and every one
of them is answered 500 once the service turns out to be gone.

The navigation stand-in reports "nav" to the observer but serves elsewhere,
so the navigation port of the address table is the test's: a gRPC server
there while the gateway starts, then a port that takes connections and never
answers (a service still starting), then nothing (the service stopped)."""

from __future__ import annotations

import concurrent.futures
import socket
import time
from pathlib import Path

import grpc

from conftest import GATEWAY_PORT, NAV_PORT, FakeFcProcess, free_port, start_gateway_stack

REQUESTS = 500
# Threads the gateway may add while the burst waits: gRPC may start a few for
# the new connection attempt; one per request would be hundreds.
FEW_THREADS = 8
LAND = (b"POST /qel-api/gateway/nav/cmd/land HTTP/1.1\r\nHost: [::1]:%d\r\n"
        b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}" % GATEWAY_PORT)


def thread_count(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError(f"no Threads: line for process {pid}")


def gateway_has_read_every_request(count: int) -> bool:
    """Every connection to the gateway is accepted and has no unread bytes
    left: the gateway took each request and its handler is on its way."""
    established = backlog = 0
    for line in Path("/proc/net/tcp6").read_text().splitlines()[1:]:
        fields = line.split()
        local_port = int(fields[1].rsplit(":", 1)[1], 16)
        state, unread = fields[3], int(fields[4].split(":")[1], 16)
        if local_port != GATEWAY_PORT:
            continue
        if state == "0A":  # listening: the unread count is the accept queue
            backlog += unread
        elif state == "01" and unread == 0:
            established += 1
    return backlog == 0 and established >= count


def wait_until(condition, what: str, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"{what} did not happen within {timeout}s"
        time.sleep(0.02)


def read_status_line(conn: socket.socket) -> bytes:
    conn.settimeout(30)
    head = b""
    while b"\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            break
        head += chunk
    return head.split(b"\r\n", 1)[0]


def test_a_burst_waiting_for_a_service_takes_no_thread_per_request(process_group, tmp_path):
    fc = process_group.add(FakeFcProcess())
    navigation = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=1))
    assert navigation.add_insecure_port(f"[::1]:{NAV_PORT}") == NAV_PORT
    navigation.start()
    conns: list[socket.socket] = []
    try:
        gateway = start_gateway_stack(process_group, fc, tmp_path, nav_vis_args=("--nav", str(free_port())))
        navigation.stop(0).wait()
        with socket.socket(socket.AF_INET6) as starting:
            starting.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            starting.bind(("::1", NAV_PORT))
            starting.listen()
            threads_before = thread_count(gateway.proc.pid)

            for _ in range(REQUESTS):
                conn = socket.create_connection(("::1", GATEWAY_PORT))
                conns.append(conn)
                conn.sendall(LAND)
            wait_until(lambda: gateway_has_read_every_request(REQUESTS), "the gateway reading every request")
            assert thread_count(gateway.proc.pid) <= threads_before + FEW_THREADS
        # The navigation service is gone now: its waiting connection is reset.
        statuses = [read_status_line(conn).split(b" ")[:2] for conn in conns]
        assert statuses == [[b"HTTP/1.1", b"500"]] * REQUESTS
        assert thread_count(gateway.proc.pid) <= threads_before + FEW_THREADS
    finally:
        for conn in conns:
            conn.close()
        navigation.stop(0)
