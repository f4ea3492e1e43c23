#!/usr/bin/env python3
"""Do other clients notice when one client pushes a bound?

Pairs of ordinary clients (a publisher and a subscriber, MQTT 3.1.1, QoS 0,
each pair on its own topic) do one publish->receive round trip every 10 ms,
started before a heavy client connects. The heavy client then runs one
scenario for --load seconds and disconnects; the pairs go on for
--after seconds. Each message carries its send time, so a stall of this tool
before a send is not counted as the broker's; a message that never arrives
counts as infinitely late.

Prints one line:
  result scenario=NAME pairs=N load_p99_ms=.. load_max_ms=.. disconnect_p99_ms=..
         disconnect_max_ms=.. lost=.. heavy=<what the heavy client did>
where the p99 figures are the worst pair's. Exit status 0, 1 when a pair could
not connect, 2 on bad arguments.

The heavy client runs in a process of its own so that it does not share this
tool's interpreter lock with the pairs.
"""

import argparse
import multiprocessing
import os
import selectors
import socket
import struct
import sys
import threading
import time

PERIOD = 0.010

# -- MQTT packets -------------------------------------------------------------


def varint(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def utf8(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack(">H", len(data)) + data


def packet(first_byte, body):
    return bytes([first_byte]) + varint(len(body)) + body


def connect(client_id, version=4, clean=True, keepalive=60, session_expiry=None):
    flags = 0x02 if clean else 0
    body = utf8("MQTT") + bytes([version, flags]) + struct.pack(">H", keepalive)
    if version == 5:
        props = b"" if session_expiry is None else b"\x11" + struct.pack(">I", session_expiry)
        body += varint(len(props)) + props
    return packet(0x10, body + utf8(client_id))


def publish(topic, payload, version=4, qos=0, packet_id=1, retain=False, properties=b""):
    body = utf8(topic)
    if qos:
        body += struct.pack(">H", packet_id)
    if version == 5:
        body += varint(len(properties)) + properties
    return packet(0x30 | (qos << 1) | (1 if retain else 0), body + payload)


def subscribe(filters, qos=0, version=4, packet_id=1):
    head = struct.pack(">H", packet_id) + (b"\x00" if version == 5 else b"")
    return packet(0x82, head + b"".join(utf8(f) + bytes([qos]) for f in filters))


def unsubscribe(filters, version=4, packet_id=1):
    # Joined, not appended to: a packet of 60,000 filters built by += takes
    # long enough for the heavy client's socket to time out meanwhile.
    head = struct.pack(">H", packet_id) + (b"\x00" if version == 5 else b"")
    return packet(0xA2, head + b"".join(utf8(f) for f in filters))


DISCONNECT = b"\xe0\x00"


def read_packet(sock, buffer):
    """(packet, rest) from a blocking socket; raises ConnectionError at its end."""
    while True:
        if len(buffer) >= 2:
            length, shift, pos = 0, 0, 1
            while pos < len(buffer) and pos <= 4:
                byte = buffer[pos]
                length |= (byte & 0x7F) << shift
                shift += 7
                pos += 1
                if not byte & 0x80:
                    if len(buffer) >= pos + length:
                        return buffer[:pos + length], buffer[pos + length:]
                    break
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the broker")
        buffer += chunk


def open_client(host, port, client_id, version=4, **options):
    sock = socket.create_connection((host, port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(connect(client_id, version, **options))
    reply, rest = read_packet(sock, b"")
    if reply[0] != 0x20 or reply[-1 if version == 4 else 3] != 0:
        raise ConnectionError(f"{client_id}: refused: {reply.hex()}")
    return sock, rest


# -- The heavy client's scenarios ---------------------------------------------


class Heavy:
    """A connection that pushes one bound and drains what the broker answers."""

    def __init__(self, host, port, client_id, version=4, **options):
        self.sock, _ = open_client(host, port, client_id, version, **options)
        self.version = version
        self.sent_packets = 0
        self.closed = threading.Event()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        try:
            while self.sock.recv(1 << 20):
                pass
        except OSError:
            pass
        self.closed.set()

    def send(self, data, packets=1):
        try:
            self.sock.sendall(data)
            self.sent_packets += packets
            return True
        except OSError:
            self.closed.set()
            return False

    def close(self):
        try:
            self.sock.sendall(DISCONNECT)
        except OSError:
            pass
        self.sock.close()


def run_until(deadline, heavy, step):
    while time.monotonic() < deadline and not heavy.closed.is_set():
        if not step():
            break


def scenario_subscribe_flood(host, port, deadline):
    heavy = Heavy(host, port, "heavy-sub", 5)
    group = [0]

    def step():
        filters = [f"$share/g{group[0] + i}/flood/topic" for i in range(100)]
        group[0] += 100
        return heavy.send(subscribe(filters, 0, 5, packet_id=(group[0] // 100) % 65535 + 1))

    run_until(deadline, heavy, step)
    return heavy, f"groups={group[0]}"


def scenario_unsubscribe_flood(host, port, deadline):
    filters = [f"not/held/{i:06d}" for i in range(60_000)]
    big = unsubscribe(filters, 5)
    heavy = Heavy(host, port, "heavy-unsub", 5)
    run_until(deadline, heavy, lambda: heavy.send(big))
    return heavy, f"unsubscribe_packets={heavy.sent_packets} filters_each={len(filters)} bytes_each={len(big)}"


def scenario_offline_queue(host, port, deadline):
    # A persistent session subscribed to the topic, then gone offline.
    sock, _ = open_client(host, port, "offline-sub", 5, clean=False, session_expiry=3600)
    sock.sendall(subscribe(["offline/big"], 1, 5))
    read_packet(sock, b"")
    sock.sendall(DISCONNECT)
    sock.close()
    heavy = Heavy(host, port, "heavy-big", 5)
    big = publish("offline/big", b"\x00" * (1024 * 1024 - 64), 5)
    run_until(deadline, heavy, lambda: heavy.send(big))
    return heavy, f"publishes_1MiB={heavy.sent_packets}"


def scenario_retained_flood(host, port, deadline):
    heavy = Heavy(host, port, "heavy-retain")
    n = [0]

    def step():
        burst = b"".join(publish(f"retained/{n[0] + i}", b"r" * 100, retain=True) for i in range(500))
        n[0] += 500
        return heavy.send(burst, 500)

    run_until(deadline, heavy, step)
    return heavy, f"retained_publishes={n[0]}"


def scenario_user_properties(host, port, deadline):
    heavy = Heavy(host, port, "heavy-props", 5)
    props = b"\x26\x00\x00\x00\x00" * 200_000  # empty User Properties, ~1 MiB
    big = publish("props/topic", b"p", 5, properties=props)
    run_until(deadline, heavy, lambda: heavy.send(big))
    return heavy, f"packets={heavy.sent_packets} properties_each=200000"


def scenario_qos2_no_pubrel(host, port, deadline):
    heavy = Heavy(host, port, "heavy-qos2", 5)
    pid = [0]

    def step():
        burst = bytearray()
        for _ in range(100):
            pid[0] = pid[0] % 65535 + 1
            burst += publish("qos2/topic", b"q", 5, qos=2, packet_id=pid[0])
        return heavy.send(bytes(burst), 100)

    run_until(deadline, heavy, step)
    return heavy, f"qos2_publishes={heavy.sent_packets}"


def scenario_deep_topic(host, port, deadline):
    heavy = Heavy(host, port, "heavy-deep")
    deep = "/".join(["l"] * 30_000)
    heavy.send(subscribe([deep + "/#"], 0))
    big = publish(deep, b"d")
    run_until(deadline, heavy, lambda: heavy.send(big))
    return heavy, f"publishes={heavy.sent_packets} levels=30000"


def scenario_qos0_loop(host, port, deadline):
    heavy = Heavy(host, port, "heavy-qos0")
    burst = publish("qos0/flood", b"x" * 16) * 4096
    run_until(deadline, heavy, lambda: heavy.send(burst, 4096))
    return heavy, f"publishes={heavy.sent_packets}"


class HandshakeFlood:
    """Connections from one address that send nothing, as many as it can open."""

    def __init__(self, host, port, deadline, most):
        self.socks = []
        self.failed = 0
        self.closed = threading.Event()
        while time.monotonic() < deadline and len(self.socks) < most:
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex((host, port))
                self.socks.append(s)
            except OSError:
                self.failed += 1
                break
        while time.monotonic() < deadline:
            time.sleep(0.05)

    def close(self):
        for s in self.socks:
            s.close()


def scenario_handshake_flood(host, port, deadline):
    flood = HandshakeFlood(host, port, deadline, most=max(100, int(os.environ.get("HANDSHAKE_FLOOD", "2000"))))
    return flood, f"silent_connections={len(flood.socks)}"


SCENARIOS = {
    "subscribe-flood": scenario_subscribe_flood,
    "unsubscribe-flood": scenario_unsubscribe_flood,
    "offline-queue": scenario_offline_queue,
    "retained-flood": scenario_retained_flood,
    "user-properties": scenario_user_properties,
    "qos2-no-pubrel": scenario_qos2_no_pubrel,
    "deep-topic": scenario_deep_topic,
    "qos0-loop": scenario_qos0_loop,
    "handshake-flood": scenario_handshake_flood,
}


def heavy_process(name, host, port, load_seconds, ready, done, report):
    """Runs the scenario, disconnects, and says so through `done`."""
    ready.wait()
    deadline = time.monotonic() + load_seconds
    try:
        heavy, what = SCENARIOS[name](host, port, deadline)
    except (OSError, ConnectionError) as e:
        report.put(f"failed:{e}".replace(" ", "_"))
        done.set()
        return
    # Still loading when the broker closed it: note it, and wait out the
    # window, so that both phases are as long as asked.
    cut = heavy.closed.is_set()
    while time.monotonic() < deadline:
        time.sleep(0.05)
    heavy.close()
    done.set()
    report.put(what + (" closed_by_broker=yes" if cut else ""))


# -- The pairs ----------------------------------------------------------------


class Pair:
    def __init__(self, host, port, index):
        self.topic = f"neighbours/{index}"
        self.sub, rest = open_client(host, port, f"neighbour-sub-{index}")
        self.sub.sendall(subscribe([self.topic], 0))
        suback, self.rbuf = read_packet(self.sub, rest)
        assert suback[0] == 0x90, suback.hex()
        self.pub, _ = open_client(host, port, f"neighbour-pub-{index}")
        self.sub.setblocking(False)
        self.sent = {}  # sequence -> (send time, phase)
        self.samples = {"load": [], "disconnect": []}
        self.seq = 0

    def send(self, now, phase):
        self.seq += 1
        payload = struct.pack(">Qd", self.seq, now)
        self.sent[self.seq] = phase
        self.pub.sendall(publish(self.topic, payload))

    def receive(self, now):
        try:
            chunk = self.sub.recv(65536)
        except BlockingIOError:
            return
        if not chunk:
            raise ConnectionError(f"{self.topic}: subscriber closed by the broker")
        self.rbuf += chunk
        while len(self.rbuf) >= 2:
            length, shift, pos = 0, 0, 1
            complete = False
            while pos < len(self.rbuf) and pos <= 4:
                byte = self.rbuf[pos]
                length |= (byte & 0x7F) << shift
                shift += 7
                pos += 1
                if not byte & 0x80:
                    complete = len(self.rbuf) >= pos + length
                    break
            if not complete:
                return
            pkt, self.rbuf = self.rbuf[:pos + length], self.rbuf[pos + length:]
            if pkt[0] >> 4 != 3:
                continue
            topic_len = struct.unpack(">H", pkt[pos:pos + 2])[0]
            seq, stamp = struct.unpack(">Qd", pkt[pos + 2 + topic_len:pos + 2 + topic_len + 16])
            phase = self.sent.pop(seq, None)
            if phase in self.samples:
                self.samples[phase].append(now - stamp)


def percentile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--pairs", type=int, default=8)
    parser.add_argument("--warmup", type=float, default=1.0, help="seconds of round trips before the heavy client")
    parser.add_argument("--load", type=float, default=5.0, help="seconds the heavy client pushes")
    parser.add_argument("--after", type=float, default=3.0, help="seconds measured from its disconnect")
    args = parser.parse_args()

    try:
        pairs = [Pair(args.host, args.port, i) for i in range(args.pairs)]
    except (OSError, ConnectionError, AssertionError) as e:
        print(f"neighbours: a pair could not connect: {e}", file=sys.stderr)
        return 1

    ctx = multiprocessing.get_context("fork")
    ready, done, report = ctx.Event(), ctx.Event(), ctx.Queue()
    heavy = ctx.Process(target=heavy_process,
                        args=(args.scenario, args.host, args.port, args.load, ready, done, report), daemon=True)
    heavy.start()

    selector = selectors.DefaultSelector()
    for p in pairs:
        selector.register(p.sub, selectors.EVENT_READ, p)
    start = time.monotonic()
    heavy_started = start + args.warmup
    disconnected_at = None
    end = None
    next_send = start
    phase = "warmup"
    try:
        while end is None or time.monotonic() < end:
            now = time.monotonic()
            if phase == "warmup" and now >= heavy_started:
                phase = "load"
                ready.set()
            if phase == "load" and done.is_set():
                phase = "disconnect"
                disconnected_at = now
                end = now + args.after
            if now >= next_send:
                for p in pairs:
                    p.send(time.monotonic(), phase)
                # Slots missed by a stall of this tool are skipped, not sent late.
                next_send += PERIOD * max(1, int((now - next_send) / PERIOD) + 1)
            for key, _ in selector.select(max(0.0, next_send - time.monotonic())):
                key.data.receive(time.monotonic())
            if phase == "load" and now > heavy_started + args.load + 60:
                print("neighbours: the heavy client never finished", file=sys.stderr)
                return 1
        # The last ones sent get time to arrive before they count as lost.
        grace = time.monotonic() + 1.0
        while any(p.sent for p in pairs) and time.monotonic() < grace:
            for key, _ in selector.select(max(0.0, grace - time.monotonic())):
                key.data.receive(time.monotonic())
    except ConnectionError as e:
        print(f"neighbours: {e}", file=sys.stderr)
        return 1
    # Messages still on their way count as lost (infinitely late).
    lost = 0
    for p in pairs:
        for sent_phase in p.sent.values():
            if sent_phase in p.samples:
                p.samples[sent_phase].append(float("inf"))
                lost += 1
    heavy.join(10)
    what = report.get(timeout=10) if not report.empty() or heavy.exitcode == 0 else "unknown"

    def worst(phase_name, q):
        return max(percentile(p.samples[phase_name], q) for p in pairs) * 1000

    print(f"result scenario={args.scenario} pairs={args.pairs} "
          f"load_p99_ms={worst('load', 0.99):.2f} load_max_ms={worst('load', 1.0):.2f} "
          f"disconnect_p99_ms={worst('disconnect', 0.99):.2f} disconnect_max_ms={worst('disconnect', 1.0):.2f} "
          f"lost={lost} heavy={what}")
    for p in pairs:
        p.pub.close()
        p.sub.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
