"""The benchmarks refuse a command line they cannot run: a count of 0, a
port outside 1..65535 or anything else they do not take prints the usage on
stderr and ends with status 2, running nothing; --help prints it on stdout."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR, REPO_DIR

ATTITUDE = BUILD_DIR / "bench" / "qel_grpc_attitude_bench"
VIS_IMAGE = BUILD_DIR / "bench" / "qel_vis_image_bench"
LINK = BUILD_DIR / "bench" / "qel_link_bench"
GATEWAY = REPO_DIR / "bench" / "gateway_bench.py"

REFUSED = [
    ([ATTITUDE, "service", "0"], "no-callers"),
    ([ATTITUDE, "trivial", "x"], "callers-not-a-number"),
    ([ATTITUDE, "port", "99999", "1", "100"], "port-past-65535"),
    ([ATTITUDE, "port", "65536", "1", "100"], "port-65536"),
    ([ATTITUDE, "port", "0", "1", "100"], "port-0"),
    ([ATTITUDE, "port", "50051", "0", "100"], "port-run-with-no-callers"),
    ([ATTITUDE, "port", "50051", "1", "0"], "port-run-of-no-time"),
    ([ATTITUDE, "port", "50051", "1"], "port-run-without-its-time"),
    ([VIS_IMAGE, "--gateway", "99999"], "vision-port-past-65535"),
    ([VIS_IMAGE, "--gateway", "0"], "vision-port-0"),
    ([VIS_IMAGE, "extra"], "an-argument"),
    ([LINK, "nope"], "no-such-part"),
    ([GATEWAY, "--rounds", "0"], "no-rounds"),
    ([GATEWAY, "--rounds", "-1"], "rounds-below-0"),
    ([GATEWAY, "--seconds", "0"], "bursts-of-no-time"),
    ([GATEWAY, "--seconds", "inf"], "endless-bursts"),
    ([GATEWAY, "--seconds", "nan"], "bursts-of-no-number"),
]


def run_bench(program: Path, *args: str) -> subprocess.CompletedProcess:
    """The benchmark's run with `args`; the Python one in this interpreter."""
    if not program.exists():
        pytest.skip(f"{program} is not built")
    argv = [sys.executable, str(program)] if program.suffix == ".py" else [str(program)]
    return subprocess.run(argv + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("argv", [row[0] for row in REFUSED], ids=[row[1] for row in REFUSED])
def test_a_command_line_a_benchmark_cannot_run_prints_the_usage(argv):
    done = run_bench(*argv)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr.startswith("usage:"), done.stderr


@pytest.mark.parametrize("program", [ATTITUDE, VIS_IMAGE, LINK, GATEWAY], ids=lambda p: p.name)
def test_help_prints_the_usage(program):
    done = run_bench(program, "--help")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("usage:")
