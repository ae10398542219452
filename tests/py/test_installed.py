"""The package as `pip install .` leaves it in a virtual environment, used
from a directory outside the work tree: the smoke test of the wheel."""

import re
import signal
import subprocess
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


def test_the_installed_module_describes_itself(module_process, installed_venv, tmp_path):
    code = (
        "import inspect, qel_api_core\n"
        "print(bool(qel_api_core.__doc__))\n"
        "for f in [getattr(qel_api_core, n) for n in vars(qel_api_core) if not n.startswith('__')]:\n"
        "    print(f.__name__, inspect.signature(f), bool(f.__doc__))\n"
    )
    p = module_process(code=code, cwd=tmp_path, python=installed_venv / "bin" / "python")
    assert p.wait() == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines == ["True"] + [f"{name} () True" for name in MODULE_FUNCTIONS]


def test_the_distribution_and_the_utility_say_one_version(installed_venv, tmp_path):
    distribution = subprocess.run(
        [installed_venv / "bin" / "python", "-c", "import importlib.metadata as m; print(m.version('qel_api_core'))"],
        cwd=tmp_path, capture_output=True, text=True, check=True).stdout.strip()
    utility = subprocess.run([installed_venv / "bin" / "qel-api", "--version"], cwd=tmp_path, capture_output=True,
                             text=True, check=True).stdout.strip()
    name, version = utility.split(" ")
    assert name == "qel-api"
    # The utility spells a release candidate as "-pre.N", Python as "rcN".
    assert re.sub(r"-pre\.(\d+)$", r"rc\1", version) == distribution


def test_the_installed_module_runs_a_service_until_ctrl_c(module_process, installed_venv, tmp_path):
    p = module_process("observer_runtime", cwd=tmp_path, python=installed_venv / "bin" / "python")
    p.wait_for_port(OBSERVER_PORT)
    p.interrupt()
    assert p.wait() in (-signal.SIGINT, 1), p.stderr
    assert p.stderr.rstrip().endswith("KeyboardInterrupt")
    assert "Ctrl+C, остановка процесса..." in p.stderr
