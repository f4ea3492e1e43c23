"""Threads sized to the CPUs the process may use: pinned to one CPU, zarnic
runs one MQTT event loop and one HTTP thread, unless mqtt.threads or
http.threads asks for more; the threads carry names that tell them apart."""

import shutil
from pathlib import Path

import pytest

from conftest import full_config_env, wait_for_port
from mqtt_device import MqttDevice

ON_ONE_CPU = ["taskset", "-c", "0"]
RANGE_ERROR = "must be between 0 and 1024 (0: one per CPU the process may use)"


def thread_names(pid):
    names = []
    for comm in Path(f"/proc/{pid}/task").glob("*/comm"):
        try:
            names.append(comm.read_text().rstrip("\n"))
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return names


def named(names, prefix):
    return sorted((n for n in names if n.startswith(prefix)), key=lambda n: int(n[len(prefix):]))


def wait_for_the_broker(env):
    """A CONNACK, even a refusal, is sent from a connection on an event loop:
    the loops are running once it comes."""
    port = int(env["ZARNIC__MQTT__BIND"].rsplit(":", 1)[1])
    wait_for_port("127.0.0.1", port)
    device = MqttDevice(port, "probe", None, username=None)
    try:
        assert device.connect() != 0, "a client without credentials is refused"
    finally:
        device.client.loop_stop()
        device.client.disconnect()


@pytest.mark.skipif(shutil.which("taskset") is None, reason="taskset is not installed")
@pytest.mark.parametrize("settings, loops, http, line", [
    ({}, 1, 1, "using 1 MQTT event loop and 1 HTTP thread (CPUs available: 1)"),
    ({"ZARNIC__MQTT__THREADS": "3"}, 3, 1,
     "using 3 MQTT event loops (mqtt.threads = 3) and 1 HTTP thread (CPUs available: 1)"),
    ({"ZARNIC__MQTT__THREADS": "0", "ZARNIC__HTTP__THREADS": "2"}, 1, 2,
     "using 1 MQTT event loop and 2 HTTP threads (http.threads = 2) (CPUs available: 1)"),
])
def test_thread_counts_on_one_cpu(serving, settings, loops, http, line):
    env = full_config_env(**settings)
    server = serving(env=env, wrapper=ON_ONE_CPU)
    wait_for_the_broker(env)
    assert server.wait_for_line(line).endswith("INFO zarnic: " + line)
    names = thread_names(server.proc.pid)
    assert named(names, "mqtt-loop-") == [f"mqtt-loop-{i}" for i in range(loops)], names
    assert named(names, "http-") == [f"http-{i}" for i in range(http)], names


def test_thread_count_in_a_file(serving, tmp_path):
    env = full_config_env()
    mqtt_bind = env.pop("ZARNIC__MQTT__BIND")
    (tmp_path / "zarnic.toml").write_text(f'[mqtt]\nbind = "{mqtt_bind}"\nthreads = 2\n')
    server = serving(env=env)
    server.wait_for_line("using 2 MQTT event loops (mqtt.threads = 2) and ")
    wait_for_the_broker({**env, "ZARNIC__MQTT__BIND": mqtt_bind})
    assert named(thread_names(server.proc.pid), "mqtt-loop-") == ["mqtt-loop-0", "mqtt-loop-1"]


@pytest.mark.parametrize("variable, value, message", [
    ("ZARNIC__MQTT__THREADS", "1025", "mqtt.threads " + RANGE_ERROR),
    ("ZARNIC__HTTP__THREADS", "4096", "http.threads " + RANGE_ERROR),
    ("ZARNIC__MQTT__THREADS", "many",
     'invalid type: string "many", expected a non-negative integer for key `mqtt.threads`'),
])
def test_bad_thread_counts_stop_start_up(run, variable, value, message):
    result = run(env=full_config_env(**{variable: value}))
    assert (result.returncode, result.stderr.decode()) == (1, f"Error: {message}\n")
