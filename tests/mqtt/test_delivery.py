"""Routing of publications: QoS levels, overlapping and removed subscriptions,
`$` topics, shared subscriptions, no-local and topic aliases.

Absence is shown with a marker: a later publication from the same client that
the subscriber does receive, so whatever should not arrive would have come
before it.
"""

import queue

import pytest
import wire
from conftest import TIMEOUT, drain, properties
from paho.mqtt.packettypes import PacketTypes


@pytest.mark.parametrize("sub_qos", [0, 1, 2])
def test_delivery_qos_is_the_lower_of_publication_and_subscription(client, version, sub_qos):
    sub = client("sub", version)
    assert sub.subscribe("q/t", sub_qos) == sub_qos
    pub = client("pub", version)
    for pub_qos in (0, 1, 2):
        pub.publish("q/t", str(pub_qos).encode(), pub_qos)
    got = sorted((sub.get() for _ in range(3)), key=lambda m: m.payload)
    assert [(m.payload, m.qos) for m in got] == [
        (str(q).encode(), min(q, sub_qos)) for q in (0, 1, 2)]


def test_qos2_retransmission_is_delivered_exactly_once(client, raw, version):
    sub = client("sub", version)
    sub.subscribe("x/once", 2)
    pub = raw()
    pub.connect("pub", version)
    # The publisher resends its PUBLISH (DUP set, same packet id) before
    # PUBREL, as after a lost PUBREC; the broker must not deliver it twice.
    pub.send(wire.publish("x/once", b"one", version, qos=2, packet_id=7))
    assert pub.read_packet()[0] == wire.PUBREC
    pub.send(wire.publish("x/once", b"one", version, qos=2, packet_id=7, dup=True))
    assert pub.read_packet()[0] == wire.PUBREC
    pub.send(wire.pubrel(7))
    assert pub.read_packet()[0] == wire.PUBCOMP
    # The marker takes the same QoS 2 path, so it cannot overtake a copy.
    pub.send(wire.publish("x/once", b"marker", version, qos=2, packet_id=8))
    assert pub.read_packet()[0] == wire.PUBREC
    pub.send(wire.pubrel(8))
    seen = drain(sub, lambda m: m.payload == b"marker")
    assert [(m.payload, m.qos) for m in seen] == [(b"one", 2), (b"marker", 2)]


def test_overlapping_subscriptions_give_one_copy_at_the_highest_qos(client, version, mosquitto_deviates):
    mosquitto_deviates("2.0 sends its single copy at the first matching subscription's QoS")
    sub = client("sub", version)
    sub.subscribe("o/+", 1, sub_id=1)
    sub.subscribe("o/#", 2, sub_id=2)
    pub = client("pub", version)
    pub.publish("o/x", b"payload", 2)
    # At QoS 2 like the copy, so the marker cannot overtake it.
    pub.publish("o/marker", b"", 2)
    copies = [m for m in drain(sub, "o/marker") if m.topic == "o/x"]
    assert len(copies) == 1
    assert copies[0].qos == 2
    if version == 5:
        # [MQTT-3.3.4-3]: a single copy carries every matching subscription's identifier.
        assert sorted(copies[0].subscription_ids) == [1, 2]


def test_unsubscribe_stops_delivery(client, version):
    sub = client("sub", version)
    sub.subscribe("u/a", 1)
    sub.subscribe("u/b", 1)
    pub = client("pub", version)
    pub.publish("u/a", b"before", 1)
    assert sub.get().payload == b"before"
    sub.unsubscribe("u/a")
    pub.publish("u/a", b"after", 1)
    pub.publish("u/b", b"marker", 1)
    assert [m.topic for m in drain(sub, "u/b")] == ["u/b"]


@pytest.mark.parametrize("topic_filter, matches_dollar_topic", [
    ("#", False),
    ("+/y", False),
    ("+/#", False),
    ("$x/#", True),
    ("$x/+", True),
    ("$x/y", True),
])
def test_dollar_topics_match_only_filters_that_name_them(client, version, topic_filter, matches_dollar_topic):
    sub = client("sub", version)
    sub.subscribe(topic_filter)
    sub.subscribe("plain/y")
    pub = client("pub", version)
    pub.publish("$x/y", b"dollar", 1)
    pub.publish("plain/y", b"marker", 1)
    topics = [m.topic for m in drain(sub, "plain/y")]
    assert ("$x/y" in topics) == matches_dollar_topic


def test_shared_subscription_gives_each_message_to_one_member(client):
    inbox = queue.Queue()
    members = [client(f"member{i}", 5, inbox=inbox) for i in range(2)]
    for member in members:
        member.subscribe("$share/g/s/t", 1)
    plain = client("plain", 5)
    plain.subscribe("s/t", 1)
    pub = client("pub", 5)
    count = 20
    for i in range(count):
        pub.publish("s/t", str(i).encode(), 1)

    # A plain subscription beside the group still gets everything.
    assert sorted(int(plain.get().payload) for _ in range(count)) == list(range(count))
    shared = [inbox.get(timeout=TIMEOUT) for _ in range(count)]
    assert sorted(int(m.payload) for m in shared) == list(range(count))
    assert {m.receiver for m in shared} == {"member0", "member1"}


@pytest.mark.parametrize("no_local, own_delivered", [(True, False), (False, True)])
def test_no_local_suppresses_own_publications(client, no_local, own_delivered):
    me = client("me", 5)
    me.subscribe("n/t", 1, no_local=no_local)
    other = client("other", 5)
    other.subscribe("n/t", 1)
    me.publish("n/t", b"mine", 1)
    assert other.get().payload == b"mine"
    other.publish("n/t", b"marker", 1)
    payloads = [m.payload for m in drain(me, lambda m: m.payload == b"marker")]
    assert (b"mine" in payloads) == own_delivered


def test_client_topic_alias_is_resolved_for_subscribers(client):
    sub = client("sub", 5)
    sub.subscribe("a/long/topic", 1)
    pub = client("pub", 5)
    pub.publish("a/long/topic", b"first", 1, props=properties(PacketTypes.PUBLISH, TopicAlias=1))
    pub.publish("", b"second", 1, props=properties(PacketTypes.PUBLISH, TopicAlias=1))
    got = [sub.get(), sub.get()]
    assert [(m.topic, m.payload) for m in got] == [("a/long/topic", b"first"), ("a/long/topic", b"second")]


def test_unknown_topic_alias_closes_the_connection(raw):
    conn = raw()
    conn.connect("aliaser", 5)
    conn.send(wire.publish("", b"lost", 5, properties=wire.topic_alias(3)))
    # A protocol error: a DISCONNECT before the close says 0x82 (or 0x94,
    # topic alias invalid), if the broker sends one at all.
    assert all(wire.disconnect_reason(p) in (0x82, 0x94) for p in conn.wait_closed())


def test_deliveries_of_repeated_lengths_arrive_whole(raw):
    # With Nagle's algorithm on, the broker may send a write of the same
    # length as the one before it less one byte, and that byte with the next
    # write: the stream must still carry every packet whole and in order.
    sub = raw()
    sub.connect("sub")
    sub.subscribe("len/t", 0)
    pub = raw()
    pub.connect("pub")
    payloads = [b"L" * 2000] + [bytes([65 + i % 26]) * 600 for i in range(6)]
    for payload in payloads:
        pub.send(wire.publish("len/t", payload))
        # One write per message: each is read before the next is sent.
        assert wire.parse_publish(sub.read_packet(), 4).payload == payload
    burst = [bytes([97 + i % 26]) * 600 for i in range(40)]
    for _ in range(3):
        pub.send(b"".join(wire.publish("len/t", payload) for payload in burst))
        assert [wire.parse_publish(sub.read_packet(), 4).payload for _ in burst] == burst
