"""Connection set-up: CONNACK contents, client identifiers, refused protocol
levels, keep-alive pings and session resumption."""

import time

import pytest
import wire
from conftest import drain, properties
from paho.mqtt.packettypes import PacketTypes

TOPIC_ALIAS_MAXIMUM = 0x22
RECEIVE_MAXIMUM = 0x21
ASSIGNED_CLIENT_IDENTIFIER = 0x12


def test_connack_for_a_clean_session(raw, version):
    conn = raw()
    present, code, props = wire.parse_connack(conn.connect("fresh", version), version)
    assert (present, code) == (False, 0)
    if version == 5:
        # Both limits are announced so a client need not assume the defaults.
        assert props.get(TOPIC_ALIAS_MAXIMUM, 0) > 0
        assert props.get(RECEIVE_MAXIMUM, 0) > 0


@pytest.mark.parametrize("version, clean, accepted", [
    (4, True, True),
    (4, False, False),  # [MQTT-3.1.3-8]: identifier rejected, return code 2
    (5, True, True),
])
def test_empty_client_identifier(raw, version, clean, accepted):
    conn = raw()
    present, code, props = wire.parse_connack(conn.connect("", version, clean=clean), version)
    if not accepted:
        assert code == 0x02
        assert conn.wait_closed() == []
        return
    assert (present, code) == (False, 0)
    if version == 5:
        # [MQTT-3.2.2-16]: the server tells the client the identifier it assigned.
        assert props.get(ASSIGNED_CLIENT_IDENTIFIER)


@pytest.mark.parametrize("protocol_name, level", [
    ("MQIsdp", 3),
    ("MQTT", 3),
    ("MQTT", 6),
])
def test_unsupported_protocol_level_is_refused(raw, broker, protocol_name, level):
    if protocol_name == "MQIsdp" and not broker.is_ours:
        pytest.skip("mosquitto also speaks MQTT 3.1")
    conn = raw()
    conn.send(wire.connect("old", level, protocol_name=protocol_name))
    # [MQTT-3.1.2-2]: 3.1.1 return code 1, or the 5.0 reason 0x84; then the
    # connection closes.
    assert conn.wait_closed() in ([bytes.fromhex("20020001")], [bytes.fromhex("2003008400")])


def test_pingreq_is_answered_and_keeps_the_connection_alive(raw, version):
    conn = raw()
    conn.connect("pinger", version, keepalive=1)
    # Four pings spaced half the keep-alive apart outlast the 1.5 s grace.
    for _ in range(4):
        time.sleep(0.5)
        conn.send(wire.PINGREQ)
        assert conn.read_packet() == wire.PINGRESP


def test_silent_client_is_closed_after_its_keep_alive(raw, version):
    conn = raw()
    conn.connect("silent", version, keepalive=1)
    packets = conn.wait_closed(timeout=10)
    # 5.0 may say why: 0x8D keep-alive timeout.
    assert all(wire.disconnect_reason(p) == 0x8D for p in packets)


# A handshake that never completes ends at whichever of the two time-outs
# comes first: the handshake's, counted from the connection, or the idle
# one, counted from the last byte read.
@pytest.mark.parametrize("stalled", [
    pytest.param(b"", marks=pytest.mark.broker_options("--handshake-timeout", 1, "--idle-timeout", 60),
                 id="silent-handshake-timeout"),
    pytest.param(wire.connect("stalled")[:7],
                 marks=pytest.mark.broker_options("--handshake-timeout", 60, "--idle-timeout", 1),
                 id="half-connect-idle-timeout"),
])
def test_connection_that_never_completes_its_connect_is_closed(raw, ours_only, stalled):
    conn = raw()
    conn.send(stalled)
    assert conn.wait_closed(timeout=5) == []


def test_persistent_session_resumes_and_clean_start_discards_it(client, version):
    expiry = {"props": properties(PacketTypes.CONNECT, SessionExpiryInterval=300)} if version == 5 else {}
    durable = client("durable", version, clean=False, **expiry)
    assert durable.connack[0]["session present"] == 0
    durable.subscribe("s/t", 1)
    durable.disconnect()

    client("pub", version).publish("s/t", b"queued", 1)

    resumed = client("durable", version, clean=False, **expiry)
    assert resumed.connack[0]["session present"] == 1
    msg = resumed.get()
    assert (msg.topic, msg.payload, msg.qos) == ("s/t", b"queued", 1)
    resumed.disconnect()

    clean = client("durable", version, clean=True)
    assert clean.connack[0]["session present"] == 0
    clean.subscribe("marker")
    pub = client("pub2", version)
    pub.publish("s/t", b"after clean start", 1)
    pub.publish("marker", b"", 1)
    assert [m.topic for m in drain(clean, "marker")] == ["marker"]
