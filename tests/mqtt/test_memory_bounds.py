"""What one client can make the broker hold is bounded: the bytes queued for
offline sessions (per session and in all), how long they stay queued, the
retained messages, the decoded size of a packet's properties and the
publications a client may leave unacknowledged. Each bound gives the client
a clear refusal and the broker one warning line; other clients go on.

The bounds are our broker's own (mosquitto's defaults differ), so these
tests run against it only. Resident memory is read from /proc; the broker
runs with a fixed mmap threshold, so that freed payload buffers leave its
resident set at once and the figures show what it holds."""

import time

import pytest
import wire
from conftest import drain, persistent
import proc

MIB = 1024 * 1024
PAYLOAD = 1_000_000  # a PUBLISH of it stays under the 1 MiB maximum packet size


@pytest.fixture(autouse=True)
def fixed_mmap_threshold(monkeypatch):
    """Buffers of 64 KiB and more are mapped and unmapped one by one, instead
    of staying in the heap once freed (set before the broker starts)."""
    monkeypatch.setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536")


def warnings_of(broker, text):
    return [line for line in broker.output if line.startswith("WARN mqtt: ") and text in line]


def wait_for_warning(broker, text, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not warnings_of(broker, text):
        assert time.monotonic() < deadline, f"no warning with {text!r}: {broker.output}"
        time.sleep(0.05)


def offline_subscriber(client, client_id, topic_filter, version=5):
    """A persistent session subscribed at QoS 1, left without a connection."""
    sub = client(client_id, version, **persistent(version))
    sub.subscribe(topic_filter, 1)
    sub.disconnect()


@pytest.mark.broker_options("--max-queue-bytes", 8 * MIB)
def test_queue_byte_bound_holds_memory_of_an_offline_session(broker, ours_only, client):
    offline_subscriber(client, "sub", "big/t")
    pub = client("pub", 5)
    pub.publish("warm/up", bytes(PAYLOAD), 1)
    before = proc.status_bytes(broker.proc.pid, "VmRSS")
    for _ in range(200):
        pub.publish("big/t", bytes(PAYLOAD), 1)
    # 200 MB were published at the session; it holds no more than its bound.
    assert proc.status_bytes(broker.proc.pid, "VmRSS") - before < 40 * MIB
    wait_for_warning(broker, "queue of client sub at its bound")

    back = client("sub", 5, **persistent(5))
    pub.publish("big/t", b"marker", 1)
    got = drain(back, lambda m: m.payload == b"marker")
    # The oldest that fitted, in order; the others were dropped.
    assert 5 <= len(got) - 1 <= 8
    assert all(len(m.payload) == PAYLOAD for m in got[:-1])


@pytest.mark.broker_options("--max-queue-bytes", 64 * MIB, "--max-queued-bytes-total", int(2.5 * MIB))
def test_all_queues_share_one_bound_and_get_room_back(broker, ours_only, client):
    offline_subscriber(client, "a", "a/t")
    offline_subscriber(client, "b", "b/t")
    pub = client("pub", 5)
    pub.publish("a/t", bytes(PAYLOAD), 1)
    pub.publish("a/t", bytes(PAYLOAD), 1)
    pub.publish("b/t", bytes(PAYLOAD), 1)  # over the total: dropped
    pub.publish("b/t", b"marker", 1)
    wait_for_warning(broker, "queue of client b at its bound")

    a = client("a", 5, **persistent(5))
    pub.publish("a/t", b"marker", 1)
    assert [len(m.payload) for m in drain(a, lambda m: m.payload == b"marker")] == [PAYLOAD, PAYLOAD, 6]
    # What a took is room for b again.
    pub.publish("b/t", bytes(PAYLOAD), 1)
    b = client("b", 5, **persistent(5))
    pub.publish("b/t", b"end", 1)
    assert [len(m.payload) for m in drain(b, lambda m: m.payload == b"end")] == [6, PAYLOAD, 3]


@pytest.mark.broker_options("--message-expiry", 3, "--expiry-sweep-interval", 1)
def test_expired_messages_of_offline_sessions_give_their_memory_back(broker, ours_only, client, raw):
    offline_subscriber(client, "sub", "old/t")
    pub = raw()
    pub.connect("pub", 5)
    pub.send(wire.publish("warm/up", bytes(PAYLOAD), 5, qos=1, packet_id=1))
    pub.read_packet()
    before = proc.status_bytes(broker.proc.pid, "VmRSS")
    # Sent without waiting for each PUBACK, well within the queue expiry.
    pub.send(b"".join(wire.publish("old/t", bytes(PAYLOAD), 5, qos=1, packet_id=i) for i in range(1, 61)))
    assert [wire.packet_id_of(pub.read_packet()) for _ in range(60)] == list(range(1, 61))
    assert proc.status_bytes(broker.proc.pid, "VmRSS") - before > 40 * MIB, "the queue holds the messages"

    # Without the client coming back, the sweep drops them once expired.
    deadline = time.monotonic() + 15
    while proc.status_bytes(broker.proc.pid, "VmRSS") - before > 20 * MIB:
        assert time.monotonic() < deadline, "expired queued messages still held"
        time.sleep(0.2)
    back = client("sub", 5, **persistent(5))
    pub.send(wire.publish("old/t", b"marker", 5, qos=1, packet_id=61))
    assert [m.payload for m in drain(back, lambda m: m.payload == b"marker")] == [b"marker"]


@pytest.mark.broker_options("--max-retained-messages", 2)
def test_retained_bound_refuses_a_new_topic(broker, ours_only, client, raw, version):
    watcher = client("watcher", 5)
    watcher.subscribe("r/#", 1)
    pub = raw()
    pub.connect("pub", version)
    for packet_id, topic in [(1, "r/1"), (2, "r/2")]:
        pub.send(wire.publish(topic, b"kept", version, qos=1, packet_id=packet_id, retain=True))
        ack = pub.read_packet()
        assert ack[0] == wire.PUBACK and wire.reason_code(ack) == 0x00

    pub.send(wire.publish("r/3", b"third", version, qos=1, packet_id=3, retain=True))
    ack = pub.read_packet()
    assert ack[0] == wire.PUBACK
    if version == 5:
        # Refused with 0x97 Quota exceeded, at QoS 1 and 2, and not delivered.
        assert wire.reason_code(ack) == 0x97
        pub.send(wire.publish("r/3", b"third", 5, qos=2, packet_id=4, retain=True))
        ack = pub.read_packet()
        assert ack[0] == wire.PUBREC and wire.reason_code(ack) == 0x97
        wait_for_warning(broker, "was refused")
    else:
        # 3.1.1 cannot hear a refusal: delivered, but not retained.
        assert ack == wire.puback(3)
        wait_for_warning(broker, "was delivered but not retained")
    # Replacing a retained message by one no larger still works.
    pub.send(wire.publish("r/1", b"new", version, qos=1, packet_id=5, retain=True))
    pub.read_packet()
    expected = [b"kept", b"kept", b"new"] if version == 5 else [b"kept", b"kept", b"third", b"new"]
    assert [m.payload for m in drain(watcher, lambda m: m.payload == b"new")] == expected

    late = client("late", 5)
    late.subscribe("r/#", 1)
    pub.send(wire.publish("r/end", b"marker", version))
    got = drain(late, "r/end")
    assert sorted((m.topic, m.payload, m.retain) for m in got[:-1]) == [("r/1", b"new", True), ("r/2", b"kept", True)]


@pytest.mark.parametrize("where", ["PUBLISH", "CONNECT"])
def test_property_flood_ends_the_connection_with_packet_too_large(broker, ours_only, client, raw, where):
    watcher = client("watcher", 5)
    watcher.subscribe("p/t", 1)
    # 200,000 empty User Properties: a megabyte on the wire, many more decoded.
    flood = wire.user_property("", "") * 200_000
    conn = raw()
    if where == "CONNECT":
        conn.send(wire.connect("flooder", 5, properties=flood))
        reply = conn.read_packet()
        assert wire.parse_connack(reply, 5)[1] == 0x95
    else:
        conn.connect("flooder", 5)
        conn.send(wire.publish("p/t", b"x", 5, qos=1, properties=flood))
        assert wire.disconnect_reason(conn.read_packet()) == 0x95
    assert conn.wait_closed() == []
    wait_for_warning(broker, "packet properties larger than allowed")

    # A publication with a few properties, from another client, goes through.
    other = raw()
    other.connect("fine", 5)
    other.send(wire.publish("p/t", b"fine", 5, qos=1, properties=wire.user_property("k", "v")))
    assert wire.reason_code(other.read_packet()) == 0x00
    assert watcher.get().payload == b"fine"


def test_receive_maximum_is_advertised_and_enforced(broker, ours_only, raw, version):
    conn = raw()
    connack = conn.connect("eager", version)
    if version == 5:
        assert wire.parse_connack(connack, 5)[2][0x21] == 128
    # 128 QoS 2 publications awaiting PUBREL are allowed; the 129th is one too many.
    for packet_id in range(1, 130):
        conn.send(wire.publish("rm/t", b"x", version, qos=2, packet_id=packet_id))
    received = conn.wait_closed()
    pubrecs = [p for p in received if p[0] == wire.PUBREC]
    assert [wire.packet_id_of(p) for p in pubrecs] == list(range(1, 129))
    rest = received[len(pubrecs):]
    if version == 5:
        assert [wire.disconnect_reason(p) for p in rest] == [0x93]
    else:
        assert rest == []  # 3.1.1: closed without a word
    wait_for_warning(broker, "more unacknowledged QoS 1/2 publications than Receive Maximum")
