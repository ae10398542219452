"""config_runtime end to end: started after observer_runtime, each in its own
interpreter, on the fixed ports of the address table, in a working directory
with its own config.toml; driven with grpcio clients."""

from __future__ import annotations

import importlib
import sys
import tempfile
from pathlib import Path

import grpc
import pytest

from conftest import REPO_DIR

OBSERVER_PORT = 50060
CONFIG_PORT = 50059
CONFIG_SERVICE = "/qel.config.ConfigService/"


@pytest.fixture(scope="module")
def pb():
    """The qel.config and qel.observer messages, generated from the schema."""
    from grpc_tools import protoc
    import grpc_tools

    out = Path(tempfile.mkdtemp(prefix="qel_config_pb_"))
    proto_dir = REPO_DIR / "src" / "proto" / "proto"
    well_known = Path(grpc_tools.__file__).parent / "_proto"
    rc = protoc.main(["protoc", f"-I{proto_dir}", f"-I{well_known}", f"--python_out={out}",
                      "qel/config.proto", "qel/observer.proto"])
    assert rc == 0
    sys.path.insert(0, str(out))
    try:
        config_pb2 = importlib.import_module("qel.config_pb2")
        observer_pb2 = importlib.import_module("qel.observer_pb2")
    finally:
        sys.path.remove(str(out))
    return config_pb2, observer_pb2


def call(port: int, path: str, request, reply_type, timeout: float = 10.0):
    with grpc.insecure_channel(f"[::1]:{port}") as channel:
        method = channel.unary_unary(path, request_serializer=lambda m: m.SerializeToString(),
                                     response_deserializer=reply_type.FromString)
        return method(request, timeout=timeout)


def get_msp_config(pb):
    config_pb2, _ = pb
    return call(CONFIG_PORT, CONFIG_SERVICE + "GetMSPConfig", config_pb2.GetConfigRequest(), config_pb2.MspConfig)


def start_services(module_process, cwd: Path):
    observer = module_process("observer_runtime", cwd=cwd)
    observer.wait_for_port(OBSERVER_PORT)
    config = module_process("config_runtime", cwd=cwd)
    config.wait_for_port(CONFIG_PORT)
    return observer, config


def test_config_toml_in_a_parent_directory_is_served(module_process, pb, tmp_path):
    (tmp_path / "config.toml").write_text(
        '[logger]\nlog_level = "debug"\n[msp]\nip = "127.0.0.1"\nport = 5761\n', encoding="utf-8")
    cwd = tmp_path / "work" / "dir"
    cwd.mkdir(parents=True)
    _, config = start_services(module_process, cwd)

    msp = get_msp_config(pb)
    assert (msp.ip, msp.port, msp.transport, msp.baudrate) == ("127.0.0.1", 5761, "tcp", 115200)
    assert msp.HasField("grpc") and msp.grpc.port == 50051

    # The log output is set up from the file in mid start-up: the lines after
    # it are written, the one before it is not.
    config.wait_for_line(r"DEBUG\s+Config service ready, notified Observer")
    assert "Config gRPC server listening on [::1]:50059" in config.stderr
    assert "Config service starting" not in config.stderr

    # Each operation's debug line: the wire name, and the board exactly as sent.
    config.wait_for_line(r"DEBUG\s+gRPC: GetMSPConfig$")
    config_pb2, _ = pb
    call(CONFIG_PORT, CONFIG_SERVICE + "SelectConfigByDrone", config_pb2.SelectedDroneRequest(name=" kz90"),
         config_pb2.GetConfigRequest)
    config.wait_for_line(r"DEBUG\s+Выбрана конфигурация для квадрокоптера:  kz90$")


def test_selection_switches_the_configuration_and_tells_the_observer(module_process, pb, loopback_config):
    config_pb2, observer_pb2 = pb
    cwd = loopback_config('[msp]\nip = "127.0.0.1"\nport = 5761\n')
    _, config = start_services(module_process, cwd)
    assert get_msp_config(pb).port == 5761

    # Edited after start-up: the next selection reads the file anew.
    loopback_config('[msp]\nip = "127.0.0.1"\nport = 5762\n[logger]\nlog_level = "debug"\n')
    call(CONFIG_PORT, CONFIG_SERVICE + "SelectConfigByDrone", config_pb2.SelectedDroneRequest(name="KZ90W"),
         config_pb2.GetConfigRequest)  # the empty reply decodes as any field-less message
    assert get_msp_config(pb).port == 5762
    logger = call(CONFIG_PORT, CONFIG_SERVICE + "GetLoggerConfig", config_pb2.GetConfigRequest(),
                  config_pb2.LoggerConfig)
    assert logger.log_level == "debug"

    # Vision may start once config runs and a drone has been selected.
    ready = call(OBSERVER_PORT, "/qel.observer.ObserverService/WaitForService",
                 observer_pb2.ServiceRequest(service_name="vision"), observer_pb2.ReadyResponse)
    assert ready.ready

    # The log level stays the one of start-up: no debug line ever appears.
    config.interrupt()
    config.wait_for_line(r"Ctrl\+C, остановка процесса")
    assert "DEBUG" not in config.stderr


def test_unusable_config_toml_falls_back_with_a_warning(module_process, pb, loopback_config):
    cwd = loopback_config('[logger]\nlog_level = "debug"\n[msp]\nport = "5761"\n')
    observer, config = start_services(module_process, cwd)

    msp = get_msp_config(pb)
    assert msp.port == 5760
    path = cwd / "config.toml"
    expected = ('Ошибка загрузки конфигурации: invalid type: found string "5761", expected i32 '
                f'for key "default.msp.port" in {path} TOML file')
    for process in (config, observer):
        line = process.wait_for_line(r"WARN\s+Ошибка загрузки конфигурации")
        assert line.rstrip("\n").endswith(expected)
    # Once each, and the built-in level applies: no debug lines.
    for process in (config, observer):
        process.interrupt()
        process.wait_for_line(r"Ctrl\+C, остановка процесса")
        assert process.stderr.count("Ошибка загрузки конфигурации") == 1
        assert "DEBUG" not in process.stderr


def test_without_observer_config_runtime_raises(module_process, tmp_path):
    config = module_process(
        code="import qel_api_core\n"
             "try:\n"
             "    qel_api_core.config_runtime()\n"
             "except RuntimeError as e:\n"
             "    print('raised:', e)\n",
        cwd=tmp_path)
    assert config.wait() == 0
    assert config.stdout.strip() == "raised: CONFIG ошибка transport error"
