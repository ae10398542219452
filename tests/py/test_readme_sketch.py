"""The README's sketch of the stack run by hand, run as a user runs it: the
Python block of "Running the services by hand", taken from the README as it
stands, saved as a script and started from a directory where `build` is this
build. However it ends (Ctrl+C, SIGTERM, SIGHUP, or at once because another
stack holds a port), it leaves no process it started and no port taken."""

from __future__ import annotations

import ctypes
import http.client
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import (BUILD_DIR, CONFIG_PORT, FAKE_FC, FAKE_NAV_VIS, GATEWAY_PORT, MSP_PORT, NAV_PORT,
                      OBSERVER_PORT, REPO_DIR, VISION_PORT, ProgramProcess, listening_on)
from port_probe import accepts_connections

PORTS = [OBSERVER_PORT, CONFIG_PORT, MSP_PORT, NAV_PORT, VISION_PORT, GATEWAY_PORT]
PR_SET_CHILD_SUBREAPER = 36


def readme_sketch() -> str:
    text = (REPO_DIR / "README.md").read_text(encoding="utf-8")
    start = text.index("```python\n", text.index("\n## Running the services by hand\n")) + len("```python\n")
    return text[start:text.index("```\n", start)]


@pytest.fixture
def sketch_dir(tmp_path) -> Path:
    for program in (FAKE_FC, FAKE_NAV_VIS):
        if not program.exists():
            pytest.skip(f"{program} is not built")
    (tmp_path / "build").symlink_to(BUILD_DIR)
    (tmp_path / "sketch.py").write_text(readme_sketch(), encoding="utf-8")
    return tmp_path


def children_of(pid: int) -> set[int]:
    found = set()
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:  # ended meanwhile
            continue
        if int(fields[1]) == pid:
            found.add(int(stat.parent.name))
    return found


class LeftBehind:
    """The processes the sketch left behind. While the test runs this
    process is a child subreaper: a process whose parent (the sketch) has
    ended becomes this process's child instead of init's, so whatever the
    sketch leaves is found among its children."""

    def __init__(self):
        self._libc = ctypes.CDLL(None, use_errno=True)
        assert self._libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, os.strerror(ctypes.get_errno())
        self._before = children_of(os.getpid())

    def find(self) -> list[int]:
        return sorted(children_of(os.getpid()) - self._before)

    def close(self) -> None:
        """Ends what was left, and this process's part as a subreaper."""
        for pid in self.find():
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        self._libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


@pytest.fixture
def left_behind():
    tracker = LeftBehind()
    yield tracker
    tracker.close()


def taken_ports() -> list[int]:
    return [port for port in PORTS if accepts_connections(port)]


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["ctrl-c", "sigterm", "sighup"])
def test_a_stop_signal_ends_the_sketch_and_everything_it_started(sketch_dir, left_behind, signo):
    if signal.getsignal(signo) == signal.SIG_IGN:
        pytest.skip(f"the tests run with {signo.name} ignored (nohup), which the sketch keeps")
    sketch = ProgramProcess([sys.executable, "sketch.py"], cwd=sketch_dir)
    try:
        hint = sketch.wait_for_line(r"^try: curl ", timeout=90)
        # What it says to try is answered by the stack it started.
        path = re.search(rf"'http://\[::1\]:{GATEWAY_PORT}(/[^']+)'", hint).group(1)
        gateway = http.client.HTTPConnection("::1", GATEWAY_PORT, timeout=30)
        gateway.request("GET", path)
        assert gateway.getresponse().status == 200
        gateway.close()

        sketch.proc.send_signal(signo)
        rc = sketch.proc.wait(timeout=60)
    finally:
        sketch.stop()
    assert rc == 0 and "Traceback" not in sketch.stderr, sketch.stderr
    assert left_behind.find() == []
    assert taken_ports() == []


@pytest.mark.parametrize("port", PORTS)
def test_with_a_port_taken_the_sketch_names_it_and_starts_nothing(sketch_dir, left_behind, port):
    with listening_on(port):
        sketch = subprocess.run([sys.executable, "sketch.py"], cwd=sketch_dir, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
    assert sketch.returncode != 0
    assert "try: curl" not in sketch.stdout
    # One line naming the port; a service started would have logged.
    assert len(sketch.stderr.splitlines()) == 1 and str(port) in sketch.stderr, sketch.stderr
    assert left_behind.find() == []
    assert taken_ports() == []
