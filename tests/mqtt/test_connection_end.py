"""Connections the broker ends: take-over by the same client identifier, an
administrative kick, and malformed input, which must cost only the offending
connection."""

import pytest
import wire
from conftest import drain


def assert_closed_with(conn, version, reason):
    """The connection closes; a 5.0 client is first told `reason`."""
    packets = conn.wait_closed()
    if version == 5:
        assert [wire.disconnect_reason(p) for p in packets] == [reason]
    else:
        assert packets == []


def test_second_connection_with_the_same_id_takes_over(raw, client, version, mosquitto_deviates):
    first = raw()
    first.connect("twin", version)
    second = client("twin", version)
    if version == 5:
        mosquitto_deviates("2.0 closes the old connection without DISCONNECT 0x8E")
    assert_closed_with(first, version, 0x8E)
    second.subscribe("still/here", 1)
    second.publish("still/here", b"ok", 1)
    assert second.get().payload == b"ok"


def test_kick_through_the_control_topic(raw, client, version, ours_only):
    victim = raw()
    victim.connect("victim", version)
    bystander = client("bystander", version)
    bystander.subscribe("b/t", 1)
    bystander.publish("$control/kick/victim", b"", 1)
    assert_closed_with(victim, version, 0x98)
    bystander.publish("b/t", b"unharmed", 1)
    assert bystander.get().payload == b"unharmed"


def error_reason(pkt, connected):
    if pkt[0] == wire.CONNACK and not connected:
        return wire.parse_connack(pkt, 5)[1]
    return wire.disconnect_reason(pkt)


def bad_subscribe(first_byte, qos):
    return wire.packet(first_byte, b"\x00\x01" + wire.utf8("a/b") + bytes([qos]))


# (name, connect first?, bytes for the protocol level)
MALFORMED = [
    ("publish-before-connect", False, lambda v: wire.publish("leak", b"x", 4)),
    ("remaining-length-over-four-bytes", False, lambda v: bytes.fromhex("10ffffffff7f")),
    ("reserved-packet-type-0", False, lambda v: bytes.fromhex("0000")),
    ("connect-with-reserved-header-flags", False, lambda v: bytes([0x11]) + wire.connect("bad", v)[1:]),
    ("second-connect", True, lambda v: wire.connect("again", v)),
    ("subscribe-with-wrong-header-flags", True, lambda v: bad_subscribe(0x80, 0)),
    ("subscribe-with-qos-3", True, lambda v: bad_subscribe(0x82, 3) if v == 4 else
        wire.packet(0x82, b"\x00\x01\x00" + wire.utf8("a/b") + b"\x03")),
    ("publish-to-wildcard-topic", True, lambda v: wire.publish("leak/#", b"x", v)),
    ("topic-not-utf8", True, lambda v: wire.publish(b"leak/\xff", b"x", v)),
]


@pytest.mark.parametrize("connect_first, make_bytes", [case[1:] for case in MALFORMED],
                         ids=[case[0] for case in MALFORMED])
def test_malformed_input_closes_only_that_connection(raw, client, version, connect_first, make_bytes):
    healthy = client("healthy", version)
    healthy.subscribe("#", 1)
    bad = raw()
    if connect_first:
        bad.connect("bad", version)
    bad.send(make_bytes(version))
    # A 5.0 broker may explain with an error CONNACK or DISCONNECT; nothing
    # else comes back.
    packets = bad.wait_closed()
    assert version == 5 or packets == []
    assert all(error_reason(p, connect_first) >= 0x80 for p in packets)

    healthy.publish("marker", b"", 1)
    assert [m.topic for m in drain(healthy, "marker")] == ["marker"]
