"""mqtt_ws_load against the engine's test broker over plain TCP and WebSocket.

MQTT_WS_LOAD names the built tool, TEST_BROKER the test broker; run.sh's ws
scenario also needs MQTT_LOAD and mosquitto, as every run.sh does.
"""

import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

MQTT_WS_LOAD = os.environ.get("MQTT_WS_LOAD", "")
TEST_BROKER = os.environ.get("TEST_BROKER", "")
RUN_SH = Path(__file__).resolve().parent.parent / "run.sh"
SHORT = ["--warmup", "0.2", "--duration", "0.6"]

pytestmark = [
    pytest.mark.skipif(not MQTT_WS_LOAD, reason="MQTT_WS_LOAD does not name the built mqtt_ws_load"),
    pytest.mark.skipif(not TEST_BROKER, reason="TEST_BROKER does not name the engine's test broker"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_broker(folder, *extra):
    """A test broker with a plain and a WebSocket listener; its ports in .ports."""
    ports = {"tcp": free_port(), "ws": free_port()}
    log = folder / "broker.log"
    with open(log, "w") as out:
        proc = subprocess.Popen([TEST_BROKER, "--bind", f"127.0.0.1:{ports['tcp']}", "--ws-bind",
                                 f"127.0.0.1:{ports['ws']}", "--max-connections-per-address", "0",
                                 "--max-handshaking-per-address", "0", *extra], stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while "(ws)" not in log.read_text():
        assert proc.poll() is None and time.monotonic() < deadline, log.read_text()
        time.sleep(0.05)
    proc.ports = ports
    return proc


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    proc = start_broker(tmp_path_factory.mktemp("broker"))
    yield proc
    proc.terminate()
    proc.wait(10)


def load(port, *args, broker_pid=None):
    """Runs mqtt_ws_load; returns (status, result fields, stderr)."""
    pid = ["--broker-pid", str(broker_pid)] if broker_pid else []
    done = subprocess.run([MQTT_WS_LOAD, *args, "--port", str(port), *pid], capture_output=True, text=True,
                          timeout=60)
    fields = {}
    for line in done.stdout.splitlines():
        if line.startswith("result "):
            fields = dict(pair.split("=", 1) for pair in line.split()[1:])
    return done.returncode, fields, done.stderr


@pytest.mark.parametrize("transport", ["tcp", "ws"])
@pytest.mark.parametrize("scenario,qos,payload", [("pairs", "1", "64"), ("fan-out", "1", "1024"),
                                                  ("pairs", "0", "1024")])
def test_every_message_arrives_over_either_transport(broker, transport, scenario, qos, payload):
    status, r, err = load(broker.ports[transport], scenario, "--transport", transport, "--qos", qos, "--payload",
                          payload, "--clients", "6", "--threads", "2", *SHORT, broker_pid=broker.pid)
    assert status == 0, err
    assert r["transport"] == transport
    assert float(r["msgs_per_s"]) > 0
    fan = 6 if scenario == "fan-out" else 1
    assert int(r["published"]) > 0
    assert int(r["expected"]) == int(r["published"]) * fan
    assert int(r["received"]) == int(r["expected"])
    if qos == "1":
        assert int(r["acknowledged"]) == int(r["published"])
    assert r["lost"] == r["out_of_order"] == r["misrouted"] == r["malformed"] == r["unexpected"] == "0"
    assert "broker_cpu" in r


def test_qos1_loss_over_websocket_is_reported_loudly(tmp_path):
    # Two queued messages per subscriber, and a window of 64: the broker
    # drops most of them, acknowledged.
    dropping = start_broker(tmp_path, "--max-queue", "2")
    try:
        status, r, err = load(dropping.ports["ws"], "pairs", "--transport", "ws", "--qos", "1", "--clients", "2",
                              "--window", "64", *SHORT)
    finally:
        dropping.terminate()
        dropping.wait(10)
    assert status == 3, err
    assert int(r["lost"]) > 0
    assert int(r["acknowledged"]) == int(r["published"])
    assert "DELIVERY FAULT" in err


def test_a_listener_that_does_not_upgrade_is_a_failure(broker):
    # The plain listener takes the upgrade request for MQTT bytes.
    status, r, err = load(broker.ports["tcp"], "pairs", "--transport", "ws", "--clients", "1", *SHORT)
    assert status == 1
    assert r == {}
    assert "WebSocket upgrade" in err, err


@pytest.mark.skipif(not os.environ.get("MQTT_LOAD") or shutil.which("mosquitto", path=os.environ.get("PATH", "") +
                                                                      ":/usr/sbin") is None,
                    reason="run.sh needs MQTT_LOAD and mosquitto")
def test_run_script_prints_the_plain_and_websocket_table(tmp_path):
    env = {**os.environ, "SCENARIOS": "ws", "WARMUP": "0.2", "DURATION": "0.5", "TMPDIR": str(tmp_path),
           "MQTT_WS_LOAD": MQTT_WS_LOAD, "TEST_BROKER": TEST_BROKER}
    done = subprocess.run(["bash", str(RUN_SH)], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    table = done.stdout[done.stdout.index("\nscenario"):].strip().splitlines()
    assert table[0].split() == ["scenario", "qos", "payload", "plain", "ws", "ratio"]
    rows = [re.split(r"\s{2,}", line.strip()) for line in table[1:] if not line.startswith("ratio = ")]
    assert [row[:3] for row in rows] == [["pairs msg/s", "0", "64"], ["pairs msg/s", "1", "64"],
                                         ["fan-out msg/s", "0", "64"]]
    for row in rows:
        assert re.fullmatch(r"\d+", row[3]) and re.fullmatch(r"\d+", row[4]), row
        assert re.fullmatch(r"\d+\.\d\d", row[5]), row
    assert list(tmp_path.iterdir()) == []  # its temporary files are gone
