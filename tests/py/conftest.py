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
from dataclasses import dataclass
from pathlib import Path

import grpc
import pytest

from port_probe import accepts_connections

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


def pytest_configure(config):
    """Children a test stops with Ctrl+C must start with SIGINT at its default
    disposition, as from a terminal. A run started with SIGINT ignored (a
    background job of a non-interactive shell, `scripts/test.sh &` in a script)
    would hand the ignore down through exec, and an interpreter that starts
    with SIGINT ignored installs no KeyboardInterrupt handler; a handler is
    reset to the default by exec, so one set here reaches every child.
    Children start with plain Popen and run no Python code between fork and
    exec: code there makes CPython fork without vfork, grpcio's fork
    handlers then restart its poller in the child, and the child may abort
    before exec whenever this process runs gRPC."""
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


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
        read_chunks(self.proc.stdout, self._stdout_chunks)

    def _read_stderr(self) -> None:
        assert self.proc.stderr is not None
        read_lines(self.proc.stderr, self._lines, self._cond)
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

    def wait_for_line(self, pattern: str, timeout: float = 20.0, start: int = 0) -> str:
        """Waits until a stderr line matches `pattern` (a regex searched in the
        line) and returns it. Fails if the process ends or the time runs out.
        With `start`, lines before that index (a `len(stderr_lines)` taken
        earlier) are not looked at."""
        return wait_for_line(self._cond, self._lines, lambda: self._stderr_done, pattern, timeout, start, "stderr")

    def wait_for_port(self, port: int, host: str = "::1", timeout: float = 20.0) -> None:
        """Waits until something accepts TCP connections on host:port; the
        poll never takes the port itself (port_probe)."""
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"process ended (rc {self.proc.returncode}) before port {port} opened; "
                                     f"stderr:\n{self.stderr}")
            if accepts_connections(port, host):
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


def read_lines(stream, lines: list[str], cond: threading.Condition) -> None:
    """Appends the lines of a child's output stream to `lines` as they come,
    under `cond`, waking its waiters; returns when the stream ends."""
    for raw in stream:
        with cond:
            lines.append(raw.decode("utf-8", "replace"))
            cond.notify_all()


def read_chunks(stream, chunks: list[bytes]) -> None:
    """Keeps all of a child's output stream; returns when it ends."""
    for chunk in iter(lambda: stream.read(4096), b""):
        chunks.append(chunk)


def wait_for_line(cond: threading.Condition, lines: list[str], ended, pattern: str, timeout: float, start: int,
                  stream: str) -> str:
    """Waits under `cond` until one of `lines[start:]`, which a reader thread
    appends to, matches `pattern`; fails once `ended()` or the time is up."""
    regex = re.compile(pattern)
    deadline = time.monotonic() + timeout
    seen = start
    with cond:
        while True:
            for line in lines[seen:]:
                if regex.search(line):
                    return line
            seen = max(seen, len(lines))
            if ended():
                raise AssertionError(f"process ended without a line matching {pattern!r}; {stream}:\n{''.join(lines)}")
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line matching {pattern!r} within {timeout}s; {stream}:\n{''.join(lines)}")
            cond.wait(left)


# --- the stack of services and the support programs ---------------------

def tool_env() -> dict[str, str]:
    """The environment for programs that are not of this build (curl,
    chromium): a sanitizer runtime that a test run preloads for the module's
    processes stays out of them."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


# The address table's ports.
OBSERVER_PORT = 50060
CONFIG_PORT = 50059
MSP_PORT = 50051
GATEWAY_PORT = 50061
NAV_PORT = 50052
VISION_PORT = 50053


def call(port: int, path: str, request, reply_type, timeout: float = 10.0):
    """One unary gRPC call of `path` on [::1]:port; the reply as `reply_type`.
    A failure raises grpc.RpcError."""
    with grpc.insecure_channel(f"[::1]:{port}") as channel:
        method = channel.unary_unary(path, request_serializer=lambda m: m.SerializeToString(),
                                     response_deserializer=reply_type.FromString)
        return method(request, timeout=timeout)


FAKE_FC = BUILD_DIR / "tests" / "support" / "qel_fake_fc"
FAKE_NAV_VIS = BUILD_DIR / "tests" / "support" / "qel_fake_nav_vis"


class ProgramProcess:
    """A program of tests/support running beside the services, or another
    program run in `cwd`. Its stdout is read line by line as it comes
    (`wait_for_line`); its stderr is kept for failure texts. Skips the test
    when the program is not built."""

    def __init__(self, argv: list, cwd: Path | None = None):
        if not Path(argv[0]).exists():
            pytest.skip(f"{argv[0]} is not built")
        self._lines: list[str] = []
        self._cond = threading.Condition()
        self._stdout_done = False
        self._stderr_chunks: list[bytes] = []
        self.proc = subprocess.Popen([str(a) for a in argv], cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._threads = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._threads:
            t.start()

    def _read_stdout(self) -> None:
        read_lines(self.proc.stdout, self._lines, self._cond)
        with self._cond:
            self._stdout_done = True
            self._cond.notify_all()

    def _read_stderr(self) -> None:
        read_chunks(self.proc.stderr, self._stderr_chunks)

    @property
    def stdout_lines(self) -> list[str]:
        with self._cond:
            return list(self._lines)

    @property
    def stderr(self) -> str:
        return b"".join(self._stderr_chunks).decode("utf-8", "replace")

    def wait_for_line(self, pattern: str, timeout: float = 20.0, start: int = 0) -> str:
        """Waits until a stdout line from index `start` on matches `pattern`."""
        return wait_for_line(self._cond, self._lines, lambda: self._stdout_done, pattern, timeout, start, "stdout")

    def stop(self) -> None:
        """SIGINT, then a kill if it does not end in time. Safe to call twice."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # A stream still read here is held open by a process the program left
        # behind; closing it would wait for that read to end, so it stays open.
        for t, stream in zip(self._threads, (self.proc.stdout, self.proc.stderr)):
            t.join(5)
            if not t.is_alive():
                stream.close()


@dataclass(frozen=True)
class Frame:
    """An MSP frame as the fake flight controller received it."""
    version: int
    flag: int
    code: int
    payload: bytes


class FakeFcProcess(ProgramProcess):
    """qel_fake_fc on 127.0.0.1 (a free port, `port`), reporting every frame
    it receives. Take `mark()` before an action and look at what reached the
    flight controller since with `frames(mark)` or `wait_for_frame`. `args`
    are more of its options: "--pty" also serves a pseudo-terminal (its path
    in `tty`), "--answer-sets" answers SETs as real firmware does,
    "--firmware" reads the line as real firmware does, "--receive-buffer N"
    gives its TCP connections a receive buffer that small."""

    def __init__(self, *args: str):
        super().__init__([FAKE_FC, "--port", "0", "--frames", *args])
        self.port = int(self.wait_for_line(r"^\d+$"))
        self.tty = self.wait_for_line(r"^/dev/").strip() if "--pty" in args else None

    def stall(self) -> None:
        """From now on the fake takes no bytes off its line, as a controller
        whose firmware hung; wait_for_line("^input waiting$") then tells when
        bytes wait on it."""
        self.proc.send_signal(signal.SIGUSR1)
        self.wait_for_line(r"^stalled$")

    def resume(self) -> int:
        """After stall(): the fake takes bytes off its line again. Returns the
        bytes that waited unread on its line until then (what its side of the
        line held)."""
        mark = self.mark()
        self.proc.send_signal(signal.SIGUSR2)
        held = int(self.wait_for_line(r"^held \d+$", start=mark).split()[1])
        self.wait_for_line(r"^resumed$", start=mark)
        return held

    def outside_frames(self) -> bytes:
        """With "--firmware", once stopped: every byte it read outside a frame."""
        lines = [line for line in self.stdout_lines if line.startswith("outside ")]
        assert lines, "no outside line: stop the fake first (and start it with --firmware)"
        text = lines[-1].split()[1]
        return b"" if text == "-" else bytes.fromhex(text)

    def mark(self) -> int:
        return len(self.stdout_lines)

    def frames(self, since: int = 0) -> list[Frame]:
        return [self._parse(line) for line in self.stdout_lines[since:] if line.startswith("frame ")]

    def wait_for_frame(self, code: int, since: int = 0, timeout: float = 20.0) -> Frame:
        """The first frame of `code` received since the mark `since`."""
        return self.wait_for_frames(code, 1, since, timeout)[0]

    def wait_for_frames(self, code: int, count: int, since: int = 0, timeout: float = 20.0) -> list[Frame]:
        """Waits until the fake has printed `count` frames of `code` since the
        mark `since`, and returns every frame of that code printed by then.
        The fake prints from a thread of its own, some time after a frame
        arrived: a count taken without this wait may miss the last ones."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [f for f in self.frames(since) if f.code == code]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if self._stdout_done or left <= 0:
                    raise AssertionError(f"{len(found)} of {count} frames of code {code} within {timeout}s; "
                                         f"stdout:\n{''.join(self._lines)}")
                self._cond.wait(left)

    @staticmethod
    def _parse(line: str) -> Frame:
        _, version, flag, code, payload = line.split()
        return Frame(int(version), int(flag), int(code), b"" if payload == "-" else bytes.fromhex(payload))


@pytest.fixture
def fake_fc():
    """The fake flight controller on 127.0.0.1 (a FakeFcProcess)."""
    fc = FakeFcProcess()
    yield fc
    fc.stop()


def config_toml(fc: "FakeFcProcess | int") -> str:
    """A config.toml at log level debug whose `msp` is the fake flight
    controller (or whatever listens on 127.0.0.1 at that port)."""
    port = fc if isinstance(fc, int) else fc.port
    return (f'[logger]\nlog_level = "debug"\n'
            f'[msp]\ntransport = "tcp"\nip = "127.0.0.1"\nport = {port}\n')


def start_observer_and_config(module_process, cwd):
    """The observer, then the configuration service, started in `cwd`; each
    accepts connections on its port on return."""
    observer = module_process("observer_runtime", cwd=cwd)
    observer.wait_for_port(OBSERVER_PORT)
    config = module_process("config_runtime", cwd=cwd)
    config.wait_for_port(CONFIG_PORT)
    return observer, config


def start_stack(module_process, cwd):
    """The observer, the configuration service and the MSP service, started
    in `cwd` (which holds a config.toml pointing msp at a loopback fake)."""
    observer, config = start_observer_and_config(module_process, cwd)
    msp = module_process("msp_runtime", cwd=cwd)
    return observer, config, msp


class ProcessGroup:
    """Module functions and support programs started together, for a stack
    that outlives one test; stop() ends them, the last started first."""

    def __init__(self):
        self._started: list = []

    def add(self, process):
        self._started.append(process)
        return process

    def module_function(self, function: str = "", cwd=None, env=None, code=None) -> ModuleProcess:
        return self.add(start_module_function(function, cwd=cwd, env=env, code=code))

    def program(self, argv: list) -> ProgramProcess:
        return self.add(ProgramProcess(argv))

    def stop(self) -> None:
        for process in reversed(self._started):
            process.stop()


@pytest.fixture
def process_group():
    group = ProcessGroup()
    yield group
    group.stop()


def start_gateway_stack(group: ProcessGroup, fc: FakeFcProcess, cwd: Path, nav_vis_args: tuple = ()) -> ModuleProcess:
    """The whole stack on the address table's ports, from a working directory
    whose config.toml points msp at `fc`: the observer, the configuration and
    MSP services, the navigation and vision stand-ins (qel_fake_nav_vis, with
    `nav_vis_args`) and gateway_runtime(). Returns the gateway once its port
    accepts connections (it binds only after the observer let it start)."""
    (cwd / "config.toml").write_text(config_toml(fc), encoding="utf-8")
    start_stack(group.module_function, cwd)
    group.program([FAKE_NAV_VIS, *nav_vis_args])
    gateway = group.module_function("gateway_runtime", cwd=cwd)
    gateway.wait_for_port(GATEWAY_PORT, timeout=40)
    return gateway


@dataclass
class GatewayStack:
    fc: FakeFcProcess
    gateway: ModuleProcess


@pytest.fixture(scope="module")
def gateway_stack(tmp_path_factory):
    """One whole stack (start_gateway_stack) for the tests of a module."""
    group = ProcessGroup()
    try:
        fc = group.add(FakeFcProcess())
        gateway = start_gateway_stack(group, fc, tmp_path_factory.mktemp("gateway"))
        yield GatewayStack(fc, gateway)
    finally:
        group.stop()
