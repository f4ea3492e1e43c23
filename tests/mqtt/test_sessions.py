"""Sessions that outlive their connection: what a persistent session keeps
while its client is away, exactly-once delivery across a reconnection,
retransmission within a connection, the expiry of queued messages and of the
session itself, and what a kick does to a session."""

import time

import pytest
import wire
from conftest import drain, persistent, properties
from paho.mqtt.packettypes import PacketTypes


def raw_persistent(version, expiry=300):
    """As persistent(), for a raw CONNECT."""
    if version == 5:
        return {"clean": False, "properties": wire.four_byte_property(wire.SESSION_EXPIRY_INTERVAL, expiry)}
    return {"clean": False}


def session_present(c):
    return c.connack[0]["session present"]


# -- Messages published while the client is away --------------------------------

@pytest.mark.parametrize("qos", [1, 2])
def test_persistent_session_gets_what_was_published_while_away(client, version, qos):
    sub = client("away", version, **persistent(version))
    assert session_present(sub) == 0
    sub.subscribe("away/#", 2)
    sub.disconnect()

    pub = client("pub", version)
    for i in range(3):
        pub.publish(f"away/{i}", str(i).encode(), qos)

    back = client("away", version, **persistent(version))
    assert session_present(back) == 1
    got = [back.get() for _ in range(3)]
    # In publication order [MQTT-4.6.0-6], at the publication's QoS.
    assert [(m.topic, m.payload, m.qos) for m in got] == [(f"away/{i}", str(i).encode(), qos) for i in range(3)]
    # The subscription itself came back with the session: no SUBSCRIBE was sent.
    pub.publish("away/live", b"live", qos)
    assert back.get().payload == b"live"


def test_v5_session_without_expiry_ends_with_its_connection(client):
    # Clean Start 0 alone does not keep a 5.0 session: its expiry is 0.
    sub = client("brief", 5, **persistent(5, expiry=0))
    sub.subscribe("brief/t", 1)
    sub.disconnect()
    client("pub", 5).publish("brief/t", b"lost", 1)

    back = client("brief", 5, **persistent(5))
    assert session_present(back) == 0
    back.subscribe("marker", 1)
    client("pub2", 5).publish("marker", b"", 1)
    assert [m.topic for m in drain(back, "marker")] == ["marker"]


# -- QoS 2 across a reconnection ------------------------------------------------

def pubcomp_reason(pkt):
    assert pkt[0] == wire.PUBCOMP, pkt.hex()
    return pkt[4] if len(pkt) > 4 else 0


@pytest.mark.parametrize("resend_publish", [True, False], ids=["publish-again", "pubrel-only"])
def test_inbound_qos2_is_delivered_once_across_a_reconnection(client, raw, version, resend_publish):
    sub = client("sub", version)
    sub.subscribe("x/once", 2)

    first = raw()
    first.connect("pub", version, **raw_persistent(version))
    first.send(wire.publish("x/once", b"one", version, qos=2, packet_id=7))
    assert first.read_packet()[0] == wire.PUBREC
    first.close()  # the PUBREL never left

    again = raw()
    present, code, _ = wire.parse_connack(again.connect("pub", version, **raw_persistent(version)), version)
    assert (present, code) == (True, 0)
    if resend_publish:
        # The client does not know whether its PUBLISH arrived: it sends it
        # again with DUP and the same packet identifier [MQTT-4.4.0-1].
        again.send(wire.publish("x/once", b"one", version, qos=2, packet_id=7, dup=True))
        assert wire.packet_id_of(again.read_packet()) == 7
    again.send(wire.pubrel(7))
    pubcomp = again.read_packet()
    assert wire.packet_id_of(pubcomp) == 7
    # The session still knew the packet identifier: not 0x92 "not found".
    assert pubcomp_reason(pubcomp) == 0

    again.send(wire.publish("x/once", b"marker", version, qos=2, packet_id=8))
    assert again.read_packet()[0] == wire.PUBREC
    again.send(wire.pubrel(8))
    seen = drain(sub, lambda m: m.payload == b"marker")
    assert [m.payload for m in seen] == [b"one", b"marker"]


def read_publish(conn, version):
    return wire.parse_publish(conn.read_packet(), version)


@pytest.mark.parametrize("stop_after", ["publish", "pubrec"])
def test_outbound_qos2_is_completed_after_a_reconnection(client, raw, version, stop_after):
    first = raw()
    first.connect("sub", version, **raw_persistent(version))
    first.subscribe("x/out", 2, version)
    pub = client("pub", version)
    pub.publish("x/out", b"one", 2)
    delivered = read_publish(first, version)
    assert (delivered.payload, delivered.qos, delivered.dup) == (b"one", 2, False)
    packet_id = delivered.packet_id
    if stop_after == "pubrec":
        first.send(wire.pubrec(packet_id))
        assert first.read_packet() == wire.pubrel(packet_id)
    first.close()

    again = raw()
    present, _, _ = wire.parse_connack(again.connect("sub", version, **raw_persistent(version)), version)
    assert present
    if stop_after == "publish":
        # Unacknowledged: the PUBLISH again, with DUP and its original packet
        # identifier [MQTT-4.4.0-1] [MQTT-3.3.1-1].
        repeated = read_publish(again, version)
        assert (repeated.payload, repeated.qos, repeated.dup, repeated.packet_id) == (b"one", 2, True, packet_id)
        again.send(wire.pubrec(packet_id))
    # Received but not completed: only the PUBREL, never the message again.
    assert again.read_packet() == wire.pubrel(packet_id)
    again.send(wire.pubcomp(packet_id))

    pub.publish("x/out", b"marker", 2)
    marker = read_publish(again, version)
    assert (marker.payload, marker.dup) == (b"marker", False)


@pytest.mark.broker_options("--retry-interval", 1, "--send-timeout", 1)
def test_only_v311_deliveries_are_retried_while_connected(broker, client, raw, version):
    if not broker.is_ours:
        pytest.skip("mosquitto 2.0 retries only on reconnection; the interval is our broker's")
    sub = raw()
    sub.connect("sub", version, keepalive=0)
    sub.subscribe("r/t", 1, version)
    pub = client("pub", version)
    pub.publish("r/t", b"one", 1)
    first = read_publish(sub, version)
    assert not first.dup
    if version == 4:
        # Unacknowledged for the retry interval: sent again, DUP set.
        again = read_publish(sub, version)
        assert (again.payload, again.dup, again.packet_id) == (b"one", True, first.packet_id)
        sub.send(wire.puback(first.packet_id))
    else:
        # 5.0 resends only on a new connection [MQTT-4.4.0-1]; a few retry
        # intervals pass without one.
        time.sleep(3.5)
    pub.publish("r/t", b"marker", 1)
    assert read_publish(sub, version).payload == b"marker"


# -- Expiry ---------------------------------------------------------------------

def test_queued_messages_expire_and_the_rest_carry_their_remaining_interval(client):
    sub = client("sub", 5, **persistent(5))
    sub.subscribe("e/#", 1)
    sub.disconnect()
    pub = client("pub", 5)
    pub.publish("e/short", b"", 1, props=properties(PacketTypes.PUBLISH, MessageExpiryInterval=1))
    pub.publish("e/long", b"", 1, props=properties(PacketTypes.PUBLISH, MessageExpiryInterval=60))
    pub.publish("e/forever", b"", 1)
    # Long enough for the one-second message to run out on a broker that
    # counts in whole seconds.
    time.sleep(2.2)

    back = client("sub", 5, **persistent(5))
    pub.publish("e/marker", b"", 1)
    got = drain(back, "e/marker")
    # [MQTT-3.3.2-5]: the expired message is not delivered.
    assert [m.topic for m in got] == ["e/long", "e/forever", "e/marker"]
    # [MQTT-3.3.2-6]: what is left of the interval, not the original 60 s.
    assert 50 <= got[0].properties.MessageExpiryInterval < 60
    assert not hasattr(got[1].properties, "MessageExpiryInterval")


@pytest.mark.broker_options("--message-expiry", 1)
def test_queued_messages_expire_after_the_listeners_message_expiry(client, version, ours_only):
    sub = client("sub", version, **persistent(version))
    sub.subscribe("q/#", 1)
    sub.disconnect()
    pub = client("pub", version)
    pub.publish("q/stale", b"", 1)
    if version == 5:
        # Its own longer interval does not outlast the listener's.
        pub.publish("q/own", b"", 1, props=properties(PacketTypes.PUBLISH, MessageExpiryInterval=60))
    time.sleep(2.2)

    back = client("sub", version, **persistent(version))
    pub.publish("q/marker", b"", 1)
    assert [m.topic for m in drain(back, "q/marker")] == ["q/marker"]


@pytest.mark.parametrize("wait", [1.3, 2.5])
def test_expired_session_is_gone_with_its_subscriptions_and_queue(broker, client, wait):
    if wait < 2 and not broker.is_ours:
        pytest.skip("mosquitto looks for expired sessions once a second and may resume one a little late")
    sub = client("short", 5, **persistent(5, expiry=1))
    sub.subscribe("s/#", 1)
    sub.disconnect()
    pub = client("pub", 5)
    pub.publish("s/queued", b"", 1)
    time.sleep(wait)

    back = client("short", 5, **persistent(5))
    assert session_present(back) == 0
    back.subscribe("marker", 1)
    pub.publish("s/after", b"", 1)
    pub.publish("marker", b"", 1)
    assert [m.topic for m in drain(back, "marker")] == ["marker"]


# -- Kicks ----------------------------------------------------------------------

# (flags, 5.0 DISCONNECT reason or None, session present afterwards,
#  subscriptions kept)
KICKS = [
    ("administrative", 0x98, True, True),
    ("none", None, True, True),
    ("clean_start,administrative", 0x98, False, False),
    ("clear_subscriptions,administrative", 0x98, True, False),
]


@pytest.mark.parametrize("flags, reason, present, subscribed", KICKS, ids=[k[0] for k in KICKS])
def test_kick_flags_decide_what_is_left_of_the_session(client, raw, version, ours_only,
                                                       flags, reason, present, subscribed):
    victim = raw()
    victim.connect("victim", version, **raw_persistent(version))
    victim.subscribe("k/t", 1, version)
    admin = client("admin", version)
    admin.subscribe("$control/kicked/victim", 1)
    admin.publish(f"$control/kick-flags/{flags}/victim", b"", 1)
    notice = admin.get()
    assert (notice.topic, notice.payload) == ("$control/kicked/victim", b"kicked")
    packets = victim.wait_closed()
    if version == 5 and reason is not None:
        assert [wire.disconnect_reason(p) for p in packets] == [reason]
    else:
        assert packets == []

    # Published while the client is away, after the kick was applied.
    admin.publish("k/t", b"after the kick", 1)
    back = client("victim", version, **persistent(version))
    assert session_present(back) == int(present)
    back.subscribe("marker", 1)
    admin.publish("marker", b"", 1)
    expected = ["k/t", "marker"] if subscribed else ["marker"]
    assert [m.topic for m in drain(back, "marker")] == expected
