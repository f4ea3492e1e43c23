"""The operations listener: /metrics in the Prometheus text format, /healthz, /readyz."""

import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
import requests

from conftest import free_port, full_config_env, wait_for_port

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import typical_path  # noqa: E402

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
SAMPLE = re.compile(rf"^({NAME})(?:\{{(.*)\}})? (\S+)$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)')

REQUIRED = {
    "zarnic_build_info": "gauge",
    "zarnic_mqtt_connections": "gauge",
    "zarnic_mqtt_connects_total": "counter",
    "zarnic_mqtt_messages_received_total": "counter",
    "zarnic_mqtt_messages_sent_total": "counter",
    "zarnic_mqtt_messages_dropped_total": "counter",
    "zarnic_mqtt_bytes_received_total": "counter",
    "zarnic_mqtt_bytes_sent_total": "counter",
    "zarnic_mqtt_sessions": "gauge",
    "zarnic_mqtt_subscriptions": "gauge",
    "zarnic_mqtt_retained_messages": "gauge",
    "zarnic_kicks_total": "counter",
    "zarnic_system_notices_total": "counter",
    "zarnic_http_requests_total": "counter",
    "zarnic_http_request_duration_seconds": "histogram",
    "zarnic_logins_total": "counter",
    "zarnic_registrations_total": "counter",
    "zarnic_db_pool_wait_seconds": "histogram",
    "zarnic_db_errors_total": "counter",
    "process_resident_memory_bytes": "gauge",
    "process_cpu_seconds_total": "counter",
    "process_open_fds": "gauge",
    "process_max_fds": "gauge",
    "process_start_time_seconds": "gauge",
}


def parse_labels(text):
    labels, at = {}, 0
    while at < len(text):
        match = LABEL.match(text, at)
        assert match, f"bad label set {text!r} at {at}"
        name, value = match.group(1), match.group(2)
        assert name not in labels, f"label {name} twice in {text!r}"
        labels[name] = re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), value)
        at = match.end()
        assert match.group(3) == "," or at == len(text)
    return labels


def parse_exposition(text):
    """Parses version 0.0.4 strictly: every sample belongs to the family
    declared just before it with # HELP and # TYPE, no series twice.
    Returns {family: {"type", "help", "samples": {(name, labels): value}}}."""
    assert text.endswith("\n")
    families, current = {}, None
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP "):
            name, _, help_text = line[7:].partition(" ")
            assert re.fullmatch(NAME, name) and name not in families, line
            assert help_text, f"empty help: {line}"
            current = families[name] = {"help": help_text, "type": None, "samples": {}}
        elif line.startswith("# TYPE "):
            name, _, kind = line[7:].partition(" ")
            assert current is families.get(name) and current["type"] is None and not current["samples"], line
            assert kind in ("counter", "gauge", "histogram"), line
            current["type"] = kind
        else:
            match = SAMPLE.match(line)
            assert match, f"not a sample line: {line!r}"
            assert current is not None and current["type"] is not None, f"sample before HELP and TYPE: {line}"
            family = next(name for name, f in families.items() if f is current)
            name, labels, value = match.group(1), parse_labels(match.group(2) or ""), match.group(3)
            allowed = {family} if current["type"] != "histogram" else {
                family + "_bucket", family + "_sum", family + "_count"}
            assert name in allowed, f"{name} in family {family}"
            if current["type"] == "counter":
                assert family.endswith("_total"), family
            number = float(value)  # takes +Inf, -Inf, NaN
            key = (name, tuple(sorted(labels.items())))
            assert key not in current["samples"], f"series twice: {line}"
            current["samples"][key] = number
    for name, family in families.items():
        if family["type"] == "histogram":
            check_histogram(name, family["samples"])
    return families


def check_histogram(name, samples):
    series = {}
    for (sample, labels), value in samples.items():
        rest = tuple(item for item in labels if item[0] != "le")
        le = dict(labels).get("le")
        series.setdefault(rest, {"buckets": [], "sum": None, "count": None})
        if sample.endswith("_bucket"):
            series[rest]["buckets"].append((float(le), value))
        else:
            series[rest][sample.rsplit("_", 1)[1]] = value
    for rest, parts in series.items():
        buckets = sorted(parts["buckets"])
        assert buckets and buckets[-1][0] == math.inf, f"{name}{rest}: no +Inf bucket"
        counts = [count for _, count in buckets]
        assert counts == sorted(counts), f"{name}{rest}: buckets not cumulative"
        assert parts["count"] == counts[-1] and parts["sum"] is not None, f"{name}{rest}"


def value(families, family, suffix="", **labels):
    """A sample's value (`suffix` picks a histogram's _sum, _count or
    _bucket); 0 when the series has not appeared yet."""
    samples = families[family]["samples"]
    return samples.get((family + suffix, tuple(sorted(labels.items()))), 0.0)


def scrape(base):
    answer = requests.get(f"{base}/metrics", timeout=5)
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    return parse_exposition(answer.text)


def start(serving, database, wrapper=()):
    metrics_port, mqtt_port = free_port(), free_port()
    server = serving(env=full_config_env(ZARNIC__DATABASE__PATH=str(database),
                                         ZARNIC__MQTT__BIND=f"127.0.0.1:{mqtt_port}",
                                         ZARNIC__METRICS__BIND=f"127.0.0.1:{metrics_port}"), wrapper=wrapper)
    wait_for_port("127.0.0.1", mqtt_port)
    wait_for_port("127.0.0.1", metrics_port)
    server.metrics_url = f"http://127.0.0.1:{metrics_port}"
    server.mqtt_port = mqtt_port
    return server


def test_counters_move_as_the_typical_path_runs(serving, tmp_path):
    server = start(serving, tmp_path / "app.db")
    before = scrape(server.metrics_url)
    assert set(REQUIRED) <= set(before), set(REQUIRED) - set(before)
    for family, kind in REQUIRED.items():
        assert before[family]["type"] == kind, family

    alice_and_bob = []
    real_device = typical_path.Device

    class Recorded(real_device):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            alice_and_bob.append(self)

    typical_path.Device = Recorded
    try:
        typical_path.run(server.base_url, server.mqtt_port, "test-admin-key", say=lambda _: None)
    finally:
        typical_path.Device = real_device
    # A verification without a challenge, and a path no route has.
    assert requests.post(f"{server.base_url}/auth/verify", timeout=5, json={
        "user_id": alice_and_bob[0].user_id, "device_id": alice_and_bob[0].device_id, "signature": "AA"}
    ).status_code == 401
    assert requests.get(f"{server.base_url}/no/such/{alice_and_bob[0].user_id}", timeout=5).status_code == 404

    after = scrape(server.metrics_url)

    def moved(family, suffix="", **labels):
        return value(after, family, suffix, **labels) - value(before, family, suffix, **labels)

    [(build, build_value)] = after["zarnic_build_info"]["samples"].items()
    assert [name for name, _ in build[1]] == ["version"] and build_value == 1
    assert moved("zarnic_registrations_total", result="ok") == 2
    assert moved("zarnic_logins_total", result="ok") >= 4
    assert moved("zarnic_logins_total", result="no_challenge") == 1
    assert moved("zarnic_mqtt_connects_total", result="accepted") >= 2
    assert moved("zarnic_mqtt_connects_total", result="not_authorized") >= 1  # the suspended user's
    assert moved("zarnic_logins_total", result="suspended") == 1
    assert moved("zarnic_mqtt_messages_received_total", qos="1") >= 2
    assert moved("zarnic_mqtt_messages_sent_total", qos="1") >= 4  # two chats, two notices
    assert moved("zarnic_mqtt_bytes_received_total") > 0
    assert moved("zarnic_mqtt_bytes_sent_total") > 0
    assert moved("zarnic_system_notices_total", result="delivered") >= 2
    assert moved("zarnic_kicks_total") >= 1
    assert moved("zarnic_http_requests_total", route="/register", status="200") == 2
    assert moved("zarnic_http_requests_total", route="/exchange/:exchange_id", status="200") >= 1
    assert moved("zarnic_http_requests_total", route="unmatched", status="404") == 1
    assert moved("zarnic_http_request_duration_seconds", "_count", route="/register") == 2
    assert moved("zarnic_db_pool_wait_seconds", "_count") > 0
    assert "external/tcp" in {dict(labels)["listener"] for (_, labels) in after["zarnic_mqtt_connections"]["samples"]}
    # The path's 5.0 clients ask for no session expiry: their sessions end with them.
    assert value(after, "zarnic_mqtt_sessions", state="online") == 0
    assert value(after, "zarnic_mqtt_sessions", state="offline") == 0
    assert value(after, "process_resident_memory_bytes") > 1e6
    assert 0 < value(after, "process_open_fds") <= value(after, "process_max_fds")
    assert value(after, "process_start_time_seconds") > 1.6e9

    # No user, device, token or topic in any label: routes are patterns.
    secrets = [d.user_id for d in alice_and_bob] + [d.device_id for d in alice_and_bob]
    secrets += [d.token for d in alice_and_bob if d.token] + ["chat/alice", "chat/bob"]
    for family in after.values():
        for _, labels in family["samples"]:
            for _, text in labels:
                assert not any(secret in text for secret in secrets), text


def test_health_answers_ok(serving, tmp_path):
    server = start(serving, tmp_path / "app.db")
    answer = requests.get(f"{server.metrics_url}/healthz", timeout=5)
    assert (answer.status_code, answer.text) == (200, "ok")
    assert requests.get(f"{server.metrics_url}/register", timeout=5).status_code == 404
    # The API keeps its own routes only.
    assert requests.get(f"{server.base_url}/metrics", timeout=5).status_code == 404


def chattr_works(folder):
    """Whether this file system takes the immutable attribute (root only)."""
    probe = folder / "chattr-probe"
    probe.write_text("x")
    if subprocess.run(["chattr", "+i", str(probe)], capture_output=True).returncode != 0:
        return False
    subprocess.run(["chattr", "-i", str(probe)], check=True)
    return True


@pytest.fixture
def unwritable_database():
    """How to make the database unwritable here, as (folder, wrapper, make, restore).

    Root ignores file modes, so as root the file is made immutable where the
    file system supports it, or else the server runs as an unprivileged user
    (setpriv) in a folder of its own; others lose write permission on the
    file and its folder (SQLite writes its journal beside the file)."""
    folder = Path(tempfile.mkdtemp(prefix="zarnic-readyz-"))
    os.chmod(folder, 0o755)
    database = folder / "app.db"
    wrapper = ()

    def make():
        os.chmod(database, 0o444)
        os.chmod(folder, 0o555)

    def restore():
        os.chmod(folder, 0o755)
        os.chmod(database, 0o644)

    if os.geteuid() == 0:
        if shutil.which("chattr") and chattr_works(folder):
            def make():  # noqa: F811
                subprocess.run(["chattr", "+i", str(database)], check=True)

            def restore():  # noqa: F811
                subprocess.run(["chattr", "-i", str(database)], check=True)
        elif shutil.which("setpriv"):
            os.chown(folder, 65534, 65534)
            wrapper = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--")
        else:
            shutil.rmtree(folder)
            pytest.skip("running as root without chattr support here nor setpriv: cannot make a file unwritable")
    yield database, wrapper, make, restore
    restore()
    shutil.rmtree(folder, ignore_errors=True)


def test_readiness_follows_the_database(serving, unwritable_database):
    database, wrapper, make_unwritable, restore = unwritable_database
    server = start(serving, database, wrapper=wrapper)
    # The MQTT listener may start a moment after the metrics listener; until
    # then the server is rightly not ready.
    deadline = time.monotonic() + 10
    ready = requests.get(f"{server.metrics_url}/readyz", timeout=10)
    while ready.status_code == 503 and ready.text.startswith("MQTT listeners") and time.monotonic() < deadline:
        time.sleep(0.05)
        ready = requests.get(f"{server.metrics_url}/readyz", timeout=10)
    assert (ready.status_code, ready.text) == (200, "ready")
    errors_before = value(scrape(server.metrics_url), "zarnic_db_errors_total")

    make_unwritable()
    not_ready = requests.get(f"{server.metrics_url}/readyz", timeout=10)
    assert not_ready.status_code == 503
    assert not_ready.text.startswith("database error: ") and "\n" not in not_ready.text, not_ready.text
    assert value(scrape(server.metrics_url), "zarnic_db_errors_total") > errors_before
    assert requests.get(f"{server.metrics_url}/healthz", timeout=5).status_code == 200

    restore()
    again = requests.get(f"{server.metrics_url}/readyz", timeout=10)
    assert (again.status_code, again.text) == (200, "ready")


def test_bad_metrics_bind_stops_start_up(run):
    result = run(env=full_config_env(ZARNIC__METRICS__BIND="localhost:9464"))
    assert (result.returncode, result.stderr) == (1, b"Error: metrics.bind: invalid socket address syntax\n")
