"""mqtt_load and run.sh against Debian's mosquitto over real loopback sockets.

MQTT_LOAD names the built tool. TEST_BROKER, when set, names the engine's
test broker for the two-column run of run.sh.
"""

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

MQTT_LOAD = os.environ.get("MQTT_LOAD", "")
RUN_SH = Path(__file__).resolve().parent.parent / "run.sh"
MOSQUITTO = shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin:/sbin")
MOSQUITTO_PASSWD = shutil.which("mosquitto_passwd")
SHORT = ["--warmup", "0.2", "--duration", "0.6"]

pytestmark = [
    pytest.mark.skipif(not MQTT_LOAD, reason="MQTT_LOAD does not name the built mqtt_load"),
    pytest.mark.skipif(MOSQUITTO is None, reason="Debian's mosquitto is not installed"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, proc, port):
        self.proc = proc
        self.port = port


@pytest.fixture
def mosquitto(tmp_path):
    """Starts mosquitto on a free loopback port with extra configuration lines."""
    started = []

    def start(*lines):
        port = free_port()
        conf = tmp_path / f"mosquitto-{port}.conf"
        conf.write_text("\n".join([f"listener {port} 127.0.0.1", "persistence false", *lines]) + "\n")
        log = open(tmp_path / f"mosquitto-{port}.log", "w")
        proc = subprocess.Popen([MOSQUITTO, "-c", str(conf)], stdout=log, stderr=subprocess.STDOUT)
        started.append(proc)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                return Broker(proc, port)
            except OSError:
                assert proc.poll() is None, (tmp_path / f"mosquitto-{port}.log").read_text()
                time.sleep(0.05)
        raise AssertionError("mosquitto did not start listening")

    yield start
    for proc in started:
        proc.terminate()
        proc.wait(10)


def load(broker, *args, limit_files=None, timeout=60):
    """Runs mqtt_load against the broker; returns (status, result fields, stderr)."""
    def limit():
        if limit_files:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))

    done = subprocess.run([MQTT_LOAD, *args, "--port", str(broker.port), "--broker-pid", str(broker.proc.pid)],
                          capture_output=True, text=True, timeout=timeout, preexec_fn=limit)
    fields = {}
    for line in done.stdout.splitlines():
        if line.startswith("result "):
            fields = dict(pair.split("=", 1) for pair in line.split()[1:])
    return done.returncode, fields, done.stderr


@pytest.mark.parametrize("scenario,protocol", [("pairs", "3.1.1"), ("fan-in", "5"), ("fan-out", "3.1.1")])
def test_qos1_flow_accounts_for_every_message(mosquitto, scenario, protocol):
    broker = mosquitto("allow_anonymous true", "max_queued_messages 0")
    status, r, err = load(broker, scenario, "--mqtt", protocol, "--qos", "1", "--clients", "6", "--payload", "1024",
                          *SHORT)
    assert status == 0, err
    fan = 6 if scenario == "fan-out" else 1
    assert int(r["published"]) > 0
    assert int(r["acknowledged"]) == int(r["published"])
    assert int(r["expected"]) == int(r["published"]) * fan
    assert int(r["received"]) == int(r["expected"])
    assert r["lost"] == r["out_of_order"] == r["misrouted"] == r["malformed"] == "0"
    assert float(r["msgs_per_s"]) > 0
    assert "broker_cpu" in r


def test_qos1_loss_is_reported_loudly(mosquitto):
    # One message in flight and one queued per subscriber: eight publishers
    # with eight messages each on the way overflow it at once.
    broker = mosquitto("allow_anonymous true", "max_inflight_messages 1", "max_queued_messages 1")
    status, r, err = load(broker, "fan-in", "--qos", "1", "--clients", "8", "--window", "8", *SHORT)
    assert status == 3, err
    assert int(r["lost"]) > 0
    assert int(r["acknowledged"]) == int(r["published"])
    assert "DELIVERY FAULT" in err


def test_latency_samples_the_window_at_the_fixed_rate(mosquitto, tmp_path):
    broker = mosquitto("allow_anonymous true")
    samples = tmp_path / "samples.txt"
    status, r, err = load(broker, "latency", "--rate", "400", "--warmup", "0.2", "--duration", "1",
                          "--samples", str(samples))
    assert status == 0, err
    assert 300 <= int(r["samples"]) <= 500
    assert 0 < int(r["p50_us"]) <= int(r["p99_us"]) <= int(r["max_us"])
    assert r["lost"] == "0"
    # The written samples are the ones the figures come from, sent inside the window.
    rows = [tuple(map(int, line.split())) for line in samples.read_text().splitlines()]
    assert len(rows) == int(r["samples"])
    assert all(0 <= sent < 1_000_000_000 for sent, _ in rows)
    assert max(latency for _, latency in rows) // 1000 == int(r["max_us"])


def test_idle_spreads_clients_past_the_descriptor_limit(mosquitto):
    # Three descriptors per client: 200 clients do not fit under 256, so the
    # tool must spread them over child processes.
    broker = mosquitto("allow_anonymous true")
    status, r, err = load(broker, "idle", "--connections", "200", "--hold", "0.5", limit_files=256)
    assert status == 0, err
    assert r["connections"] == "200"
    assert int(r["workers"]) >= 3
    assert int(r["rss_kib"]) >= int(r["rss_baseline_kib"]) > 0
    assert float(r["connects_per_s"]) > 0


def test_a_refusing_broker_is_a_failure_not_a_figure(mosquitto):
    broker = mosquitto("allow_anonymous false")
    status, r, err = load(broker, "pairs", "--clients", "2", *SHORT)
    assert status == 1
    assert r == {}
    assert "refused" in err


def test_a_broker_that_dies_mid_run_is_a_failure(mosquitto):
    broker = mosquitto("allow_anonymous true")
    proc = subprocess.Popen([MQTT_LOAD, "pairs", "--clients", "4", "--warmup", "0.2", "--duration", "5",
                             "--port", str(broker.port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1)
    broker.proc.send_signal(signal.SIGKILL)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert "result" not in out
    # Said by whichever call noticed first: the connection's callback, or a
    # publish that found it gone.
    assert "lost its connection" in err or "publish: The connection was lost" in err, err


@pytest.fixture
def with_passwords(tmp_path):
    """Writes a mosquitto password file and a credentials file for the same users.

    mosquitto started as root drops to its own user before it reads the
    password and ACL files, which it then cannot open in the test's private
    folder; AS_INVOKER keeps it as the invoking user (no effect otherwise).
    """

    def write(users, wrong=()):
        if MOSQUITTO_PASSWD is None:
            pytest.skip("mosquitto_passwd is not installed")
        passwords = tmp_path / "passwords"
        passwords.write_text("".join(f"{user}:{user}-secret\n" for user in users))
        subprocess.run([MOSQUITTO_PASSWD, "-U", str(passwords)], check=True)
        credentials = tmp_path / "credentials.txt"
        credentials.write_text("# client_id password\n" + "".join(
            f"{user} {'wrong' if user in wrong else user + '-secret'}\n" for user in users))
        return passwords, credentials

    return write


AS_INVOKER = "user root" if os.geteuid() == 0 else "# not root"


def test_connect_cycles_authenticated_clients(mosquitto, with_passwords):
    passwords, credentials = with_passwords(["dev-a", "dev-b", "dev-c"])
    broker = mosquitto(AS_INVOKER, "allow_anonymous false", f"password_file {passwords}")
    status, r, err = load(broker, "connect", "--clients", "3", "--credentials", str(credentials), *SHORT)
    assert status == 0, err
    assert int(r["connects"]) >= 3 and float(r["connects_per_s"]) > 0
    assert 0 < int(r["p50_us"]) <= int(r["p99_us"]) <= int(r["max_us"])
    assert "broker_cpu" in r


def test_connect_with_a_refused_credential_is_a_failure(mosquitto, with_passwords):
    passwords, credentials = with_passwords(["dev-a", "dev-b"], wrong=["dev-b"])
    broker = mosquitto(AS_INVOKER, "allow_anonymous false", f"password_file {passwords}")
    status, r, err = load(broker, "connect", "--clients", "2", "--credentials", str(credentials), *SHORT)
    assert status == 1
    assert r == {}
    assert "refused" in err


def test_credentials_go_to_publishers_then_subscribers_on_prefixed_topics(mosquitto, with_passwords, tmp_path):
    # Each identity may only do its own half on its own topic: a credential
    # given to the wrong client, or a topic without the prefix, loses the
    # QoS 1 messages.
    users = ["pub0", "pub1", "sub0", "sub1"]
    passwords, credentials = with_passwords(users)
    acl = tmp_path / "acl"
    acl.write_text("".join(f"user pub{i}\ntopic write bench/{i}\nuser sub{i}\ntopic read bench/{i}\n" for i in range(2)))
    broker = mosquitto(AS_INVOKER, "allow_anonymous false", f"password_file {passwords}", f"acl_file {acl}",
                       "max_queued_messages 0")
    status, r, err = load(broker, "pairs", "--clients", "2", "--qos", "1", "--credentials", str(credentials),
                          "--topic-prefix", "bench/", *SHORT)
    assert status == 0, err
    assert int(r["received"]) == int(r["expected"]) > 0

    three = tmp_path / "three.txt"
    three.write_text("pub0 x\npub1 x\nsub0 x\n")
    status, r, err = load(broker, "pairs", "--clients", "2", "--credentials", str(three), *SHORT)
    assert status == 1 and "4 clients need as many credentials, got 3" in err


def run_script(tmp_path, **env):
    full_env = {**os.environ, "MQTT_LOAD": MQTT_LOAD, "SCENARIOS": "latency idle", "WARMUP": "0.2",
                "DURATION": "0.5", "LATENCY_DURATION": "0.5", "IDLE_COUNTS": "100 300", "TMPDIR": str(tmp_path),
                **env}
    done = subprocess.run(["bash", str(RUN_SH)], capture_output=True, text=True, env=full_env, timeout=300)
    table = done.stdout[done.stdout.index("\nscenario"):].strip().splitlines()
    return done, [line for line in table if not line.startswith("ratio = ")]


def test_run_script_prints_one_mosquitto_column_without_test_broker(tmp_path):
    done, table = run_script(tmp_path, TEST_BROKER="")
    assert done.returncode == 0, done.stderr
    assert table[0].split() == ["scenario", "qos", "payload", "no-delay", "mosquitto"]
    names = [re.split(r"\s{2,}", row.strip())[0] for row in table[1:]]
    assert names == ["latency p50 us", "latency p99 us"] * 8 + ["idle 100 B/conn", "idle 300 B/conn"]
    # Latency with the brokers' TCP no-delay off, then on; idle with it off.
    assert [row.split()[-2] for row in table[1:]] == ["off"] * 8 + ["on"] * 8 + ["off"] * 2
    for row in table[1:]:
        assert re.fullmatch(r"-?\d+", row.split()[-1]), row
    assert list(tmp_path.iterdir()) == []  # its temporary files are gone


@pytest.mark.skipif(not os.environ.get("TEST_BROKER"), reason="TEST_BROKER does not name the engine's test broker")
def test_run_script_sets_the_test_broker_beside_mosquitto(tmp_path):
    done, table = run_script(tmp_path, TEST_BROKER=os.environ["TEST_BROKER"])
    assert done.returncode == 0, done.stderr
    assert table[0].split() == ["scenario", "qos", "payload", "no-delay", "mosquitto", "ours", "ratio"]
    for row in table[1:]:
        assert re.fullmatch(r"\d+\.\d\d", row.split()[-1]), row
