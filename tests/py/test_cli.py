"""The command-line utility end to end: `qel_api_core.cli()` called by a
script in a child interpreter, and the `qel-api` command installed with the
package (in the virtual environment named by $QEL_INSTALLED_VENV; those cases
are skipped without it). Outputs are compared as bytes, colour codes
included; the process's exit status is the utility's."""

from __future__ import annotations

import os
import pty
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR

ESC = "\x1b"
CYAN, END = f"{ESC}[36m", f"{ESC}[39m"
B_GREEN, B_END = f"{ESC}[1m{ESC}[32m", f"{ESC}[39m{ESC}[0m"
DIM, DIM_END = f"{ESC}[2m", f"{ESC}[0m"
MAGENTA = f"{ESC}[35m"

VERSION_LINE = b"qel-api 1.2.0-pre.2\n"
ROOT_HELP_START = "Утилита командной строки QEL API\n\nUsage: qel-api <COMMAND>\n\nCommands:\n".encode()
ROOT_HELP_END = ("временно сохранена для обратной совместимости и будет окончательно удалена в версии 1.4.0.\n").encode()
CONFIG_HELP_START = "Команда для чтения и получения информации конфигурации\n\nUsage: qel-api config <COMMAND>\n".encode()

MSP_PORT_INFO = (
    f"\n{B_GREEN}Описание:{B_END}\n"
    "TCP порт полетного контроллера. Стандартный порт MSP-over-TCP: 5760\n"
    "\n"
    f"{B_GREEN}Значение по умолчанию:{B_END}\n"
    f"{DIM}int32{DIM_END} {CYAN}port{END} = {MAGENTA}5760{END}\n"
    "\n"
    f"{B_GREEN}TOML:{B_END}\n"
    "\n"
    f"{MAGENTA}[{END}{CYAN}msp{END}{MAGENTA}]{END}\n"
    f"{CYAN}port{END} = {MAGENTA}5760{END}\n"
    "\n"
).encode()

SCRIPT = "import sys, qel_api_core\n{before}sys.exit(qel_api_core.cli())\n"


def child_env(with_build_dir: bool) -> dict[str, str]:
    # No PYTHONUNBUFFERED: text the script leaves in Python's buffers must
    # survive the utility ending the process.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONUNBUFFERED")}
    if with_build_dir:
        env["PYTHONPATH"] = str(BUILD_DIR)
    return env


class Runner:
    """Runs the utility with the given words, one way or the other."""

    def __init__(self, kind: str, tmp_path: Path):
        self.kind = kind
        self.tmp_path = tmp_path

    def command(self, args: list, before: str = "") -> list:
        if self.kind == "installed":
            return [str(Path(os.environ["QEL_INSTALLED_VENV"]) / "bin" / "qel-api"), *args]
        script = self.tmp_path / "qel_cli_script.py"
        script.write_text(SCRIPT.format(before=before), encoding="utf-8")
        return [sys.executable, str(script), *args]

    def env(self) -> dict[str, str]:
        return child_env(with_build_dir=self.kind == "script")

    def run(self, *args, cwd: Path | None = None, before: str = "") -> subprocess.CompletedProcess:
        return subprocess.run(self.command(list(args), before), cwd=cwd or self.tmp_path, env=self.env(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


@pytest.fixture(params=["script", "installed"])
def runner(request, tmp_path) -> Runner:
    if request.param == "installed":
        venv = os.environ.get("QEL_INSTALLED_VENV")
        if not venv:
            pytest.skip("QEL_INSTALLED_VENV is not set: no virtual environment with the package installed")
        if not (Path(venv) / "bin" / "qel-api").exists():
            pytest.fail(f"{venv}/bin/qel-api does not exist: the package does not install the qel-api command")
    return Runner(request.param, tmp_path)


@pytest.fixture
def script(tmp_path) -> Runner:
    return Runner("script", tmp_path)


def test_config_list(runner):
    p = runner.run("config", "list")
    assert (p.returncode, p.stderr) == (0, b"")
    lines = p.stdout.decode().split("\n")
    assert lines.pop() == ""
    assert len(lines) == 108
    assert lines[:3] == [f"{CYAN}config{END}", f"├──{CYAN}project{END}", f"│  ├──{CYAN}name{END}"]
    assert lines[-3:] == [f"   │     └──{CYAN}lower{END}", f"   └──{CYAN}camera{END}", f"      └──{CYAN}url{END}"]


def test_config_info(runner):
    p = runner.run("config", "info", "msp.port")
    assert (p.returncode, p.stdout, p.stderr) == (0, MSP_PORT_INFO, b"")

    p = runner.run("config", "info", "msp.nope")
    assert (p.returncode, p.stderr) == (0, b"")
    assert "[Внимание!]".encode() in p.stdout


def test_command_error_raises_exception_and_prints_nothing(runner):
    p = runner.run("config", "info", "vision.blob.color.name")
    assert p.returncode == 1
    assert p.stdout == b""
    assert p.stderr.decode().endswith("\nException: Ошибка запуска CLI: невозможно получить сегмент по индексу\n")


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        ((), 2, b"", ROOT_HELP_START),
        (("config",), 2, b"", CONFIG_HELP_START),
        (("--help",), 0, ROOT_HELP_START, b""),
        (("help", "config"), 0, CONFIG_HELP_START, b""),
        (("-V",), 0, VERSION_LINE, b""),
        (("config", "info"), 2, b"", b"error: the following required arguments were not provided:\n  <FIELD>\n"),
        (("config", "-V"), 2, b"", b"error: unexpected argument '-V' found\n"),
        (("config", "info", "a", "b"), 2, b"", b"error: unexpected argument 'b' found\n"),
        (("configs",), 2, b"", b"error: unrecognized subcommand 'configs'\n"),
    ],
    ids=["bare", "bare-config", "help", "help-config", "version", "no-field", "config-version", "two-fields",
         "unknown"],
)
def test_parser_ends_the_process(runner, args, status, out, err):
    p = runner.run(*args)
    assert p.returncode == status
    # The one stream that got text starts with the expected bytes; the other is empty.
    assert p.stdout.startswith(out) and (out or p.stdout == b"")
    assert p.stderr.startswith(err) and (err or p.stderr == b"")
    if args == ():
        assert p.stderr.endswith(ROOT_HELP_END)
    if status == 2 and args not in ((), ("config",)):
        assert p.stderr.endswith(b"\n\nFor more information, try '--help'.\n")
    if args == ("-V",):
        assert p.stdout == VERSION_LINE


def test_a_config_entry_in_the_working_directory_changes_nothing(runner, tmp_path):
    (tmp_path / "config").mkdir()
    (tmp_path / "list").write_text("")
    p = runner.run("config", "list", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert len(p.stdout.split(b"\n")) == 109


def test_text_printed_before_survives_the_end_of_the_process(script):
    # Left in Python's buffers (stdout is a pipe, stderr holds a partial line).
    before = "print('before')\nsys.stderr.write('partial')\n"
    p = script.run("-V", before=before)
    assert (p.returncode, p.stdout, p.stderr) == (0, b"before\n" + VERSION_LINE, b"partial")

    p = script.run("nope", before=before)
    assert p.returncode == 2
    assert p.stdout == b"before\n"
    assert p.stderr.startswith(b"partialerror: unrecognized subcommand 'nope'\n")

    # And stays in order ahead of a command's output.
    p = script.run("config", "list", before=before)
    assert p.returncode == 0
    assert p.stdout.startswith(b"before\n" + f"{CYAN}config{END}\n".encode())


def test_the_script_goes_on_after_a_command(script, tmp_path):
    code = ("import qel_api_core\n"
            "print('before')\n"
            "assert qel_api_core.cli() is None\n"
            "print('after')\n")
    path = tmp_path / "go_on.py"
    path.write_text(code, encoding="utf-8")
    p = subprocess.run([sys.executable, str(path), "config", "info", "msp.port"], env=child_env(True),
                       capture_output=True, timeout=60)
    assert (p.returncode, p.stderr) == (0, b"")
    assert p.stdout == b"before\n" + MSP_PORT_INFO + b"after\n"


def test_the_interpreter_named_without_a_path_is_not_a_word(script, tmp_path):
    (tmp_path / "config").mkdir()
    command = script.command(["config", "list"])
    p = subprocess.run(["python3", *command[1:]], executable=command[0], cwd=tmp_path, env=script.env(),
                       capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith(f"{CYAN}config{END}\n".encode())


def test_without_sys_argv_the_process_arguments_less_leading_paths(script, tmp_path):
    before = "del sys.argv\n"
    p = script.run("config", "info", "msp.port", before=before)
    assert (p.returncode, p.stdout, p.stderr) == (0, MSP_PORT_INFO, b"")

    # There the leading paths are dropped by what exists: a "config" entry
    # in the working directory takes the word "config" along.
    (tmp_path / "config").mkdir()
    p = script.run("config", "list", before=before, cwd=tmp_path)
    assert p.returncode == 2
    assert p.stderr.startswith(b"error: unrecognized subcommand 'list'\n")


def run_on_a_terminal(command: list, env: dict[str, str], cwd: Path) -> tuple[int, bytes]:
    """Runs `command` with stdout and stderr on one pseudo-terminal."""
    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=follower, stderr=follower, env=env,
                                cwd=cwd)
    finally:
        os.close(follower)
    chunks = []
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # EIO: every holder of the follower side has closed it
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(leader)
    return proc.wait(timeout=60), b"".join(chunks).replace(b"\r\n", b"\n")


@pytest.mark.parametrize(
    "args, status, coloured",
    [
        (("--help",), 0, f"{ESC}[1m{ESC}[92mUsage:{ESC}[0m {ESC}[1m{ESC}[96mqel-api{ESC}[0m {ESC}[36m<COMMAND>{ESC}[0m\n"),
        (("config", "nope"), 2, f"{ESC}[1m{ESC}[91merror:{ESC}[0m unrecognized subcommand '{ESC}[1m{ESC}[33mnope{ESC}[0m'\n"),
    ],
    ids=["help", "error"],
)
def test_parser_colours_only_on_a_terminal(script, tmp_path, args, status, coloured):
    rc, out = run_on_a_terminal(script.command(list(args)), script.env(), tmp_path)
    assert rc == status
    assert coloured.encode() in out

    p = script.run(*args)
    assert p.returncode == status
    assert b"\x1b" not in p.stdout + p.stderr


def test_command_output_is_the_same_on_a_terminal(script, tmp_path):
    rc, out = run_on_a_terminal(script.command(["config", "info", "msp.port"]), script.env(), tmp_path)
    assert (rc, out) == (0, MSP_PORT_INFO)
