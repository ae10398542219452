"""The package as `pip install .` leaves it in a virtual environment, used
from a directory outside the work tree: the smoke test of the wheel."""

import signal
from pathlib import Path

from conftest import MODULE_FUNCTIONS, OBSERVER_PORT


def test_the_installed_module_is_imported_with_its_functions(module_process, installed_venv, tmp_path):
    code = (
        "import qel_api_core\n"
        "print(qel_api_core.__file__)\n"
        "print(*[k for k in vars(qel_api_core) if not k.startswith('__')])\n"
    )
    p = module_process(code=code, cwd=tmp_path, python=installed_venv / "bin" / "python")
    assert p.wait() == 0, p.stderr
    file, functions = p.stdout.splitlines()
    assert Path(file).resolve().is_relative_to(installed_venv), file
    assert functions.split() == MODULE_FUNCTIONS


def test_the_installed_module_runs_a_service_until_ctrl_c(module_process, installed_venv, tmp_path):
    p = module_process("observer_runtime", cwd=tmp_path, python=installed_venv / "bin" / "python")
    p.wait_for_port(OBSERVER_PORT)
    p.interrupt()
    assert p.wait() in (-signal.SIGINT, 1), p.stderr
    assert p.stderr.rstrip().endswith("KeyboardInterrupt")
    assert "Ctrl+C, остановка процесса..." in p.stderr
