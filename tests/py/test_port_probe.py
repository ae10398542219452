"""The port poll of the tests and scripts never takes the port it polls."""

import contextlib
import socket
import struct
from pathlib import Path

import pytest

from conftest import free_port
from port_probe import accepts_connections

PORT_RANGE = Path("/proc/sys/net/ipv4/ip_local_port_range")


def in_private_namespace() -> bool:
    return [name for _, name in socket.if_nameindex()] == ["lo"]


@contextlib.contextmanager
def only_source_port(port: int):
    """The kernel hands out `port` as every client's source port (this
    network namespace only), so a connect to it while nothing listens there
    connects to itself."""
    saved = PORT_RANGE.read_text()
    PORT_RANGE.write_text(f"{port} {port}\n")
    try:
        yield
    finally:
        PORT_RANGE.write_text(saved)


@pytest.mark.skipif(not in_private_namespace(), reason="changes the source port range of its network namespace")
@pytest.mark.parametrize("listening", [False, True], ids=["nothing listens", "a listener"])
def test_a_probe_that_meets_itself_leaves_the_port_free(listening):
    port = free_port()
    with contextlib.ExitStack() as stack:
        if listening:
            listener = stack.enter_context(socket.socket(socket.AF_INET6))
            listener.bind(("::1", port))
            listener.listen()
        else:
            stack.enter_context(only_source_port(port))
            # The fault itself: a plain connect meets itself and succeeds.
            with socket.socket(socket.AF_INET6) as plain:
                plain.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                assert plain.connect_ex(("::1", port)) == 0
        assert accepts_connections(port) is listening
    if not listening:
        # A service can take the port at once: no socket and no TIME_WAIT
        # entry was left on it (no SO_REUSEADDR here).
        with socket.socket(socket.AF_INET6) as service:
            service.bind(("::1", port))
            service.listen()
