#!/usr/bin/env python3
"""Mixed load against a running zarnic for a while, then a report.

Run by run.sh, which starts the server; this drives it with real clients
(requests, paho-mqtt, raw sockets) from several threads at once:

- path: users go through the typical path over and over: register two
  users, log in, relate, log in again for tokens with topics, MQTT connect,
  subscribe, a QoS 1 message one way, a key exchange with its two notices,
  disconnect;
- sessions: subscribers with persistent sessions (MQTT 3.1.1, clean session
  off) come and go while a publisher sends them QoS 1 messages; what arrives
  while one is away is queued for it. Every message the server acknowledged
  must arrive (duplicates allowed, as QoS 1 allows);
- stalled: clients subscribed to a bulk topic that stop reading their
  socket, replaced now and then; the publisher keeps sending bulk QoS 0
  messages there;
- churn: connections opened and dropped at once, MQTT CONNECTs with a bad
  password, garbage on the HTTP port.

A CONNECT refused as "server busy" (the server finds its host's CPU
overloaded) is counted apart: the path is dropped, the subscriber retries.

Resident memory of the server (VmRSS from /proc) is sampled at the start and
every --sample-every seconds. At the end it prints the samples, the QoS 1
figures, the counts of each kind of work and of failures, and the server
log's WARN and ERROR lines grouped by message. The exit status is 1 when a
QoS 1 message was lost or a path failed.
"""

import argparse
import collections
import json
import os
import queue
import random
import re
import socket
import struct
import sys
import threading
import time
import traceback

import nacl.bindings
import nacl.public
import nacl.signing
import paho.mqtt.client as paho
import requests

TIMEOUT = 10.0
SESSION_SUBSCRIBERS = 6
STALLED_CLIENTS = 3
BULK_PAYLOAD = 16 * 1024


def b64(data: bytes) -> str:
    import base64
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text: str) -> bytes:
    import base64
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def claims_of(token: str) -> dict:
    return json.loads(unb64(token.split(".")[1]))


class Busy(Exception):
    """CONNECT refused because the server finds its host overloaded (5.0: 0x89, 3.1.1: 3)."""


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()
        self.failures = collections.Counter()

    def add(self, name, n=1):
        with self.lock:
            self.counts[name] += n

    def fail(self, name, error):
        text = f"{name}: {type(error).__name__}: {error}"[:200]
        with self.lock:
            self.failures[text] += 1


class User:
    """A registered user with one device; logs in over HTTP."""

    def __init__(self, http):
        self.http = http
        self.session = requests.Session()
        self.key = nacl.signing.SigningKey.generate()
        answer = self.session.post(f"{http}/register", json={"pubkey": b64(bytes(self.key.verify_key))},
                                   timeout=TIMEOUT)
        answer.raise_for_status()
        self.user_id, self.device_id = answer.json()["user_id"], answer.json()["device_id"]
        self.token = None

    def login(self):
        nonce = self.session.get(f"{self.http}/auth/challenge", params={"user_id": self.user_id}, timeout=TIMEOUT)
        nonce.raise_for_status()
        signature = self.key.sign(unb64(nonce.json()["nonce"])).signature
        answer = self.session.post(f"{self.http}/auth/verify", timeout=TIMEOUT, json={
            "user_id": self.user_id, "device_id": self.device_id, "signature": b64(signature)})
        answer.raise_for_status()
        self.token = answer.json()["token"]
        return self.token

    def api(self, method, path, **kwargs):
        answer = self.session.request(method, f"{self.http}{path}", timeout=TIMEOUT,
                                      headers={"authorization": f"Bearer {self.token}"}, **kwargs)
        answer.raise_for_status()
        return answer

    def relate(self, peer, publish, subscribe):
        return self.api("POST", "/relationships", json={
            "peer_id": peer.user_id, "publish_topics": publish, "subscribe_topics": subscribe}).json()

    def mqtt(self, port, clean=True, version=paho.MQTTv311, on_message=None):
        """A connected paho client (network loop started), client id = device id."""
        client = paho.Client(client_id=self.device_id, clean_session=clean if version != paho.MQTTv5 else None,
                             protocol=version)
        client.username_pw_set(self.user_id, self.login())
        client.reconnect_delay_set(60, 60)
        connack = queue.Queue()
        if version == paho.MQTTv5:
            client.on_connect = lambda _c, _u, _f, rc, _p=None: connack.put(rc.value)
        else:
            client.on_connect = lambda _c, _u, _f, rc: connack.put(rc)
        if on_message:
            client.on_message = on_message
        client.connect("127.0.0.1", port, 30)
        client.loop_start()
        try:
            code = connack.get(timeout=TIMEOUT)
        except queue.Empty:
            code = "no CONNACK"
        if code != 0:
            client.loop_stop()
            if code == (137 if version == paho.MQTTv5 else 3):
                raise Busy()
            raise RuntimeError(f"CONNECT refused: {code}")
        return client


def subscribe(client, filters):
    done = threading.Event()
    client.on_subscribe = lambda *_: done.set()
    client.subscribe([(f, 1) for f in filters])
    if not done.wait(TIMEOUT):
        raise RuntimeError("no SUBACK")


def close(client):
    client.disconnect()
    client.loop_stop()


# ---------------------------------------------------------------- workloads

def typical_path(args, counters):
    a, b = User(args.http), User(args.http)
    a.login()
    b.login()
    a.relate(b, [f"chat/{a.user_id}"], [f"chat/{b.user_id}"])
    b.relate(a, [f"chat/{b.user_id}"], [f"chat/{a.user_id}"])
    inboxes = {a: queue.Queue(), b: queue.Queue()}
    clients = {}
    try:
        for user in (a, b):
            inbox = inboxes[user]
            clients[user] = user.mqtt(args.mqtt_port, version=paho.MQTTv5,
                                      on_message=lambda _c, _u, m, inbox=inbox: inbox.put((m.topic, m.payload)))
            subscribe(clients[user], claims_of(user.token)["sub_topics"])
        clients[a].publish(f"chat/{a.user_id}", b"hello", qos=1).wait_for_publish(TIMEOUT)
        if inboxes[b].get(timeout=TIMEOUT) != (f"chat/{a.user_id}", b"hello"):
            raise RuntimeError("wrong chat message")

        a_secret, b_secret = nacl.public.PrivateKey.generate(), nacl.public.PrivateKey.generate()
        exchange_id = a.api("POST", "/exchange", json={
            "peer_id": b.user_id, "ephemeral_pubkey": b64(bytes(a_secret.public_key))}).json()["exchange_id"]
        _, notice = inboxes[b].get(timeout=TIMEOUT)
        if json.loads(notice) != {"exchange_id": exchange_id, "type": "pending_exchange"}:
            raise RuntimeError("wrong pending notice")
        offered = b.api("GET", f"/exchange/{exchange_id}").json()
        b.api("POST", f"/exchange/{exchange_id}/respond", json={"ephemeral_pubkey": b64(bytes(b_secret.public_key))})
        _, notice = inboxes[a].get(timeout=TIMEOUT)
        if json.loads(notice) != {"exchange_id": exchange_id, "type": "exchange_complete"}:
            raise RuntimeError("wrong complete notice")
        answered = a.api("GET", f"/exchange/{exchange_id}").json()
        if (nacl.bindings.crypto_scalarmult(bytes(a_secret), unb64(answered["responder_pubkey"])) !=
                nacl.bindings.crypto_scalarmult(bytes(b_secret), unb64(offered["initiator_pubkey"]))):
            raise RuntimeError("secrets differ")
    finally:
        for client in clients.values():
            close(client)


def path_worker(args, counters, stop):
    while not stop.is_set():
        try:
            typical_path(args, counters)
            counters.add("paths")
        except Busy:
            counters.add("paths refused busy")
        except Exception as e:  # noqa: BLE001 - every failure is counted and reported
            counters.fail("path", e)


class SessionLoad:
    """Persistent-session subscribers that come and go, and the publisher."""

    def __init__(self, args, counters):
        self.args, self.counters = args, counters
        self.publisher = User(args.http)
        self.publisher.login()
        self.lock = threading.Lock()
        self.acked = collections.defaultdict(set)     # subscriber index -> sequence numbers acknowledged
        self.received = collections.defaultdict(set)  # subscriber index -> sequence numbers received
        self.subscribers = []
        self.bulk_topic = f"bulk/{self.publisher.user_id}"
        for i in range(SESSION_SUBSCRIBERS):
            user = User(args.http)
            user.login()
            user.relate(self.publisher, [], [f"soak/{user.user_id}"])
            # The publisher's grants ride on its relationships; the first also carries the bulk topic.
            self.publisher.relate(user, [f"soak/{user.user_id}"] + ([self.bulk_topic] if i == 0 else []), [])
            self.subscribers.append(user)

    def on_message(self, index):
        def handle(_client, _userdata, message):
            with self.lock:
                self.received[index].add(int(message.payload.split(b":")[1]))
        return handle

    def subscriber(self, index, stop, drained):
        user = self.subscribers[index]
        first = True
        while True:
            try:
                client = user.mqtt(self.args.mqtt_port, clean=False, on_message=self.on_message(index))
            except Busy:
                self.counters.add("session connects refused busy")
                time.sleep(0.5)
                continue
            except Exception as e:  # noqa: BLE001
                self.counters.fail("session connect", e)
                time.sleep(1)
                continue
            if first:
                subscribe(client, [f"soak/{user.user_id}"])
                first = False
            self.counters.add("session connects")
            if stop.is_set():
                drained.wait()
                close(client)
                return
            stop.wait(random.uniform(3, 12))
            if stop.is_set():
                drained.wait()
                close(client)
                return
            close(client)
            stop.wait(random.uniform(1, 6))

    def publisher_client(self):
        while True:
            try:
                return self.publisher.mqtt(self.args.mqtt_port)
            except Busy:
                self.counters.add("publisher connects refused busy")
                time.sleep(0.5)

    def publish(self, stop):
        client = self.publisher_client()
        sequence = 0
        next_bulk = time.monotonic()
        while not stop.is_set():
            sequence += 1
            index = sequence % SESSION_SUBSCRIBERS
            topic = f"soak/{self.subscribers[index].user_id}"
            try:
                info = client.publish(topic, f"{index}:{sequence}".encode(), qos=1)
                info.wait_for_publish(TIMEOUT)
                if info.is_published():
                    with self.lock:
                        self.acked[index].add(sequence)
                    self.counters.add("qos1 acknowledged")
                else:
                    self.counters.add("qos1 not acknowledged")
            except Exception as e:  # noqa: BLE001
                self.counters.fail("publish", e)
                close(client)
                client = self.publisher_client()
            if time.monotonic() >= next_bulk:
                client.publish(self.bulk_topic, b"b" * BULK_PAYLOAD, qos=0)
                self.counters.add("bulk published")
                next_bulk += 0.05
            stop.wait(1 / self.args.rate)
        close(client)

    def lost(self):
        with self.lock:
            return {i: sorted(self.acked[i] - self.received[i]) for i in self.acked}

    def totals(self):
        with self.lock:
            return (sum(len(s) for s in self.acked.values()),
                    sum(len(self.received[i] & self.acked[i]) for i in self.acked))


def mqtt_connect_packet(client_id, user, password, keep_alive=60):
    def utf8(text):
        data = text.encode()
        return struct.pack(">H", len(data)) + data

    body = utf8("MQTT") + bytes([4, 0xC2]) + struct.pack(">H", keep_alive) + utf8(client_id) + utf8(user) + utf8(password)
    return bytes([0x10]) + remaining_length(len(body)) + body


def remaining_length(n):
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def stalled_worker(args, counters, load, stop):
    """Raw clients that subscribe to the bulk topic and never read again."""
    users = []
    for _ in range(STALLED_CLIENTS):
        user = User(args.http)
        user.login()
        user.relate(load.publisher, [], [load.bulk_topic])
        users.append(user)
    sockets = {}
    while not stop.is_set():
        for user in users:
            old = sockets.pop(user, None)
            if old is not None:
                old.close()
            try:
                sock = socket.create_connection(("127.0.0.1", args.mqtt_port), timeout=TIMEOUT)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.sendall(mqtt_connect_packet(user.device_id, user.user_id, user.login()))
                connack = sock.recv(4)
                if connack == b"\x20\x02\x00\x03":
                    counters.add("stalled clients refused busy")
                    sock.close()
                    continue
                if connack != b"\x20\x02\x00\x00":
                    raise RuntimeError(f"CONNACK {connack!r}")
                topic = load.bulk_topic.encode()
                body = struct.pack(">H", 1) + struct.pack(">H", len(topic)) + topic + b"\x00"
                sock.sendall(bytes([0x82]) + remaining_length(len(body)) + body)
                sockets[user] = sock  # never read again
                counters.add("stalled clients")
            except Exception as e:  # noqa: BLE001
                counters.fail("stalled", e)
        stop.wait(40)
    for sock in sockets.values():
        sock.close()


def churn_worker(args, counters, stop):
    http_port = int(args.http.rsplit(":", 1)[1])
    kinds = ["mqtt drop", "mqtt bad password", "http drop", "http garbage"]
    while not stop.is_set():
        kind = random.choice(kinds)
        try:
            port = args.mqtt_port if kind.startswith("mqtt") else http_port
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
                if kind == "mqtt bad password":
                    sock.sendall(mqtt_connect_packet(f"churn-{random.getrandbits(32)}", "nobody", "not-a-token"))
                    sock.recv(16)
                elif kind == "http garbage":
                    sock.sendall(b"\x16\x03\x01 not http\r\n\r\n")
                    sock.recv(256)
            counters.add(f"churn {kind}")
        except Exception as e:  # noqa: BLE001
            counters.fail(f"churn {kind}", e)
        stop.wait(0.05)


# ------------------------------------------------------------------ report

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


LOG_LINE = re.compile(r"^\S+\s+(WARN|ERROR) ([^:]+): (.*)$")
VARIABLE = [
    (re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<id>"),
    (re.compile(r"\d+\.\d+\.\d+\.\d+(:\d+)?"), "<address>"),
    (re.compile(r"\b[A-Za-z0-9_-]{40,}\b"), "<token>"),
    (re.compile(r"\b\d+\b"), "<n>"),
]


def log_groups(path):
    groups = collections.Counter()
    with open(path, errors="replace") as log:
        for line in log:
            match = LOG_LINE.match(line.rstrip("\n"))
            if not match:
                continue
            level, target, message = match.groups()
            for pattern, replacement in VARIABLE:
                message = pattern.sub(replacement, message)
            groups[(level, target, message)] += 1
    return groups


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--http", required=True, help="http://127.0.0.1:<port>")
    parser.add_argument("--mqtt-port", type=int, required=True)
    parser.add_argument("--server-pid", type=int, required=True)
    parser.add_argument("--log", required=True, help="the server's log file")
    parser.add_argument("--duration", type=float, default=1800, help="seconds of load")
    parser.add_argument("--sample-every", type=float, default=60, help="seconds between memory samples")
    parser.add_argument("--path-workers", type=int, default=2)
    parser.add_argument("--rate", type=float, default=50, help="QoS 1 messages per second to the sessions")
    args = parser.parse_args()

    counters = Counters()
    stop, drained = threading.Event(), threading.Event()
    load = SessionLoad(args, counters)
    threads = [threading.Thread(target=load.subscriber, args=(i, stop, drained), daemon=True)
               for i in range(SESSION_SUBSCRIBERS)]
    threads += [threading.Thread(target=path_worker, args=(args, counters, stop), daemon=True)
                for _ in range(args.path_workers)]
    threads += [threading.Thread(target=stalled_worker, args=(args, counters, load, stop), daemon=True),
                threading.Thread(target=churn_worker, args=(args, counters, stop), daemon=True)]
    publisher = threading.Thread(target=load.publish, args=(stop,), daemon=True)

    started = time.monotonic()
    samples = [(0, rss_kib(args.server_pid))]
    for thread in threads:
        thread.start()
    publisher.start()
    while (elapsed := time.monotonic() - started) < args.duration:
        time.sleep(min(args.sample_every - elapsed % args.sample_every, args.duration - elapsed) + 0.001)
        elapsed = time.monotonic() - started
        samples.append((round(elapsed), rss_kib(args.server_pid)))
        print(f"{round(elapsed):6d} s  rss {samples[-1][1] / 1024:7.1f} MiB  "
              f"paths {counters.counts['paths']}  qos1 {counters.counts['qos1 acknowledged']}", flush=True)

    stop.set()
    publisher.join(TIMEOUT * 2)
    # Every subscriber reconnects once more and stays until nothing is missing.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and any(load.lost().values()):
        time.sleep(0.5)
    drained.set()
    for thread in threads:
        thread.join(TIMEOUT * 2)

    sent, received = load.totals()
    lost = {i: seqs for i, seqs in load.lost().items() if seqs}
    print("\nresident memory of the server (VmRSS):")
    for at, kib in samples:
        print(f"  {at:6d} s  {kib / 1024:7.1f} MiB")
    print(f"\nQoS 1 to persistent sessions: {sent} acknowledged by the server, {received} of them received, "
          f"{sent - received} lost")
    for i, seqs in lost.items():
        print(f"  subscriber {i} missing {len(seqs)}: {seqs[:10]}")
    print("\nwork done:")
    for name, count in sorted(counters.counts.items()):
        print(f"  {name:32s} {count}")
    print("\nclient-side failures:" + ("" if counters.failures else " none"))
    for text, count in counters.failures.most_common():
        print(f"  {count:6d}  {text}")

    groups = log_groups(args.log)
    print("\nserver log at WARN and ERROR, by message:" + ("" if groups else " none"))
    for (level, target, message), count in sorted(groups.items(), key=lambda g: (g[0][0], -g[1])):
        print(f"  {count:6d}  {level:5s} {target}: {message}")

    errors = sum(count for (level, _, _), count in groups.items() if level == "ERROR")
    failed_paths = sum(count for text, count in counters.failures.items() if text.startswith("path"))
    print(f"\nresult lost={sent - received} paths={counters.counts['paths']} failed_paths={failed_paths} "
          f"log_errors={errors} rss_first_mib={samples[0][1] / 1024:.1f} rss_last_mib={samples[-1][1] / 1024:.1f}")
    return 1 if lost or failed_paths else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception:  # noqa: BLE001
        traceback.print_exc()
        sys.exit(2)
