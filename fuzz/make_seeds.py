#!/usr/bin/env python3
"""Writes the fuzzers' seed inputs into fuzz/corpus/<target>/.

Each seed is a short, valid MQTT byte stream, so that the fuzzers start past
the CONNECT handshake and into subscribe, publish and acknowledgement flows.
Run it again after changing a seed; the files are small and committed.
"""

import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
# The conformance suite's byte-level encoders.
sys.path.insert(0, str(HERE.parent / "tests" / "mqtt"))
from wire import packet, utf8, varint  # noqa: E402

NEXT_CLIENT = b"|next|"  # splits the connection fuzzer's input into clients


def props(v5, raw=b""):
    return varint(len(raw)) + raw if v5 else b""


def connect(level, client_id, clean=True, keep_alive=30, will=None, user=None, password=None, properties=b""):
    flags = 0x02 if clean else 0
    payload = utf8(client_id)
    if will:
        topic, message, qos, retain = will
        flags |= 0x04 | (qos << 3) | (0x20 if retain else 0)
        payload += props(level == 5) + utf8(topic) + utf8(message)
    if user is not None:
        flags |= 0x80
        payload += utf8(user)
    if password is not None:
        flags |= 0x40
        payload += utf8(password)
    body = utf8("MQTT") + bytes([level, flags]) + struct.pack(">H", keep_alive)
    return packet(0x10, body + props(level == 5, properties) + payload)


def subscribe(v5, packet_id, filters, properties=b""):
    body = struct.pack(">H", packet_id) + props(v5, properties)
    for topic_filter, options in filters:
        body += utf8(topic_filter) + bytes([options])
    return packet(0x82, body)


def unsubscribe(v5, packet_id, filters):
    return packet(0xA2, struct.pack(">H", packet_id) + props(v5) + b"".join(utf8(f) for f in filters))


def publish(v5, topic, payload, qos=0, packet_id=0, retain=False, dup=False, properties=b""):
    first = 0x30 | (qos << 1) | (0x01 if retain else 0) | (0x08 if dup else 0)
    body = utf8(topic) + (struct.pack(">H", packet_id) if qos else b"") + props(v5, properties)
    return packet(first, body + payload)


def ack(kind, packet_id):
    first = {"puback": 0x40, "pubrec": 0x50, "pubrel": 0x62, "pubcomp": 0x70}[kind]
    return packet(first, struct.pack(">H", packet_id))


PINGREQ = packet(0xC0, b"")


def disconnect(v5, reason=0):
    return packet(0xE0, bytes([reason, 0]) if v5 else b"")


def session(level):
    """One client's whole conversation: subscribe, publish at every QoS,
    complete the QoS 2 exchange, acknowledge deliveries, ping, leave."""
    v5 = level == 5
    return (connect(level, f"c{level}", will=("will/t", b"gone", 1, True))
            + subscribe(v5, 1, [("a/+", 0x02), ("a/#", 0x01), ("$share/g/s/#", 0x01)])
            + publish(v5, "a/b", b"q0", retain=True)
            + publish(v5, "a/b", b"q1", qos=1, packet_id=2)
            + publish(v5, "a/c", b"q2", qos=2, packet_id=3)
            + ack("pubrel", 3)
            + ack("puback", 1) + ack("pubrec", 2) + ack("pubcomp", 2)
            + PINGREQ
            + unsubscribe(v5, 4, ["a/#", "none"])
            + disconnect(v5))


def write(target, name, data):
    directory = HERE / "corpus" / target
    directory.mkdir(parents=True, exist_ok=True)
    assert len(data) < 1024, name
    (directory / name).write_bytes(data)


def main():
    v5_properties = (b"\x01\x01"  # payload format indicator
                     + b"\x02" + struct.pack(">I", 60)  # message expiry
                     + b"\x23" + struct.pack(">H", 1)  # topic alias
                     + b"\x26" + utf8("k") + utf8("v"))  # user property
    # The codec: one packet of each kind the server reads and writes.
    codec_seeds = {
        "connect_311": connect(4, "c", user="u", password=b"p\x00w"),
        "connect_5": connect(5, "c", will=("w", b"x", 2, False),
                             properties=b"\x11" + struct.pack(">I", 10) + b"\x21\x00\x05"),
        "publish_5_properties": publish(True, "t/x", b"hello", qos=1, packet_id=9, properties=v5_properties),
        "subscribe_5": subscribe(True, 7, [("a/+/c", 0x2E), ("$share/g/#", 0x01)], b"\x0b\x05"),
        "acks_5": packet(0x40, b"\x00\x01\x10\x00") + packet(0x62, b"\x00\x02") + disconnect(True, 4),
        "connack_suback_311": packet(0x20, b"\x01\x00") + packet(0x90, b"\x00\x05\x00\x01\x80"),
    }
    for name, data in codec_seeds.items():
        write("mqtt_decode_fuzzer", name, data)

    connection_seeds = {
        "session_311": session(4),
        "session_5": session(5),
        # A subscriber, then a publisher whose messages it receives, then a
        # client taking over the subscriber's session.
        "two_clients_5": (connect(5, "sub", clean=False, properties=b"\x11" + struct.pack(">I", 60))
                          + subscribe(True, 1, [("x/#", 0x02)])
                          + NEXT_CLIENT
                          + connect(5, "pub") + publish(True, "x/1", b"m", qos=2, packet_id=1)
                          + ack("pubrel", 1) + publish(True, "x/2", b"n", qos=1, packet_id=2,
                                                      properties=b"\x23\x00\x01")
                          + publish(True, "", b"o", properties=b"\x23\x00\x01")
                          + NEXT_CLIENT
                          + connect(5, "sub", clean=False) + PINGREQ),
        # The engine acting on its own: a message routed by the server, a
        # kick keeping the session and one discarding it.
        "kick_route_5": (connect(5, "victim", clean=False, properties=b"\x11" + struct.pack(">I", 60))
                         + subscribe(True, 1, [("x/#", 0x01)])
                         + NEXT_CLIENT
                         + connect(5, "boss") + publish(True, "route/x/r", b"")
                         + publish(True, "kick/victim", b"", qos=1, packet_id=1)
                         + publish(True, "kick!/boss", b"")),
        "refusals_311": (connect(4, "d", user="deny", password=b"x")
                         + NEXT_CLIENT
                         + connect(4, "") + subscribe(False, 1, [("deny/#", 0x01), ("bad/#/x", 0x00)])
                         + publish(False, "deny/x", b"z", qos=1, packet_id=5) + connect(4, "again")),
    }
    for name, data in connection_seeds.items():
        write("mqtt_connection_fuzzer", name, data)


if __name__ == "__main__":
    main()
