"""Whether something listens on a loopback port, asked without taking it.

The services' ports lie in the kernel's ephemeral range. While nothing
listens there, a client's connect can be given that very port as its own
source port and then connect to itself (TCP simultaneous open); the port is
then held by the client's socket and the service's bind fails with "Address
already in use". Every poll of a fixed port uses `accepts_connections`,
which recognises such a connection and resets it at once, leaving the port
free.

Kept free of other imports so a child interpreter or a shell script can use
it: `python -c "import sys; sys.path.insert(0, 'tests/py'); import port_probe"`.
"""

from __future__ import annotations

import socket
import struct


def accepts_connections(port: int, host: str = "::1", timeout: float = 0.5) -> bool:
    """True when a listener on host:port accepts a TCP connection."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        if s.connect_ex((host, port)) != 0:
            return False
        if s.getsockname()[:2] != s.getpeername()[:2]:
            return True
        # Connected to itself: a reset (linger 0) instead of a close leaves
        # no TIME_WAIT entry behind on the port either.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return False
