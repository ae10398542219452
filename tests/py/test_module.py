"""The Python surface of qel_api_core: import rules, the five functions, how a
service run ends (return, RuntimeError, Ctrl+C) and what the log lines look
like on stderr."""

import importlib
import inspect
import re
import signal
import sys
from pathlib import Path

import pytest

import qel_api_core
from conftest import BUILD_DIR, MODULE_FUNCTIONS as FUNCTIONS, OBSERVER_PORT, listening_on

PLAIN_LINE = re.compile(r"^\[\d\d:\d\d:\d\d\] (ERROR|WARN |INFO |DEBUG|TRACE)    ?(.*)$")


def log_messages(stderr: str, level: str) -> list[str]:
    out = []
    for line in stderr.splitlines():
        m = PLAIN_LINE.match(line)
        if m and m.group(1).strip() == level:
            out.append(m.group(2))
    return out


def test_functions_in_order_with_signatures_and_docs():
    assert [k for k in vars(qel_api_core) if not k.startswith("__")] == FUNCTIONS
    assert "config.toml" in qel_api_core.__doc__
    for name in FUNCTIONS:
        f = getattr(qel_api_core, name)
        assert str(inspect.signature(f)) == "()", name
        # The signature line is CPython's, not part of the text shown.
        assert f.__doc__ and not f.__doc__.startswith(name), name
        assert name in qel_api_core.__doc__, name


def test_second_import_gives_the_same_module_object():
    first = sys.modules.pop("qel_api_core")
    try:
        second = importlib.import_module("qel_api_core")
        assert second is first
        assert [k for k in vars(second) if not k.startswith("__")] == FUNCTIONS
    finally:
        sys.modules["qel_api_core"] = first


def test_sub_interpreter_import_fails_with_import_error():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError.*sub-interpreters"):
            interpreters.run_string(interp, f"import sys; sys.path.insert(0, {str(BUILD_DIR)!r}); import qel_api_core")
    finally:
        interpreters.destroy(interp)


def test_arguments_are_refused_before_any_service_code(module_process, loopback_config):
    # In a child, with the loopback config.toml, in case a function ever did
    # accept the argument and started its service.
    code = (
        "import qel_api_core\n"
        f"for name in {FUNCTIONS!r}:\n"
        "    for args, kwargs in (((1,), {}), ((), {'x': 1})):\n"
        "        try:\n"
        "            getattr(qel_api_core, name)(*args, **kwargs)\n"
        "        except TypeError as e:\n"
        "            print(name, 'TypeError', e)\n"
        "        else:\n"
        "            print(name, 'accepted')\n"
    )
    p = module_process(code=code, cwd=loopback_config())
    assert p.wait() == 0, p.stderr
    lines = p.stdout.splitlines()
    assert len(lines) == 2 * len(FUNCTIONS)
    assert all(" TypeError " in line and "takes no" in line for line in lines), lines
    assert p.stderr == ""


def test_cli_failure_raises_exception_not_runtime_error(module_process):
    # An argument that was not UTF-8 reaches sys.argv with a lone surrogate
    # in place of the byte; the utility refuses it before parsing.
    code = (
        "import sys, qel_api_core\n"
        "sys.argv = ['qel-api', 'config', 'info', 'msp.\\udcff']\n"
        "try:\n"
        "    qel_api_core.cli()\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    p = module_process(code=code)
    assert p.wait() == 0, p.stderr
    assert p.stdout == "Exception Ошибка запуска CLI: аргумент командной строки 3 не является текстом UTF-8\n"


@pytest.fixture
def observer_port_taken():
    """Something else listens on the observer's port."""
    with listening_on(OBSERVER_PORT):
        yield


@pytest.mark.parametrize(
    "colour, config_toml",
    [(False, None), (True, None), (False, '[logger]\nlog_level = "warn"\n')],
    ids=["stderr-file", "CLICOLOR_FORCE", "level-warn"],
)
def test_failing_service_raises_runtime_error_with_its_log_text(module_process, loopback_config,
                                                                observer_port_taken, colour, config_toml):
    env = {"CLICOLOR_FORCE": "1"} if colour else {}
    cwd = loopback_config(config_toml) if config_toml else None
    p = module_process("observer_runtime", env=env, cwd=cwd)
    assert p.wait() != 0
    raised = re.search(r"^RuntimeError: (.*)$", p.stderr, re.M)
    assert raised, p.stderr
    text = raised.group(1)
    assert text.startswith("Observer ошибка ")

    if colour:
        assert f"\x1b[1m\x1b[31mERROR   \x1b[39m\x1b[0m {text}\n" in p.stderr
        assert re.search(r"\x1b\[2m\x1b\[36m\[\d\d:\d\d:\d\d\]\x1b\[39m\x1b\[0m \x1b\[1m\x1b\[31mERROR", p.stderr)
    else:
        assert "\x1b" not in p.stderr
        # The outcome line is the last line of the service; exactly one.
        assert log_messages(p.stderr, "ERROR").count(text) == 1


def test_ctrl_c_returns_none_and_the_host_handler_still_runs(module_process):
    # Ctrl+C comes from a Python thread of the same process: it only gets to
    # run while the service holds no interpreter lock.
    code = (
        "import os, signal, sys, threading, time, qel_api_core\n"
        f"sys.path.insert(0, {str(Path(__file__).parent)!r})\n"
        "from port_probe import accepts_connections\n"
        "def press_ctrl_c_once_listening():\n"
        f"    while not accepts_connections({OBSERVER_PORT}):\n"
        "        time.sleep(0.05)\n"
        "    os.kill(os.getpid(), signal.SIGINT)\n"
        "calls = []\n"
        "signal.signal(signal.SIGINT, lambda *a: calls.append(1))\n"
        "threading.Thread(target=press_ctrl_c_once_listening, daemon=True).start()\n"
        "r = qel_api_core.observer_runtime()\n"
        "print('returned', repr(r), 'host handler calls', len(calls), flush=True)\n"
    )
    p = module_process(code=code)
    assert p.wait() == 0, p.stderr
    assert p.stdout == "returned None host handler calls 1\n"
    assert log_messages(p.stderr, "INFO")[-1] == "Ctrl+C, остановка процесса..."


def test_a_ctrl_c_the_interpreter_has_not_acted_on_yet_stops_the_service_before_it_starts(module_process):
    # The Ctrl+C has come (PyErr_SetInterrupt trips the handler as the signal
    # does) but the interpreter has not looked yet: map() makes the two calls
    # back to back in C, with no look in between, as when the signal lands
    # just before the call.
    code = (
        "import ctypes, operator, qel_api_core\n"
        "try:\n"
        "    list(map(operator.call, [ctypes.pythonapi.PyErr_SetInterrupt, qel_api_core.observer_runtime]))\n"
        "except KeyboardInterrupt:\n"
        "    print('KeyboardInterrupt', flush=True)\n"
    )
    p = module_process(code=code)
    assert p.wait(timeout=20) == 0, p.stderr
    assert p.stdout == "KeyboardInterrupt\n"
    assert p.stderr == ""  # nothing started, nothing logged


def test_ctrl_c_with_sigint_ignored_returns_none_alone(module_process):
    # As in a background job of a non-interactive shell: the interpreter
    # keeps the ignore, and the service still stops.
    code = (
        "import signal, qel_api_core\n"
        "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
        "print('returned', repr(qel_api_core.observer_runtime()), flush=True)\n"
    )
    p = module_process(code=code)
    p.wait_for_port(OBSERVER_PORT)
    p.interrupt()
    assert p.wait() == 0, p.stderr
    assert p.stdout == "returned None\n"
    assert log_messages(p.stderr, "INFO")[-1] == "Ctrl+C, остановка процесса..."


def test_ctrl_c_with_the_default_handler_ends_in_keyboard_interrupt(module_process):
    p = module_process("observer_runtime")
    p.wait_for_port(OBSERVER_PORT)
    p.interrupt()
    rc = p.wait()
    assert rc in (-signal.SIGINT, 1), p.stderr
    assert p.stderr.rstrip().endswith("KeyboardInterrupt")
    assert "RuntimeError" not in p.stderr
    assert log_messages(p.stderr, "INFO")[-1] == "Ctrl+C, остановка процесса..."


@pytest.mark.parametrize(
    "config_toml, line",
    [
        ('[logger]\nlog_level = "debug"\n', r"^\[..:..:..\] DEBUG    Observer gRPC server listening on \[::1\]:50060$"),
        # The loader's warning is written once the logger it fell back to exists.
        ("[logger\n", r"^\[..:..:..\] WARN     Ошибка загрузки конфигурации: "),
    ],
    ids=["log-level", "unusable-file"],
)
def test_log_output_is_set_up_from_config_toml(module_process, loopback_config, config_toml, line):
    p = module_process("observer_runtime", cwd=loopback_config(config_toml))
    p.wait_for_line(line)
    p.wait_for_port(OBSERVER_PORT)
    p.stop()
    assert sum(1 for l in p.stderr_lines if re.search(line, l)) == 1, p.stderr


def test_after_a_run_ctrl_c_still_interrupts_blocking_calls(module_process):
    # The interpreter needs interrupted system calls to fail with EINTR so it
    # can raise KeyboardInterrupt; the handler left behind must not change that.
    code = (
        "import signal, socket, sys, qel_api_core\n"
        "calls = []\n"
        "def on_sigint(*args):\n"
        "    calls.append(1)\n"
        "    if len(calls) > 1:\n"
        "        raise KeyboardInterrupt\n"
        "signal.signal(signal.SIGINT, on_sigint)\n"
        "qel_api_core.observer_runtime()\n"
        "a, b = socket.socketpair()\n"
        "print('blocking', file=sys.stderr, flush=True)\n"
        "a.recv(1)\n"
    )
    p = module_process(code=code)
    p.wait_for_port(OBSERVER_PORT)
    p.interrupt()
    p.wait_for_line("^blocking$")
    p.interrupt()
    p.wait(timeout=20)
    assert p.stderr.rstrip().endswith("KeyboardInterrupt")


def test_at_level_warn_a_ctrl_c_stop_writes_no_outcome_line(module_process, loopback_config):
    p = module_process("observer_runtime", cwd=loopback_config('[logger]\nlog_level = "warn"\n'))
    p.wait_for_port(OBSERVER_PORT)
    p.interrupt()
    p.wait()
    assert p.stderr.rstrip().endswith("KeyboardInterrupt")
    assert "Ctrl+C" not in p.stderr
