"""zarnic on TLS and WebSocket: HTTPS for the API, MQTT over TLS, WebSocket
and secure WebSocket beside the plain listener, one token for all of them,
and the start-up errors of a missing or bad certificate pair. Certificates
come from scripts/make-test-certs.sh (openssl)."""

import shutil
import socket
import ssl
import subprocess
from pathlib import Path

import paho.mqtt.client as paho
import pytest
import requests

from conftest import free_port, full_config_env, wait_for_port
from identity import bearer, logged_in_device
from mqtt_device import MqttDevice

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("certs")
    subprocess.run(["bash", str(ROOT / "scripts" / "make-test-certs.sh"), str(directory)], check=True)
    return directory


def tls_env(certs, **overrides):
    """Every listener on, on free ports; an override of None leaves a key out."""
    ports = {name: free_port() for name in ("tcp", "tls", "ws", "wss")}
    env = full_config_env(
        ZARNIC__MQTT__BIND=f"127.0.0.1:{ports['tcp']}",
        ZARNIC__MQTT__TLS_BIND=f"127.0.0.1:{ports['tls']}",
        ZARNIC__MQTT__WS_BIND=f"127.0.0.1:{ports['ws']}",
        ZARNIC__MQTT__WSS_BIND=f"127.0.0.1:{ports['wss']}",
        ZARNIC__HTTP__TLS="true",
        ZARNIC__TLS__CERT_FILE=str(certs / "server.crt"),
        ZARNIC__TLS__KEY_FILE=str(certs / "server.key"),
    )
    env.update(overrides)
    return {k: v for k, v in env.items() if v is not None}, ports


@pytest.fixture
def secure(launch, certs, monkeypatch):
    """zarnic with every transport on; requests trusts the test CA."""
    env, ports = tls_env(certs)
    server = launch(env=env)
    line = server.wait_for_line("HTTP API listening on")
    assert line.endswith("(HTTPS)")
    for what in ("MQTT over TLS", "MQTT over WebSocket", "MQTT over secure WebSocket"):
        server.wait_for_line(f"{what} listening on")
    for port in ports.values():
        wait_for_port("127.0.0.1", port)
    server.ports = ports
    server.base_url = "https://" + env["ZARNIC__HTTP__BIND"]
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(certs / "ca.crt"))
    return server


class SecureDevice(MqttDevice):
    def __init__(self, port, client_id, password, transport, certs):
        super().__init__(port, client_id, password)
        websockets = transport in ("ws", "wss")
        if websockets:
            # paho fixes its transport when made: made again for WebSocket.
            self.client = paho.Client(client_id=client_id, protocol=paho.MQTTv5, transport="websockets")
            self.client.username_pw_set("any", password)
            self.client.on_connect = self._on_connect
            self.client.on_message = lambda _c, _u, m: self.messages.put(m)
            self.client.on_subscribe = self._on_ack
            self.client.on_disconnect = lambda *_: self.disconnected.set()
            self.client.ws_set_options(path="/mqtt")
        if transport in ("tls", "wss"):
            self.client.tls_set(ca_certs=str(certs / "ca.crt"))


def grant(base, token, publish, subscribe):
    answer = requests.post(f"{base}/relationships", headers=bearer(token), timeout=5,
                           json={"peer_id": "peer", "publish_topics": publish, "subscribe_topics": subscribe})
    assert answer.status_code == 200, answer.text


def device_on(base, topics):
    """A registered device allowed `topics` both ways, and its fresh token."""
    device, token = logged_in_device(base)  # over HTTPS, verified against the test CA
    grant(base, token, topics, topics)
    return device, device.login()


def test_one_token_works_on_every_transport(secure, certs):
    device, token = device_on(secure.base_url, ["room/1"])
    for transport in ("tcp", "tls", "ws", "wss"):
        client = SecureDevice(secure.ports[transport], device.device_id, token, transport, certs)
        try:
            assert client.connect() == 0, f"{transport} refused the token"
            # Topic checks are the same everywhere: a filter the token lacks is refused.
            assert client.subscribe("room/1", "room/2") == [1, 135], transport
        finally:
            client.stop()


def test_a_message_crosses_from_tls_to_websocket_to_plain(secure, certs):
    made = {}
    try:
        for transport in ("tls", "ws", "tcp"):
            device, token = device_on(secure.base_url, ["hop/1", "hop/2"])
            made[transport] = SecureDevice(secure.ports[transport], device.device_id, token, transport, certs)
            assert made[transport].connect() == 0
        made["ws"].subscribe("hop/1")
        made["tcp"].subscribe("hop/2")
        made["tls"].publish("hop/1", b"first leg")
        message = made["ws"].get()
        assert message is not None and message.payload == b"first leg"
        made["ws"].publish("hop/2", b"second leg")
        message = made["tcp"].get()
        assert message is not None and message.payload == b"second leg"
    finally:
        for client in made.values():
            client.stop()


def test_plain_http_is_not_served_when_https_is_on(secure):
    with pytest.raises(requests.exceptions.ConnectionError):
        requests.get(secure.base_url.replace("https://", "http://") + "/auth/challenge", timeout=5)


def test_curl_verifies_the_https_api(secure, certs):
    if shutil.which("curl") is None:
        pytest.skip("curl is not installed")
    answer = subprocess.run(["curl", "-sS", "--cacert", str(certs / "ca.crt"), "-o", "/dev/null", "-w", "%{http_code}",
                             "-X", "POST", "-H", "content-type: application/json", "-d", "{}",
                             secure.base_url + "/register"],
                            capture_output=True, text=True, timeout=10)
    assert answer.returncode == 0, answer.stderr
    assert answer.stdout == "422"  # reached the handler: a register without a key


def https_verifies(port, ca):
    """Whether the HTTPS server's certificate verifies against `ca`."""
    context = ssl.create_default_context(cafile=str(ca))
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                return True
    except ssl.SSLCertVerificationError:
        return False


def test_a_renewed_https_certificate_is_used_without_a_restart(launch, certs, tmp_path):
    live = tmp_path / "live"
    live.mkdir()
    for name in ("server.crt", "server.key"):
        shutil.copy(certs / name, live / name)
    env, _ = tls_env(live, ZARNIC__TLS__CHECK_INTERVAL_SECONDS="1")
    server = launch(env=env)
    server.wait_for_line("HTTP API listening on")
    port = int(env["ZARNIC__HTTP__BIND"].rsplit(":", 1)[1])
    wait_for_port("127.0.0.1", port)
    assert https_verifies(port, certs / "ca.crt")
    renewed = tmp_path / "renewed"
    subprocess.run(["bash", str(ROOT / "scripts" / "make-test-certs.sh"), str(renewed)], check=True)
    # Key first: for a moment the pair does not match, which is logged and
    # leaves the old pair in use.
    shutil.copy(renewed / "server.key", live / "server.key")
    line = server.wait_for_line("HTTPS certificate files changed but cannot be loaded", timeout=10)
    assert "ERROR" in line
    assert https_verifies(port, certs / "ca.crt")
    shutil.copy(renewed / "server.crt", live / "server.crt")
    server.wait_for_line("HTTPS certificate reloaded", timeout=10)
    assert https_verifies(port, renewed / "ca.crt")
    assert not https_verifies(port, certs / "ca.crt")


@pytest.mark.parametrize("overrides, message", [
    ({"ZARNIC__TLS__CERT_FILE": None}, "tls.cert_file is not set; mqtt.tls_bind needs it"),
    ({"ZARNIC__TLS__KEY_FILE": None}, "tls.key_file is not set; mqtt.tls_bind needs it"),
    ({"ZARNIC__MQTT__TLS_BIND": None, "ZARNIC__MQTT__WSS_BIND": None, "ZARNIC__TLS__CERT_FILE": None},
     "tls.cert_file is not set; http.tls = true needs it"),
    ({"ZARNIC__TLS__CERT_FILE": "missing.crt"}, "certificate file missing.crt: cannot be read"),
    ({"ZARNIC__TLS__KEY_FILE": "{certs}/client.key"}, "does not match the certificate"),
    ({"ZARNIC__TLS__CERT_FILE": "{certs}/ca.key"}, "certificate file {certs}/ca.key"),
])
def test_start_up_stops_on_a_missing_or_bad_certificate_pair(run, certs, overrides, message):
    env, _ = tls_env(certs, **{key: value if value is None else value.format(certs=certs)
                                for key, value in overrides.items()})
    finished = run(env=env)
    assert finished.returncode == 1
    stderr = finished.stderr.decode()
    assert "Error: " in stderr
    assert message.format(certs=certs) in stderr
    assert "PRIVATE KEY" not in stderr + finished.stdout.decode()
