"""MQTT over TLS, WebSocket and WebSocket over TLS, beside plain TCP.

The broker listens on all four with certificates made by openssl for the
test (scripts/make-test-certs.sh); the clients are paho (TLS with CA
verification, its websockets transport), mosquitto_pub/_sub and a raw
WebSocket client for the framing rules.
"""

import base64
import os
import queue
import shutil
import socket
import ssl
import struct
import subprocess
import threading
import time
from pathlib import Path

import paho.mqtt.client as paho
import pytest

from conftest import TEST_BROKER, free_port, wait_for_port

ROOT = Path(__file__).resolve().parents[2]
TIMEOUT = 5.0

pytestmark = pytest.mark.skipif(not TEST_BROKER, reason="the transports are our test broker's")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("certs")
    subprocess.run(["bash", str(ROOT / "scripts" / "make-test-certs.sh"), str(directory)], check=True)
    return directory


class Listeners:
    def __init__(self, proc, ports, output):
        self.proc = proc
        self.tcp, self.tls, self.ws, self.wss = ports
        self.output = output


def start_broker(cert_dir, *extra):
    ports = [free_port() for _ in range(4)]
    args = [TEST_BROKER, "--bind", f"127.0.0.1:{ports[0]}", "--tls-bind", f"127.0.0.1:{ports[1]}",
            "--ws-bind", f"127.0.0.1:{ports[2]}", "--wss-bind", f"127.0.0.1:{ports[3]}",
            "--cert", str(cert_dir / "server.crt"), "--key", str(cert_dir / "server.key"), *extra]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = []
    threading.Thread(target=lambda: [output.append(line.decode(errors="replace").rstrip()) for line in proc.stdout],
                     daemon=True).start()
    for port in ports:
        wait_for_port(port, proc)
    return Listeners(proc, ports, output)


@pytest.fixture
def listeners(certs):
    started = start_broker(certs)
    yield started
    started.proc.terminate()
    started.proc.wait(5)


class PahoClient:
    def __init__(self, client_id, port, transport="tcp", ca=None, cert=None, key=None, version=paho.MQTTv311):
        self.messages = queue.Queue()
        self.connected = threading.Event()
        self.rc = None
        websockets = transport in ("ws", "wss")
        self.paho = paho.Client(client_id=client_id, protocol=version,
                                transport="websockets" if websockets else "tcp")
        if websockets:
            self.paho.ws_set_options(path="/mqtt")
        if transport in ("tls", "wss"):
            self.paho.tls_set(ca_certs=str(ca), certfile=str(cert) if cert else None,
                              keyfile=str(key) if key else None)
        self.paho.on_connect = self._on_connect
        self.paho.on_message = lambda _c, _u, m: self.messages.put((m.topic, m.payload))
        self.paho.connect("127.0.0.1", port, 30)
        self.paho.loop_start()
        assert self.connected.wait(TIMEOUT), f"no CONNACK over {transport}"
        assert self.rc == 0

    def _on_connect(self, _c, _u, _flags, rc, _props=None):
        self.rc = rc
        self.connected.set()

    def subscribe(self, topic, qos=1):
        done = threading.Event()
        self.paho.on_subscribe = lambda *_: done.set()
        self.paho.subscribe(topic, qos)
        assert done.wait(TIMEOUT), "no SUBACK"

    def publish(self, topic, payload, qos=1):
        info = self.paho.publish(topic, payload, qos)
        info.wait_for_publish(TIMEOUT)
        assert info.is_published()

    def get(self):
        try:
            return self.messages.get(timeout=TIMEOUT)
        except queue.Empty:
            pytest.fail("no message delivered in time")

    def stop(self):
        self.paho.disconnect()
        self.paho.loop_stop()


@pytest.mark.parametrize("transport", ["tcp", "tls", "ws", "wss"])
def test_each_transport_carries_a_round_trip(listeners, certs, transport):
    port = getattr(listeners, transport)
    client = PahoClient(f"round-{transport}", port, transport, ca=certs / "ca.crt", version=paho.MQTTv5)
    try:
        client.subscribe("echo/#")
        payload = os.urandom(100_000)  # spans many TLS records and WebSocket frames
        client.publish("echo/big", payload)
        assert client.get() == ("echo/big", payload)
    finally:
        client.stop()


def test_a_message_crosses_from_tls_to_websocket_to_plain(listeners, certs):
    tls = PahoClient("from-tls", listeners.tls, "tls", ca=certs / "ca.crt")
    ws = PahoClient("via-ws", listeners.ws, "ws")
    plain = PahoClient("to-plain", listeners.tcp)
    try:
        ws.subscribe("hop/1")
        plain.subscribe("hop/2")
        tls.publish("hop/1", b"first leg")
        assert ws.get() == ("hop/1", b"first leg")
        ws.publish("hop/2", b"second leg")
        assert plain.get() == ("hop/2", b"second leg")
    finally:
        for c in (tls, ws, plain):
            c.stop()


def mosquitto_tool(name):
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


def test_mosquitto_clients_verify_the_server_and_cross_to_websocket(listeners, certs):
    ws = PahoClient("ws-listener", listeners.ws, "ws")
    try:
        ws.subscribe("cli/topic")
        subprocess.run([mosquitto_tool("mosquitto_pub"), "-h", "127.0.0.1", "-p", str(listeners.tls),
                        "--cafile", str(certs / "ca.crt"), "-t", "cli/topic", "-m", "over tls", "-q", "1"],
                       check=True, timeout=TIMEOUT)
        assert ws.get() == ("cli/topic", b"over tls")
        # And back: a retained message from the WebSocket client reaches
        # mosquitto_sub over TLS.
        ws.paho.publish("cli/retained", b"kept", 1, retain=True).wait_for_publish(TIMEOUT)
        got = subprocess.run([mosquitto_tool("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(listeners.tls),
                              "--cafile", str(certs / "ca.crt"), "-t", "cli/retained", "-C", "1", "-W", "5"],
                             capture_output=True, timeout=10)
        assert got.stdout == b"kept\n"
        # A CA that did not sign the server's certificate is refused by the client.
        refused = subprocess.run([mosquitto_tool("mosquitto_pub"), "-h", "127.0.0.1", "-p", str(listeners.tls),
                                  "--cafile", str(certs / "other-ca.crt"), "-t", "cli/topic", "-m", "x"],
                                 capture_output=True, timeout=TIMEOUT)
        assert refused.returncode != 0
    finally:
        ws.stop()


def test_client_certificates_are_required_when_a_client_ca_is_given(certs):
    started = start_broker(certs, "--client-ca", str(certs / "ca.crt"))
    try:
        pub = mosquitto_tool("mosquitto_pub")
        base = [pub, "-h", "127.0.0.1", "-p", str(started.tls), "--cafile", str(certs / "ca.crt"),
                "-t", "t", "-m", "x", "-q", "1"]
        assert subprocess.run(base + ["--cert", str(certs / "client.crt"), "--key", str(certs / "client.key")],
                              capture_output=True, timeout=TIMEOUT).returncode == 0
        assert subprocess.run(base, capture_output=True, timeout=TIMEOUT).returncode != 0
        assert subprocess.run(base + ["--cert", str(certs / "other-client.crt"),
                                      "--key", str(certs / "other-client.key")],
                              capture_output=True, timeout=TIMEOUT).returncode != 0
        # The plain listener is unaffected.
        assert subprocess.run([pub, "-h", "127.0.0.1", "-p", str(started.tcp), "-t", "t", "-m", "x"],
                              capture_output=True, timeout=TIMEOUT).returncode == 0
    finally:
        started.proc.terminate()
        started.proc.wait(5)


def peer_certificate_serial(port, ca):
    context = ssl.create_default_context(cafile=str(ca))
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            return tls.getpeercert()["serialNumber"]


def test_a_renewed_certificate_is_used_by_new_connections_while_open_ones_stay(tmp_path, certs):
    live = tmp_path / "live"
    live.mkdir()
    for name in ("server.crt", "server.key"):
        shutil.copy(certs / name, live / name)
    started = start_broker(live, "--tls-check-interval", "1")
    try:
        before = peer_certificate_serial(started.tls, certs / "ca.crt")
        staying = PahoClient("staying", started.tls, "tls", ca=certs / "ca.crt")
        staying.subscribe("renewal")
        # A renewal that does not load (key and certificate of different
        # pairs) leaves the old pair in use and is logged.
        renewed = tmp_path / "renewed"
        subprocess.run(["bash", str(ROOT / "scripts" / "make-test-certs.sh"), str(renewed)], check=True)
        shutil.copy(renewed / "server.key", live / "server.key")
        deadline = time.monotonic() + 10
        while not any("cannot be loaded" in line for line in started.output):
            assert time.monotonic() < deadline, f"no error logged: {started.output}"
            time.sleep(0.2)
        assert any(line.startswith("ERROR") for line in started.output if "cannot be loaded" in line)
        assert peer_certificate_serial(started.tls, certs / "ca.crt") == before
        # The whole new pair: new connections get it; the open one goes on.
        shutil.copy(renewed / "server.crt", live / "server.crt")
        deadline = time.monotonic() + 10
        while True:
            try:
                peer_certificate_serial(started.tls, renewed / "ca.crt")
                break
            except ssl.SSLError:
                assert time.monotonic() < deadline, "the renewed certificate was never used"
                time.sleep(0.2)
        staying.publish("renewal", b"still here")
        assert staying.get() == ("renewal", b"still here")
        staying.stop()
    finally:
        started.proc.terminate()
        started.proc.wait(5)


class RawWebSocket:
    """A WebSocket client that frames by hand, to send what paho never does."""

    def __init__(self, port, path="/mqtt", protocol="mqtt"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
        if protocol:
            request += f"Sec-WebSocket-Protocol: {protocol}\r\n"
        self.sock.sendall((request + "\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1]) if head else 0
        self.headers = head.decode(errors="replace").lower()

    def send_frame(self, opcode, payload, fin=True):
        mask = os.urandom(4)
        header = bytes([(0x80 if fin else 0) | opcode])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        else:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def read_frame(self):
        def take(n):
            while len(self.buffer) < n:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise EOFError
                self.buffer += chunk
            out, self.buffer = self.buffer[:n], self.buffer[n:]
            return out

        first, second = take(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", take(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", take(8))[0]
        return first & 0x0F, take(length)


CONNECT_311 = bytes([0x10, 0x10, 0x00, 0x04]) + b"MQTT" + bytes([0x04, 0x02, 0x00, 0x3C, 0x00, 0x04]) + b"raw1"
PINGREQ = bytes([0xC0, 0x00])


def test_websocket_framing_packets_across_frames_and_control_frames(listeners):
    ws = RawWebSocket(listeners.ws)
    assert ws.status == 101
    assert "sec-websocket-protocol: mqtt" in ws.headers
    # CONNECT split over a binary frame and its continuation.
    ws.send_frame(0x2, CONNECT_311[:7], fin=False)
    ws.send_frame(0x0, CONNECT_311[7:])
    assert ws.read_frame() == (0x2, bytes([0x20, 0x02, 0x00, 0x00]))
    # A ping is answered with a pong of the same payload.
    ws.send_frame(0x9, b"are you there")
    assert ws.read_frame() == (0xA, b"are you there")
    # Two packets in one frame: both answered.
    ws.send_frame(0x2, PINGREQ + PINGREQ)
    answers = b""
    while len(answers) < 4:
        opcode, payload = ws.read_frame()
        assert opcode == 0x2
        answers += payload
    assert answers == bytes([0xD0, 0x00, 0xD0, 0x00])
    # A close frame is answered with one, and the connection ends.
    ws.send_frame(0x8, struct.pack("!H", 1000))
    assert ws.read_frame()[0] == 0x8


@pytest.mark.parametrize("path, protocol, status", [
    ("/other", "mqtt", 404),
    ("/mqtt", None, 400),
    ("/mqtt", "mqttv3.1", 400),
])
def test_websocket_upgrades_that_are_not_for_mqtt_are_refused(listeners, path, protocol, status):
    ws = RawWebSocket(listeners.ws, path=path, protocol=protocol)
    assert ws.status == status


def test_clients_that_leave_right_after_the_handshake_leave_the_broker_serving(listeners, certs):
    # The broker's first writes after the handshake then go to a closed
    # socket: they must fail as errors, not as a signal that ends the process.
    for _ in range(5):
        peer_certificate_serial(listeners.tls, certs / "ca.crt")
    client = PahoClient("after", listeners.tls, "tls", ca=certs / "ca.crt")
    client.stop()
    assert listeners.proc.poll() is None


def test_a_tls_handshake_that_never_comes_times_out(certs):
    started = start_broker(certs, "--handshake-timeout", "1")
    try:
        with socket.create_connection(("127.0.0.1", started.tls), timeout=TIMEOUT) as silent:
            silent.settimeout(4)
            assert silent.recv(1) == b""  # closed by the server, not by the timeout here
    finally:
        started.proc.terminate()
        started.proc.wait(5)
