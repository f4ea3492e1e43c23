"""Byte-level MQTT for the tests that must see or send exact packets.

Only what those tests need: building CONNECT, SUBSCRIBE, PUBLISH, the QoS
acknowledgements and DISCONNECT, reading whole packets back from a socket,
and decoding CONNACK and PUBLISH.
"""

import socket
import struct
import time
from dataclasses import dataclass

CONNACK = 0x20
PUBLISH = 0x30
PUBACK = 0x40
PUBREC = 0x50
PUBREL = 0x62
PUBCOMP = 0x70
SUBACK = 0x90
UNSUBACK = 0xB0
PINGREQ = bytes([0xC0, 0x00])
PINGRESP = bytes([0xD0, 0x00])
DISCONNECT = 0xE0


def varint(n):
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def utf8(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("!H", len(data)) + data


def packet(first_byte, body):
    return bytes([first_byte]) + varint(len(body)) + body


def connect(client_id, version=4, *, clean=True, keepalive=60, will=None,
            protocol_name="MQTT", properties=b"", will_properties=b""):
    """A CONNECT; `will` is (topic, payload) and `version` the protocol level byte.
    `properties` and `will_properties` are encoded 5.0 properties."""
    flags = 0x02 if clean else 0
    payload = utf8(client_id)
    if will is not None:
        flags |= 0x04
        if version == 5:
            payload += varint(len(will_properties)) + will_properties
        payload += utf8(will[0]) + utf8(will[1])
    body = utf8(protocol_name) + bytes([version, flags]) + struct.pack("!H", keepalive)
    if version == 5:
        body += varint(len(properties)) + properties
    return packet(0x10, body + payload)


def four_byte_property(identifier, value):
    """An encoded 5.0 property holding a four-byte integer (expiry intervals)."""
    return bytes([identifier]) + struct.pack("!I", value)


MESSAGE_EXPIRY_INTERVAL = 0x02
SESSION_EXPIRY_INTERVAL = 0x11
WILL_DELAY_INTERVAL = 0x18


def publish(topic, payload, version=4, *, qos=0, packet_id=1, dup=False, retain=False, properties=b""):
    """A PUBLISH; `properties` are the encoded 5.0 properties."""
    body = utf8(topic)
    if qos:
        body += struct.pack("!H", packet_id)
    if version == 5:
        body += varint(len(properties)) + properties
    flags = (0x08 if dup else 0) | (qos << 1) | (0x01 if retain else 0)
    return packet(PUBLISH | flags, body + payload)


def subscribe(topic_filter, qos, version=4, *, packet_id=1):
    """A SUBSCRIBE of one filter at `qos` (no 5.0 options or properties)."""
    body = struct.pack("!H", packet_id) + (varint(0) if version == 5 else b"")
    return packet(0x82, body + utf8(topic_filter) + bytes([qos]))


def subscribe_many(entries, version=4, *, packet_id=1):
    """A SUBSCRIBE of several (filter, qos) entries (no 5.0 options or properties)."""
    body = struct.pack("!H", packet_id) + (varint(0) if version == 5 else b"")
    for topic_filter, qos in entries:
        body += utf8(topic_filter) + bytes([qos])
    return packet(0x82, body)


def suback_codes(pkt, version):
    """The return codes (3.1.1) or reason codes (5.0) of a SUBACK, one per filter."""
    assert pkt[0] == SUBACK, pkt.hex()
    length, pos = _read_varint(pkt, 1)
    body = pkt[pos:pos + length]
    pos = 2
    if version == 5:
        props_len, pos = _read_varint(body, pos)
        pos += props_len
    return list(body[pos:])


def unsubscribe(filters, version=4, *, packet_id=1):
    """An UNSUBSCRIBE of the filters (no 5.0 properties)."""
    body = struct.pack("!H", packet_id) + (varint(0) if version == 5 else b"")
    for topic_filter in filters:
        body += utf8(topic_filter)
    return packet(0xA2, body)


def puback(packet_id):
    return packet(PUBACK, struct.pack("!H", packet_id))


def pubrec(packet_id):
    return packet(PUBREC, struct.pack("!H", packet_id))


def pubrel(packet_id):
    return packet(PUBREL, struct.pack("!H", packet_id))


def pubcomp(packet_id):
    return packet(PUBCOMP, struct.pack("!H", packet_id))


def packet_id_of(pkt):
    """The packet identifier of an acknowledgement (PUBACK ... PUBCOMP, SUBACK)."""
    return struct.unpack_from("!H", pkt, 2)[0]


def disconnect(reason=None):
    """A DISCONNECT; a 5.0 reason code is added when given."""
    return packet(DISCONNECT, b"" if reason is None else bytes([reason, 0]))


def topic_alias(alias):
    return bytes([0x23]) + struct.pack("!H", alias)


def user_property(name, value):
    """An encoded 5.0 User Property."""
    return bytes([0x26]) + utf8(name) + utf8(value)


def reason_code(pkt):
    """The reason code of a 5.0 PUBACK, PUBREC, PUBREL or PUBCOMP (0 when left out)."""
    return pkt[4] if len(pkt) > 4 else 0


def receive_maximum(count):
    """The 5.0 Receive Maximum property of a CONNECT."""
    return bytes([0x21]) + struct.pack("!H", count)


def disconnect_reason(pkt):
    """The reason code of a DISCONNECT packet (0 when the packet omits it)."""
    assert pkt[0] == DISCONNECT, pkt.hex()
    return pkt[2] if len(pkt) > 2 else 0


def _read_varint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


# Property identifier -> encoding, for the properties a CONNACK or PUBLISH
# may carry.
_PROPERTY_KINDS = {
    0x01: "u8", 0x02: "u32", 0x03: "str", 0x08: "str", 0x09: "bin", 0x0B: "varint", 0x23: "u16",
    0x11: "u32", 0x12: "str", 0x13: "u16", 0x15: "str", 0x16: "bin", 0x17: "u8",
    0x19: "u8", 0x1A: "str", 0x1C: "str", 0x1F: "str", 0x21: "u16", 0x22: "u16",
    0x24: "u8", 0x25: "u8", 0x26: "pair", 0x27: "u32", 0x28: "u8", 0x29: "u8", 0x2A: "u8",
}


def parse_properties(data):
    """Decodes a 5.0 property block into {identifier: value} (lists for repeats)."""
    props, pos = {}, 0
    while pos < len(data):
        ident, pos = _read_varint(data, pos)
        kind = _PROPERTY_KINDS[ident]
        if kind == "varint":
            value, pos = _read_varint(data, pos)
        elif kind in ("u8", "u16", "u32"):
            size = {"u8": 1, "u16": 2, "u32": 4}[kind]
            value = int.from_bytes(data[pos:pos + size], "big")
            pos += size
        else:
            count = 2 if kind == "pair" else 1
            items = []
            for _ in range(count):
                length = struct.unpack_from("!H", data, pos)[0]
                items.append(data[pos + 2:pos + 2 + length])
                pos += 2 + length
            value = items[0].decode() if kind == "str" else items[0] if kind == "bin" else tuple(items)
        props.setdefault(ident, []).append(value)
    return {k: v[0] if len(v) == 1 else v for k, v in props.items()}


def parse_connack(pkt, version):
    """(session present, return/reason code, properties) of a CONNACK packet."""
    assert pkt[0] == CONNACK, pkt.hex()
    length, pos = _read_varint(pkt, 1)
    body = pkt[pos:pos + length]
    props = {}
    if version == 5 and len(body) > 2:
        props_len, props_pos = _read_varint(body, 2)
        props = parse_properties(body[props_pos:props_pos + props_len])
    return bool(body[0] & 1), body[1], props


@dataclass
class Publish:
    topic: str
    payload: bytes
    qos: int
    dup: bool
    retain: bool
    packet_id: int  # 0 for QoS 0
    properties: dict


def parse_publish(pkt, version):
    """The fields of a PUBLISH packet; 5.0 properties as parse_properties gives them."""
    assert pkt[0] & 0xF0 == PUBLISH, pkt.hex()
    flags = pkt[0] & 0x0F
    qos = (flags >> 1) & 3
    length, pos = _read_varint(pkt, 1)
    body = pkt[pos:pos + length]
    topic_len = struct.unpack_from("!H", body, 0)[0]
    topic = body[2:2 + topic_len].decode()
    pos = 2 + topic_len
    packet_id = 0
    if qos:
        packet_id = struct.unpack_from("!H", body, pos)[0]
        pos += 2
    props = {}
    if version == 5:
        props_len, pos = _read_varint(body, pos)
        props = parse_properties(body[pos:pos + props_len])
        pos += props_len
    return Publish(topic, bytes(body[pos:]), qos, bool(flags & 8), bool(flags & 1), packet_id, props)


class Closed(Exception):
    """The peer closed the connection."""


class RawConnection:
    """A plain TCP connection that reads whole MQTT packets."""

    def __init__(self, host, port, timeout=5.0, receive_buffer=None, source=None):
        """`receive_buffer` sets SO_RCVBUF before connecting, which bounds the
        window the peer may fill while this side does not read; `source`
        binds the local end to that address (e.g. another loopback one)."""
        if receive_buffer is None:
            bind = (source, 0) if source else None
            self.sock = socket.create_connection((host, port), timeout=timeout, source_address=bind)
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            self.sock.settimeout(timeout)
            self.sock.connect((host, port))
        self._buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no complete packet in time")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise Closed()
        self._buffer += chunk

    def read_packet(self, timeout=5.0):
        """The next whole packet as raw bytes; raises Closed at end of stream."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self._buffer) >= 2:
                length, shift, pos = 0, 0, 1
                while pos < len(self._buffer) and pos <= 4:
                    byte = self._buffer[pos]
                    length |= (byte & 0x7F) << shift
                    shift += 7
                    pos += 1
                    if not byte & 0x80:
                        end = pos + length
                        if len(self._buffer) >= end:
                            whole, self._buffer = self._buffer[:end], self._buffer[end:]
                            return whole
                        break
            self._fill(deadline)

    def wait_closed(self, timeout=5.0):
        """Every packet the peer sent before it closed the connection."""
        received = []
        while True:
            try:
                received.append(self.read_packet(timeout))
            except Closed:
                return received

    def connect(self, client_id, version=4, **options):
        """Sends a CONNECT and returns the CONNACK bytes."""
        self.send(connect(client_id, version, **options))
        reply = self.read_packet()
        assert reply[0] == CONNACK, reply.hex()
        return reply

    def subscribe(self, topic_filter, qos, version=4, packet_id=1):
        """Sends a SUBSCRIBE and returns the SUBACK bytes."""
        self.send(subscribe(topic_filter, qos, version, packet_id=packet_id))
        reply = self.read_packet()
        assert reply[0] == SUBACK, reply.hex()
        return reply

    def close(self):
        self.sock.close()
