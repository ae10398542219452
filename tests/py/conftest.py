"""Shared helpers for the Python tests.

The module under test is imported from the build directory: $QEL_BUILD_DIR,
default <repo>/build. Module functions that run services are started in a
subprocess with `start_module_function` (fixture `module_process`), so a test
can choose the working directory (to place a config.toml there), read stderr
as it comes, wait for a log line or a port, send Ctrl+C and collect the
outcome. Every process a test starts is stopped when the test ends.

Functions that run services listen on the fixed ports of the address table,
so such tests run one at a time (no xdist).
"""

from __future__ import annotations

import contextlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

REPO_DIR = Path(__file__).resolve().parents[2]
# The module's functions, in the order the module lists them.
MODULE_FUNCTIONS = ["msp_runtime", "config_runtime", "observer_runtime", "gateway_runtime", "cli"]
BUILD_DIR = Path(os.environ.get("QEL_BUILD_DIR", REPO_DIR / "build")).resolve()

if str(BUILD_DIR) not in sys.path:
    sys.path.insert(0, str(BUILD_DIR))


def module_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    """The environment for a child interpreter that imports qel_api_core."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(BUILD_DIR), env.get("PYTHONPATH", "")) if p)
    env["PYTHONUNBUFFERED"] = "1"
    # Colour is decided from these; keep the child's output plain unless asked.
    for name in ("NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"):
        env.pop(name, None)
    if extra:
        env.update(extra)
    return env


def installed_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    """The environment for an interpreter that imports the installed
    qel_api_core from its own site-packages: no build directory on its path."""
    env = module_env(extra)
    env.pop("PYTHONPATH", None)
    if extra and "PYTHONPATH" in extra:
        env["PYTHONPATH"] = extra["PYTHONPATH"]
    return env


class ModuleProcess:
    """A child interpreter running Python code, usually one module function.
    With `python`, that interpreter runs it with the qel_api_core it has
    installed; otherwise this one runs it with the module of the build."""

    def __init__(self, code: str, cwd: Path | str | None = None, env: dict[str, str] | None = None,
                 python: Path | str | None = None):
        self.code = code
        self._lines: list[str] = []
        self._cond = threading.Condition()
        self._stderr_done = False
        self.proc = subprocess.Popen(
            [str(python) if python else sys.executable, "-c", code],
            cwd=str(cwd) if cwd is not None else None,
            env=installed_env(env) if python else module_env(env),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._stdout_chunks: list[bytes] = []
        self._stdout_thread = threading.Thread(target=self._read_stdout, daemon=True)
        self._stderr_thread = threading.Thread(target=self._read_stderr, daemon=True)
        self._stdout_thread.start()
        self._stderr_thread.start()

    def _read_stdout(self) -> None:
        assert self.proc.stdout is not None
        for chunk in iter(lambda: self.proc.stdout.read(4096), b""):
            self._stdout_chunks.append(chunk)

    def _read_stderr(self) -> None:
        assert self.proc.stderr is not None
        for raw in self.proc.stderr:
            with self._cond:
                self._lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()
        with self._cond:
            self._stderr_done = True
            self._cond.notify_all()

    # --- reading -------------------------------------------------------
    @property
    def stderr_lines(self) -> list[str]:
        with self._cond:
            return list(self._lines)

    @property
    def stderr(self) -> str:
        return "".join(self.stderr_lines)

    @property
    def stdout(self) -> str:
        return b"".join(self._stdout_chunks).decode("utf-8", "replace")

    def wait_for_line(self, pattern: str, timeout: float = 20.0) -> str:
        """Waits until a stderr line matches `pattern` (a regex searched in the
        line) and returns it. Fails if the process ends or the time runs out."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self._lines[seen:]:
                    if regex.search(line):
                        return line
                seen = len(self._lines)
                if self._stderr_done:
                    raise AssertionError(
                        f"process ended without a line matching {pattern!r}; stderr:\n{''.join(self._lines)}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"no line matching {pattern!r} within {timeout}s; stderr:\n{''.join(self._lines)}")
                self._cond.wait(left)

    def wait_for_port(self, port: int, host: str = "::1", timeout: float = 20.0) -> None:
        """Waits until something accepts TCP connections on host:port."""
        deadline = time.monotonic() + timeout
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"process ended (rc {self.proc.returncode}) before port {port} opened; "
                                     f"stderr:\n{self.stderr}")
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(0.5)
                if s.connect_ex((host, port)) == 0:
                    return
            if time.monotonic() > deadline:
                raise AssertionError(f"port {port} did not open within {timeout}s; stderr:\n{self.stderr}")
            time.sleep(0.05)

    # --- ending --------------------------------------------------------
    def interrupt(self) -> None:
        """Ctrl+C."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout: float = 30.0) -> int:
        """Waits for the exit and for all output; returns the exit status."""
        rc = self.proc.wait(timeout=timeout)
        self._stdout_thread.join(timeout)
        self._stderr_thread.join(timeout)
        return rc

    def stop(self) -> None:
        """Ctrl+C, then a kill if it does not end in time. Safe to call twice."""
        if self.proc.poll() is None:
            self.interrupt()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stdout_thread.join(5)
        self._stderr_thread.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()


def start_module_function(function: str, cwd: Path | str | None = None, env: dict[str, str] | None = None,
                          code: str | None = None, python: Path | str | None = None) -> ModuleProcess:
    """Starts `qel_api_core.<function>()` in a child interpreter. With `code`,
    runs that Python text instead (it should import qel_api_core itself)."""
    if code is None:
        code = f"import qel_api_core; qel_api_core.{function}()"
    return ModuleProcess(code, cwd=cwd, env=env, python=python)


@pytest.fixture
def module_process():
    """Factory: module_process("observer_runtime", cwd=tmp_path, env={...}).
    Every process started through it is stopped at the end of the test."""
    started: list[ModuleProcess] = []

    def start(function: str = "", cwd=None, env=None, code=None, python=None) -> ModuleProcess:
        p = start_module_function(function, cwd=cwd, env=env, code=code, python=python)
        started.append(p)
        return p

    yield start
    for p in reversed(started):
        p.stop()


@pytest.fixture
def installed_venv() -> Path:
    """The virtual environment the package was installed into with
    `pip install .` ($QEL_INSTALLED_VENV; scripts/test.sh makes one in its
    wheel leg). Skips the test when there is none."""
    venv = os.environ.get("QEL_INSTALLED_VENV")
    if not venv:
        pytest.skip("QEL_INSTALLED_VENV is not set: this test needs the package installed in a virtual "
                    "environment (scripts/test.sh installs one in its wheel leg)")
    return Path(venv).resolve()


@contextlib.contextmanager
def listening_on(port: int, host: str = "::1"):
    """Something else listens on host:port while the block runs. SO_REUSEADDR
    lets the bind through connections of earlier tests still in TIME_WAIT on
    that port; a listener there still refuses a service's own bind."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen()
        yield


def free_port(host: str = "::1") -> int:
    """A TCP port nobody listens on right now."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


# A config.toml that keeps the flight-controller link on loopback. Every test
# that may start the MSP service runs it in a directory holding this file (or
# a file with the same msp section).
LOOPBACK_CONFIG_TOML = """\
[msp]
transport = "tcp"
ip = "127.0.0.1"
port = 9
"""


@pytest.fixture
def loopback_config(tmp_path):
    """A working directory with a config.toml; write_config(text) replaces the
    file and returns the directory to start a module function in. Without a
    text it writes LOOPBACK_CONFIG_TOML."""

    def write_config(text: str = LOOPBACK_CONFIG_TOML) -> Path:
        (tmp_path / "config.toml").write_text(text, encoding="utf-8")
        return tmp_path

    return write_config
