"""A paho-mqtt client for zarnic devices, with calls that wait for their answers."""

import queue
import threading

import paho.mqtt.client as paho

TIMEOUT = 5.0


class MqttDevice:
    def __init__(self, port, client_id, password, version=5, username="any"):
        protocol = paho.MQTTv5 if version == 5 else paho.MQTTv311
        self.version = version
        self.client = paho.Client(client_id=client_id, protocol=protocol)
        if password is not None or username is not None:
            self.client.username_pw_set(username, password)
        self.port = port
        self.messages = queue.Queue()
        self.connack = None
        self.connected = threading.Event()
        self.disconnected = threading.Event()
        self._acks = {}
        self._lock = threading.Lock()
        self.client.on_connect = self._on_connect
        self.client.on_message = lambda _c, _u, m: self.messages.put(m)
        self.client.on_subscribe = self._on_ack
        self.client.on_disconnect = lambda *_: self.disconnected.set()

    def _on_connect(self, _c, _u, _flags, rc, _props=None):
        self.connack = rc.value if hasattr(rc, "value") else rc
        self.connected.set()

    def _ack(self, mid):
        with self._lock:
            return self._acks.setdefault(mid, [threading.Event(), None])

    def _on_ack(self, _c, _u, mid, granted, _props=None):
        entry = self._ack(mid)
        entry[1] = [g.value if hasattr(g, "value") else g for g in granted]
        entry[0].set()

    def start_connect(self, properties=None):
        """Sends CONNECT without waiting for the CONNACK."""
        self.client.reconnect_delay_set(60, 60)  # a refused client must not retry during the test
        self.client.connect("127.0.0.1", self.port, 30, properties=properties)
        self.client.loop_start()

    def connect(self, properties=None):
        """Connects and returns the CONNACK code (0 when admitted)."""
        self.start_connect(properties)
        assert self.connected.wait(TIMEOUT), "no CONNACK"
        return self.connack

    def subscribe(self, *filters, qos=1):
        """Subscribes and returns the SUBACK codes, one per filter."""
        rc, mid = self.client.subscribe([(f, qos) for f in filters])
        assert rc == paho.MQTT_ERR_SUCCESS
        entry = self._ack(mid)
        assert entry[0].wait(TIMEOUT), "no SUBACK"
        return entry[1]

    def publish(self, topic, payload, qos=1):
        info = self.client.publish(topic, payload, qos)
        info.wait_for_publish(TIMEOUT)

    def get(self, timeout=TIMEOUT):
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            return None

    def stop(self):
        try:
            self.client.disconnect()
        except OSError:
            pass  # the test closed the socket under the client on purpose
        self.client.loop_stop()
