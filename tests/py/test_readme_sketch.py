"""The README's sketch of the stack run by hand, run as a user runs it: the
Python block of "Running the services by hand", taken from the README as it
stands, saved as a script and started from a directory where `build` is this
build. However it ends (Ctrl+C, SIGTERM, SIGHUP, several of them, one at any
moment of its start, at once because another stack holds a port, or because
a service it started failed), it leaves no process it started and no port
taken."""

from __future__ import annotations

import ctypes
import http.client
import os
import random
import re
import signal
import subprocess
import sys
import time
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


def put_in_build(sketch_dir: Path, program: str, script: str) -> None:
    """Puts a shell script where the sketch finds the build's `program` (a
    path in the build): its `build` becomes a tree of links to this build's
    files, but for that one."""
    source, target = BUILD_DIR, sketch_dir / "build"
    target.unlink()
    for part in Path(program).parts:
        target.mkdir()
        for entry in source.iterdir():
            if entry.name != part:
                (target / entry.name).symlink_to(entry)
        source, target = source / part, target / part
    target.write_text(f"#!/bin/sh\n{script}\n", encoding="utf-8")
    target.chmod(0o755)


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


POLL_PAUSE = 0.005  # between two looks at /proc: the test leaves the CPU to the sketch and its processes


def poll_until(condition, what: str, sketch: ProgramProcess | None = None, timeout: float = 60) -> None:
    """Looks at `condition` every POLL_PAUSE until it holds. Fails when the
    time runs out, saying `what` did not happen, and, with `sketch`, as soon
    as the sketch has ended."""
    deadline = time.monotonic() + timeout
    while not condition():
        if sketch is not None:
            assert sketch.proc.poll() is None, f"the sketch ended early; stderr:\n{sketch.stderr}"
        assert time.monotonic() < deadline, f"{what} within {timeout}s" + (
            f"; stderr:\n{sketch.stderr}" if sketch is not None else "")
        time.sleep(POLL_PAUSE)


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


def start_sketch(sketch_dir: Path) -> ProgramProcess:
    return ProgramProcess([sys.executable, "sketch.py"], cwd=sketch_dir)


def wait_until_up(sketch: ProgramProcess) -> str:
    """The sketch's try: line, once it has printed it; a failure shows what
    the sketch and its services wrote on stderr as well."""
    try:
        return sketch.wait_for_line(r"^try: curl ", timeout=90)
    except AssertionError as e:
        raise AssertionError(f"{e}\nstderr:\n{sketch.stderr}") from None


def assert_stopped_cleanly(sketch: ProgramProcess, rc: int, left_behind: LeftBehind) -> None:
    """Ended with status 0 and no traceback (of its own or of a child), leaving
    nothing running and no port taken. Call after sketch.stop(), which
    collects all of its output."""
    assert rc == 0 and "Traceback" not in sketch.stderr, f"status {rc}; stderr:\n{sketch.stderr}"
    assert left_behind.find() == []
    assert taken_ports() == []


STREAM_LIMIT = 20_000


def send_until_ended(sketch: ProgramProcess, signo: int) -> None:
    """Sends `signo` over and over, as fast as it goes, until the sketch has
    ended (at most STREAM_LIMIT times): one of them lands at every distance
    from the one before, in every window of the sketch's stop."""
    sent = 0
    while sketch.proc.poll() is None and sent < STREAM_LIMIT:
        sketch.proc.send_signal(signo)
        sent += 1


@pytest.mark.parametrize("signals", [
    [signal.SIGINT, signal.SIGTERM],
    [signal.SIGINT, signal.SIGINT],
    [signal.SIGHUP, signal.SIGTERM, signal.SIGINT],
    "stream",
], ids=["ctrl-c-then-sigterm", "ctrl-c-twice", "sighup-sigterm-ctrl-c", "ctrl-c-until-it-ends"])
def test_more_stop_signals_at_once_end_in_one_clean_stop(sketch_dir, left_behind, signals):
    """Once the stack is up, several stop signals with no pause between them,
    or Ctrl+C over and over until the sketch has ended. Each case sends a
    Ctrl+C, which a test run never ignores (conftest)."""
    sketch = start_sketch(sketch_dir)
    try:
        wait_until_up(sketch)
        if signals == "stream":
            send_until_ended(sketch, signal.SIGINT)
        else:
            for signo in signals:
                os.kill(sketch.proc.pid, signo)
        rc = sketch.proc.wait(timeout=60)
    finally:
        sketch.stop()
    assert_stopped_cleanly(sketch, rc, left_behind)


def started_processes(sketch: ProgramProcess) -> int:
    """How many processes the sketch has started (it stops them only at its
    end); read from its main thread's list of children, cheap to poll."""
    pid = sketch.proc.pid
    try:
        return len(Path(f"/proc/{pid}/task/{pid}/children").read_text().split())
    except OSError:  # ended
        return 0


@pytest.mark.parametrize("then", ["nothing", "ctrl-c-until-it-ends"])
@pytest.mark.parametrize("child", range(1, 7), ids=["fake-fc", "observer", "config", "msp", "nav-vis", "gateway"])
def test_a_sigterm_as_a_process_starts_ends_in_a_clean_stop(sketch_dir, left_behind, child, then):
    """SIGTERM as soon as the sketch has started its n-th process: the stop
    comes while that process starts (the sketch still in Popen, or for a
    service an interpreter still in its own start-up); then, in one case,
    Ctrl+C over and over while the sketch stops."""
    sketch = start_sketch(sketch_dir)
    try:
        poll_until(lambda: started_processes(sketch) >= child, f"process {child} did not start", sketch, 90)
        sketch.proc.send_signal(signal.SIGTERM)
        if then == "ctrl-c-until-it-ends":
            send_until_ended(sketch, signal.SIGINT)
        rc = sketch.proc.wait(timeout=60)
    finally:
        sketch.stop()
    assert_stopped_cleanly(sketch, rc, left_behind)


MOMENTS = 25
# One moment in each 1/MOMENTS of the first second, at a random place in it,
# drawn from a fixed seed: a case's id names the same moment in every run, so
# a failing case can be run again alone.
_draw = random.Random(20_251_214)
SIGTERM_MOMENTS = [round((i + _draw.random()) / MOMENTS, 3) for i in range(MOMENTS)]


@pytest.mark.parametrize("moment", SIGTERM_MOMENTS, ids=[f"at-{m:.3f}s" for m in SIGTERM_MOMENTS])
def test_a_sigterm_at_any_moment_of_the_first_second_ends_in_a_clean_stop(sketch_dir, left_behind, moment):
    """The moment is what is tested here, so it is slept to: whatever the
    sketch is doing then (starting its interpreter, in Popen, reading the fake
    controller's port, waiting for a port, stopping), the stop is clean. Before
    its handlers are set, the default action ends it at once, before it has
    started anything."""
    sketch = start_sketch(sketch_dir)
    try:
        time.sleep(moment)
        sketch.proc.send_signal(signal.SIGTERM)
        rc = sketch.proc.wait(timeout=60)
    finally:
        sketch.stop()
    if rc == -signal.SIGTERM:
        assert sketch.stderr == "" and sketch.stdout_lines == []
        rc = 0
    assert_stopped_cleanly(sketch, rc, left_behind)


def wait_for_observer(sketch: ProgramProcess) -> None:
    """Waits until [::1]:50060 accepts connections: the sketch has then
    checked the ports and started the fake controller and the observer, and
    the other services are yet to start."""
    poll_until(lambda: accepts_connections(OBSERVER_PORT), "the observer did not start", sketch)


def assert_failed_naming(sketch: ProgramProcess, rc: int, left_behind: LeftBehind, *words: str) -> None:
    """Ended with status 1 and no try: line, its last line (its own) holding
    `words`, leaving nothing running and no port taken. Call after
    sketch.stop()."""
    assert rc == 1, sketch.stderr
    assert not any(line.startswith("try:") for line in sketch.stdout_lines)
    last = sketch.stderr.splitlines()[-1]
    assert all(word in last for word in words), sketch.stderr
    assert left_behind.find() == []
    assert taken_ports() == []


@pytest.mark.parametrize("port, name", [(GATEWAY_PORT, "gateway_runtime()"), (NAV_PORT, "qel_fake_nav_vis")],
                         ids=["gateway", "navigation"])
def test_a_port_taken_after_the_check_is_named_and_the_rest_stopped(sketch_dir, left_behind, port, name):
    """Another program takes a port once the sketch has checked the ports and
    started the observer (both come before the service of that port starts):
    the service fails to bind, and the sketch names it and its port, stops
    the rest and prints no try: line."""
    sketch = start_sketch(sketch_dir)
    try:
        wait_for_observer(sketch)
        with listening_on(port):
            rc = sketch.proc.wait(timeout=90)
    finally:
        sketch.stop()
    assert_failed_naming(sketch, rc, left_behind, name, str(port))


def child_running(sketch: ProgramProcess, program: str) -> int | None:
    """The pid of the sketch's child that runs `program` (once exec'd), if any."""
    pid = sketch.proc.pid
    try:
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except OSError:  # the sketch ended
        return None
    for child in children:
        try:
            if program in Path(f"/proc/{child}/cmdline").read_bytes().decode(errors="replace"):
                return int(child)
        except OSError:  # ended meanwhile
            pass
    return None


def test_a_process_that_ends_while_the_stack_starts_is_named_and_the_rest_stopped(sketch_dir, left_behind):
    """The fake flight controller, the first process the sketch starts, ends
    while the later ones start: the sketch names it, stops the rest and
    prints no try: line, though every service it started after it serves."""
    sketch = start_sketch(sketch_dir)
    try:
        wait_for_observer(sketch)
        fc = child_running(sketch, "qel_fake_fc")
        assert fc is not None
        os.kill(fc, signal.SIGKILL)
        rc = sketch.proc.wait(timeout=90)
    finally:
        sketch.stop()
    assert_failed_naming(sketch, rc, left_behind, "qel_fake_fc", str(-signal.SIGKILL))


# Stand-ins for the fake flight controller that end without printing a port,
# and the status the sketch must name. One that ends at once is seen ending
# either by start()'s wait or by the sketch's read of its port, as the load
# decides; the last one closes its output and stays until the sketch waits
# for it (the sketch's main thread in the kernel's do_wait), so the sketch
# always meets the end of its output while it still runs.
ENDS_BEFORE_ITS_PORT = {
    "exits": ("exit 3", 3),
    "killed": ("kill -KILL $$", -signal.SIGKILL),
    "ends-once-waited-for": ('exec >&-\n'
                             'until [ "$(cat /proc/$PPID/wchan)" = do_wait ]; do sleep 0.005; done\n'
                             'exit 3', 3),
}


@pytest.mark.parametrize("script, status", list(ENDS_BEFORE_ITS_PORT.values()), ids=list(ENDS_BEFORE_ITS_PORT))
def test_a_fake_controller_that_ends_before_printing_its_port_is_named(sketch_dir, left_behind, script, status):
    """The fake flight controller ends, printing no port: the sketch names it
    and its status as any process that ends during the start, with no
    traceback, and ends what it started (that fake alone)."""
    put_in_build(sketch_dir, "tests/support/qel_fake_fc", script)
    sketch = start_sketch(sketch_dir)
    try:
        rc = sketch.proc.wait(timeout=60)
    finally:
        sketch.stop()
    assert "Traceback" not in sketch.stderr, sketch.stderr
    assert_failed_naming(sketch, rc, left_behind, f"qel_fake_fc ended with status {status}; the others are stopped")


def signal_mask(pid: int, field: str) -> int:
    """A signal set of /proc/<pid>/status (SigCgt, SigPnd, ShdPnd...), 0 once
    the process is gone."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:  # gone, or going while read
        return 0
    return int(re.search(rf"^{field}:\s*([0-9a-f]+)$", status, re.M).group(1), 16)


def has(mask: int, signo: int) -> bool:
    return bool(mask >> (signo - 1) & 1)


def process_state(pid: int) -> str:
    """The state letter of /proc/<pid>/stat ("T" stopped, "Z" ended), "" once reaped."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:  # gone, or going while read
        return ""


def hold_observer_while_starting(sketch: ProgramProcess) -> int | None:
    """Holds (SIGSTOP) the sketch's observer once its interpreter has a SIGINT
    handler: its pid, or None when it was held too late, serving already."""
    observer = None

    def handles_sigint() -> bool:
        nonlocal observer
        if observer is None:
            observer = child_running(sketch, "observer_runtime")
        return observer is not None and has(signal_mask(observer, "SigCgt"), signal.SIGINT)

    poll_until(handles_sigint, "no observer handled SIGINT", sketch)
    os.kill(observer, signal.SIGSTOP)
    if accepts_connections(OBSERVER_PORT):
        os.kill(observer, signal.SIGCONT)
        return None
    return observer


HOLD_ATTEMPTS = 5


def test_a_service_still_starting_is_ended_without_ctrl_c(sketch_dir, left_behind):
    """A Python interpreter still starting turns a SIGINT into a traceback, and
    one held up in its start-up takes it only once it goes on. The
    observer's interpreter is held
    (SIGSTOP) once it has a SIGINT handler and before it serves; the sketch,
    stopped then, must end it otherwise than by Ctrl+C. The hold can come too
    late on a busy machine; the sketch is then stopped and run again."""
    for _ in range(HOLD_ATTEMPTS):
        sketch = start_sketch(sketch_dir)
        observer = None
        try:
            observer = hold_observer_while_starting(sketch)
            if observer is not None:
                sketch.proc.send_signal(signal.SIGTERM)
                # Until the sketch has ended the held interpreter, or sent it a
                # signal that waits for it to go on.
                poll_until(lambda: process_state(observer) not in ("T", "t") or has(
                    signal_mask(observer, "SigPnd") | signal_mask(observer, "ShdPnd"), signal.SIGINT),
                    "the sketch did nothing to the held observer")
            else:
                wait_until_up(sketch)
                sketch.proc.send_signal(signal.SIGINT)
            rc = sketch.proc.wait(timeout=60)
        finally:
            if observer is not None and process_state(observer) in ("T", "t"):
                os.kill(observer, signal.SIGCONT)
            sketch.stop()
        assert_stopped_cleanly(sketch, rc, left_behind)
        if observer is not None:
            return
    pytest.fail(f"the observer served already when held, {HOLD_ATTEMPTS} times out of {HOLD_ATTEMPTS}")
