"""Fixtures for the MQTT conformance suite: a fresh broker per test and clients.

The broker is the binary named by MQTT_TEST_BROKER (started with
`--bind 127.0.0.1:PORT`, ready once it prints "listening on"), or Debian's
mosquitto when that variable is unset, so every test can be checked against a
well-behaved reference broker.
"""

import os
import queue
import shutil
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field

import paho.mqtt.client as paho
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

from wire import RawConnection

TEST_BROKER = os.environ.get("MQTT_TEST_BROKER", "")
TIMEOUT = 5.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if proc.poll() is not None:
                pytest.fail(f"broker exited with {proc.returncode} before accepting connections")
            if time.monotonic() > deadline:
                pytest.fail(f"broker did not accept connections on port {port} within {timeout}s")
            time.sleep(0.01)


@dataclass
class Broker:
    kind: str  # "mosquitto" or "test-broker"
    port: int
    proc: subprocess.Popen
    output: list = field(default_factory=list)
    host: str = "127.0.0.1"

    @property
    def is_ours(self):
        return self.kind == "test-broker"


def _pump(stream, sink, ready, marker):
    for raw in stream:
        line = raw.decode(errors="replace").rstrip("\n")
        sink.append(line)
        if marker in line:
            ready.set()
    ready.set()


def _start_test_broker(port, options, wrapper=()):
    proc = subprocess.Popen([*wrapper, TEST_BROKER, "--bind", f"127.0.0.1:{port}", *options],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    broker = Broker("test-broker", port, proc)
    ready = threading.Event()
    threading.Thread(target=_pump, args=(proc.stdout, broker.output, ready, "listening on"),
                     daemon=True).start()
    if not ready.wait(10.0) or not any("listening on" in line for line in broker.output):
        proc.kill()
        pytest.fail(f"test broker never printed 'listening on': {broker.output}")
    return broker


def _start_mosquitto(port, directory):
    # Debian installs the broker in an sbin folder, often missing from a user's PATH.
    dirs = os.environ.get("PATH", "").split(os.pathsep)
    sbins = [d[:-3] + "sbin" for d in dirs if d.endswith("bin") and not d.endswith("sbin")]
    binary = shutil.which("mosquitto", path=os.pathsep.join(dirs + sbins))
    if binary is None:
        pytest.skip("neither MQTT_TEST_BROKER nor mosquitto is available")
    config = directory / "mosquitto.conf"
    config.write_text(f"listener {port} 127.0.0.1\n"
                      "allow_anonymous true\n"
                      "persistence false\n"
                      "log_dest stderr\n"
                      "log_type error\n"
                      "log_type warning\n")
    proc = subprocess.Popen([binary, "-c", str(config)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    broker = Broker("mosquitto", port, proc)
    threading.Thread(target=_pump, args=(proc.stdout, broker.output, threading.Event(), "\0"),
                     daemon=True).start()
    return broker


def pytest_configure(config):
    config.addinivalue_line("markers", "broker_options(*args): command-line options for our test broker "
                                       "(mosquitto ignores them)")
    config.addinivalue_line("markers", "broker_wrapper(*args): a command that execs our test broker, "
                                       "such as taskset (mosquitto ignores it)")


@pytest.fixture
def broker(tmp_path, request):
    """A fresh broker on a free loopback port, stopped after the test. A
    `broker_options` mark passes options to our test broker, a
    `broker_wrapper` mark the command it runs under."""
    port = free_port()
    mark = request.node.get_closest_marker("broker_options")
    options = [str(arg) for arg in mark.args] if mark else []
    mark = request.node.get_closest_marker("broker_wrapper")
    wrapper = [str(arg) for arg in mark.args] if mark else []
    started = _start_test_broker(port, options, wrapper) if TEST_BROKER else _start_mosquitto(port, tmp_path)
    wait_for_port(port, started.proc)
    yield started
    crashed = started.proc.poll()
    if crashed is None:
        started.proc.terminate()
        try:
            started.proc.wait(5)
        except subprocess.TimeoutExpired:
            started.proc.kill()
            started.proc.wait()
    else:
        pytest.fail(f"broker exited during the test with {crashed}; output: {started.output}")


@pytest.fixture
def ours_only(broker):
    """Skips a test of a behaviour that only our test broker provides."""
    if not broker.is_ours:
        pytest.skip("administrative behaviour of our test broker only")


@pytest.fixture
def mosquitto_deviates(request, broker):
    """Call with a reason where mosquitto is known to break the rule under test:
    the test is then an expected failure on mosquitto, and still a plain test
    for our broker."""

    def _mark(reason):
        if not broker.is_ours:
            request.applymarker(pytest.mark.xfail(reason=f"mosquitto: {reason}", strict=True))

    return _mark


@pytest.fixture(params=[4, 5], ids=["v311", "v5"])
def version(request):
    """The protocol level: 4 for MQTT 3.1.1, 5 for MQTT 5.0."""
    return request.param


@dataclass
class Message:
    topic: str
    payload: bytes
    qos: int
    retain: bool
    subscription_ids: list
    receiver: str
    properties: object = None  # paho's Properties of a 5.0 delivery


def properties(packet_type, **values):
    props = Properties(packet_type)
    for name, value in values.items():
        setattr(props, name, value)
    return props


def persistent(version, expiry=300):
    """Connect options of a persistent session: Clean Session 0 (3.1.1), or
    Clean Start 0 with a Session Expiry Interval of `expiry` seconds (5.0)."""
    if version == 5:
        return {"clean": False, "props": properties(PacketTypes.CONNECT, SessionExpiryInterval=expiry)}
    return {"clean": False}


class Client:
    """A paho client with blocking helpers: each call waits for its acknowledgement."""

    def __init__(self, broker, client_id, version, inbox=None):
        self.version = version
        self.client_id = client_id
        self._broker = broker
        self._paho = None
        self.messages = queue.Queue() if inbox is None else inbox
        self.connack = None
        self._connected = threading.Event()
        self.disconnected = threading.Event()
        self._acks = {}
        self._lock = threading.Lock()

    def _make_paho(self, clean):
        if self.version == 5:
            made = paho.Client(client_id=self.client_id, protocol=paho.MQTTv5)
        else:
            made = paho.Client(client_id=self.client_id, protocol=paho.MQTTv311, clean_session=clean)
        made.on_connect = self._on_connect
        made.on_message = self._on_message
        made.on_subscribe = self._on_ack
        made.on_unsubscribe = self._on_ack
        made.on_disconnect = lambda *_: self.disconnected.set()
        return made

    def _on_connect(self, _client, _userdata, flags, rc, props=None):
        self.connack = (flags, rc, props)
        self._connected.set()

    def _on_message(self, _client, _userdata, msg):
        ids = []
        if self.version == 5 and hasattr(msg.properties, "SubscriptionIdentifier"):
            ids = list(msg.properties.SubscriptionIdentifier)
        props = msg.properties if self.version == 5 else None
        self.messages.put(Message(msg.topic, msg.payload, msg.qos, bool(msg.retain), ids,
                                  self.client_id, props))

    def _ack_event(self, mid):
        with self._lock:
            return self._acks.setdefault(mid, [threading.Event(), None])

    def _on_ack(self, _client, _userdata, mid, *result):
        entry = self._ack_event(mid)
        entry[1] = result
        entry[0].set()

    def _wait_ack(self, rc, mid):
        assert rc == paho.MQTT_ERR_SUCCESS, paho.error_string(rc)
        entry = self._ack_event(mid)
        assert entry[0].wait(TIMEOUT), f"no acknowledgement for packet {mid}"
        return entry[1]

    def connect(self, clean=True, will=None, keepalive=60, props=None):
        """Connects and waits for CONNACK; returns (flags, reason code, properties)."""
        self._paho = self._make_paho(clean)
        if will is not None:
            self._paho.will_set(*will)
        if self.version == 5:
            self._paho.connect(self._broker.host, self._broker.port, keepalive,
                               clean_start=clean, properties=props)
        else:
            self._paho.connect(self._broker.host, self._broker.port, keepalive)
        self._paho.loop_start()
        assert self._connected.wait(TIMEOUT), "no CONNACK"
        return self.connack

    def subscribe(self, topic_filter, qos=0, sub_id=None, no_local=False,
                  retain_as_published=False, retain_handling=0):
        """Subscribes and returns the granted QoS (5.0: the reason code).
        The other options are 5.0 only."""
        if self.version == 5:
            opts = SubscribeOptions(qos=qos, noLocal=no_local, retainAsPublished=retain_as_published,
                                    retainHandling=retain_handling)
            props = properties(PacketTypes.SUBSCRIBE, SubscriptionIdentifier=sub_id) if sub_id else None
            rc, mid = self._paho.subscribe(topic_filter, options=opts, properties=props)
            return self._wait_ack(rc, mid)[0][0].value
        rc, mid = self._paho.subscribe(topic_filter, qos)
        return self._wait_ack(rc, mid)[0][0]

    def unsubscribe(self, topic_filter):
        rc, mid = self._paho.unsubscribe(topic_filter)
        self._wait_ack(rc, mid)

    def publish(self, topic, payload, qos=0, retain=False, props=None):
        """Publishes and waits until the QoS flow with the broker has completed."""
        info = self._paho.publish(topic, payload, qos, retain, properties=props)
        info.wait_for_publish(TIMEOUT)
        assert info.is_published(), f"publication to {topic!r} not completed"

    def get(self, timeout=TIMEOUT):
        """The next message delivered to this client; fails after `timeout` seconds."""
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("no message delivered in time")

    def disconnect(self):
        self._paho.disconnect()
        self.disconnected.wait(TIMEOUT)
        self._paho.loop_stop()

    def stop(self):
        if self._paho is not None:
            # disconnect() wakes the network loop, so stopping it does not
            # wait out the loop's one-second poll.
            self._paho.disconnect()
            self._paho.loop_stop()


@pytest.fixture
def client(broker):
    """Creates connected clients: client(id, version, **connect options).

    Clients given the same `inbox` queue put their messages into it."""
    made = []

    def _client(client_id, version, connect=True, inbox=None, **options):
        c = Client(broker, client_id, version, inbox)
        made.append(c)
        if connect:
            c.connect(**options)
        return c

    yield _client
    for c in made:
        c.stop()


@pytest.fixture
def raw(broker):
    """Opens raw TCP connections to the broker, closed after the test; the
    options are RawConnection's."""
    made = []

    def _raw(**options):
        conn = RawConnection(broker.host, broker.port, **options)
        made.append(conn)
        return conn

    yield _raw
    for conn in made:
        conn.close()


def drain(c, marker):
    """Every message `c` receives up to and including the marker: the first
    message on topic `marker`, or the first one `marker(message)` accepts."""
    is_marker = marker if callable(marker) else lambda m: m.topic == marker
    seen = []
    while not seen or not is_marker(seen[-1]):
        seen.append(c.get())
    return seen
