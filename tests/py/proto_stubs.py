"""Python messages and gRPC stubs of the schema, for tests.

    from proto_stubs import load
    msp_pb2, msp_pb2_grpc = load("qel.msp")

The schema files under src/proto/proto are compiled once per test session
with grpc_tools into a temporary directory that stays on sys.path, so the
generated modules (imported as qel.<name>_pb2 and qel.<name>_pb2_grpc) can
import each other for as long as the session runs.
"""

from __future__ import annotations

import atexit
import importlib
import shutil
import sys
import tempfile
import threading
from pathlib import Path
from types import ModuleType

REPO_DIR = Path(__file__).resolve().parents[2]
PROTO_DIR = REPO_DIR / "src" / "proto" / "proto"
PACKAGES = ("msp", "nav", "vis", "config", "observer", "dxl")

_lock = threading.Lock()
_out_dir: Path | None = None


def _compile() -> Path:
    global _out_dir
    with _lock:
        if _out_dir is not None:
            return _out_dir
        from grpc_tools import protoc
        import grpc_tools

        out = Path(tempfile.mkdtemp(prefix="qel_proto_stubs_"))
        atexit.register(shutil.rmtree, out, True)
        well_known = Path(grpc_tools.__file__).parent / "_proto"
        files = [f"qel/{name}.proto" for name in PACKAGES]
        rc = protoc.main(["protoc", f"-I{PROTO_DIR}", f"-I{well_known}", f"--python_out={out}",
                          f"--grpc_python_out={out}", *files])
        if rc != 0:
            raise RuntimeError(f"grpc_tools.protoc failed with {rc}")
        sys.path.insert(0, str(out))
        importlib.invalidate_caches()
        _out_dir = out
        return out


def load(package: str) -> tuple[ModuleType, ModuleType]:
    """The messages module and the gRPC stub module of "qel.<name>"."""
    prefix, _, name = package.partition(".")
    if prefix != "qel" or name not in PACKAGES:
        raise ValueError(f"unknown schema package {package!r}")
    _compile()
    return (importlib.import_module(f"qel.{name}_pb2"), importlib.import_module(f"qel.{name}_pb2_grpc"))
