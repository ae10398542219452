"""config_runtime end to end: started after observer_runtime, each in its own
interpreter, on the fixed ports of the address table, in a working directory
with its own config.toml; driven with grpcio clients."""

from __future__ import annotations

import pytest

from conftest import CONFIG_PORT, MSP_PORT, OBSERVER_PORT, call, start_observer_and_config
from proto_stubs import load

CONFIG_SERVICE = "/qel.config.ConfigService/"


@pytest.fixture(scope="module")
def pb():
    """The qel.config and qel.observer messages."""
    config_pb2, _ = load("qel.config")
    observer_pb2, _ = load("qel.observer")
    return config_pb2, observer_pb2


def get_msp_config(pb):
    config_pb2, _ = pb
    return call(CONFIG_PORT, CONFIG_SERVICE + "GetMSPConfig", config_pb2.GetConfigRequest(), config_pb2.MspConfig)


def test_config_toml_in_a_parent_directory_is_served(module_process, pb, tmp_path):
    (tmp_path / "config.toml").write_text(
        '[logger]\nlog_level = "debug"\n[msp]\nip = "127.0.0.1"\nport = 5761\n', encoding="utf-8")
    cwd = tmp_path / "work" / "dir"
    cwd.mkdir(parents=True)
    _, config = start_observer_and_config(module_process, cwd)

    msp = get_msp_config(pb)
    assert (msp.ip, msp.port, msp.transport, msp.baudrate) == ("127.0.0.1", 5761, "tcp", 115200)
    assert msp.HasField("grpc") and msp.grpc.port == MSP_PORT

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
    _, config = start_observer_and_config(module_process, cwd)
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
    observer, config = start_observer_and_config(module_process, cwd)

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
