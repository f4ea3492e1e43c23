"""The subscriptions one session may hold, and topics of any depth: a
session's filters beyond the broker's caps (on their number, and on their
levels together) are refused in the SUBACK (shared groups count like any
filter) with a warning for the SUBSCRIBE (not one per filter; further
refusals within the warning interval are only counted), and a topic of as many levels as a
packet can carry is routed like any other."""

import time

import pytest
import wire

CAP = 3
QUOTA_EXCEEDED = {4: 0x80, 5: 0x97}


def warnings_of(broker):
    return [line for line in broker.output if line.startswith("WARN mqtt: ") and "subscription limit" in line]


def wait_for_warnings(broker, count, timeout=5.0):
    """The broker's subscription-limit warnings once there are `count`; they
    are printed after the SUBACK, so they may trail it briefly."""
    deadline = time.monotonic() + timeout
    while len(warnings_of(broker)) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return warnings_of(broker)


def subscribe(conn, entries, version, packet_id):
    conn.send(wire.subscribe_many(entries, version, packet_id=packet_id))
    reply = conn.read_packet()
    assert wire.packet_id_of(reply) == packet_id
    return wire.suback_codes(reply, version)


@pytest.mark.broker_options("--max-subscriptions", CAP)
def test_filters_over_the_cap_are_refused_and_repeats_replace(broker, ours_only, raw, version):
    refused = QUOTA_EXCEEDED[version]
    sub = raw()
    sub.connect("capped", version)
    # One packet: the first three are granted, the group and plain filter over the cap are not.
    assert subscribe(sub, [("a", 0), ("$share/g1/a", 0), ("$share/g2/a", 0), ("$share/g3/a", 0), ("b", 0)],
                     version, 1) == [0, 0, 0, refused, refused]
    assert len(wait_for_warnings(broker, 1)) == 1, "one warning for the packet, not one per filter"

    # At the cap, a filter the session holds is replaced (here at a new QoS); new group names are refused.
    assert subscribe(sub, [("a", 1), ("$share/g4/a", 0)], version, 2) == [1, refused]

    # Leaving a group makes room for one more.
    sub.send(wire.unsubscribe(["$share/g1/a", "never/held"], version, packet_id=3))
    assert sub.read_packet()[0] == wire.UNSUBACK
    assert subscribe(sub, [("$share/g4/a", 0), ("$share/g5/a", 0)], version, 4) == [0, refused]

    # The session holds "a", g2 and g4: three copies of each message, no more.
    pub = raw()
    pub.connect("pub", version)
    pub.send(wire.publish("a", b"x", version))
    pub.send(wire.publish("a", b"marker", version))
    payloads = []
    while payloads.count(b"marker") < 3:
        payloads.append(wire.parse_publish(sub.read_packet(), version).payload)
    assert payloads.count(b"x") == 3
    # The later refusals came within the warning interval: counted, not logged again.
    assert len(warnings_of(broker)) == 1

    # Another session has a cap of its own.
    other = raw()
    other.connect("other", version)
    assert subscribe(other, [("a", 0), ("$share/g1/a", 0), ("c", 0)], version, 1) == [0, 0, 0]


@pytest.mark.broker_options("--max-subscription-levels", 10)
def test_filters_over_the_level_budget_are_refused(broker, ours_only, raw, version):
    refused = QUOTA_EXCEEDED[version]
    sub = raw()
    sub.connect("levels", version)
    # 8 levels held; 3 more (shared: `$share/g` counts) would make 11; 2 more make 10.
    assert subscribe(sub, [("a/b/c/d/e/f/g/h", 0), ("x/y/z", 0), ("$share/g/q", 0), ("q/r", 0)],
                     version, 1) == [0, refused, refused, 0]
    assert subscribe(sub, [("q/r", 1)], version, 2) == [1]
    # One filter deeper than the whole budget is refused on its own.
    other = raw()
    other.connect("deep", version)
    assert subscribe(other, [("/" * 10, 0), ("/" * 9, 0)], version, 1) == [refused, 0]
    assert len(wait_for_warnings(broker, 1)) == 1


def test_topic_of_the_most_levels_a_packet_can_carry_is_routed(ours_only, client, version):
    # A topic is at most 65,535 bytes: all slashes, that is 65,536 empty levels.
    topic = "/" * 65_535
    wildcards = "+/" * 32_767 + "#"
    sub = client("deep", version)
    for topic_filter in (topic, wildcards, "#"):
        assert sub.subscribe(topic_filter, 1) == 1
    pub = client("pub", version)
    pub.publish(topic, b"deep", 1)
    got = sub.get()
    assert (got.topic, got.payload) == (topic, b"deep")
    # The three subscriptions overlap, so the session gets one copy.
    pub.publish("marker", b"marker", 1)
    assert sub.get().payload == b"marker"
