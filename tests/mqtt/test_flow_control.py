"""Limits on what the broker sends and keeps for a client: the client's
Maximum Packet Size, the per-session queue, and a subscriber that stops
reading, which must be cut off without holding the broker's memory."""

import time

import pytest
from conftest import drain, persistent, properties
from paho.mqtt.packettypes import PacketTypes
import proc

SEND_TIMEOUT = 2
FLOOD_QUEUE = 20


def tcp_state(local_port, remote_port):
    """The state of the IPv4 TCP socket bound to `local_port` and connected to
    `remote_port` on this host, as /proc/net/tcp gives it ("01" is
    ESTABLISHED), or None when there is none."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if int(local.split(":")[1], 16) == local_port and int(remote.split(":")[1], 16) == remote_port:
                return state
    return None


@pytest.mark.parametrize("qos", [0, 1])
def test_client_maximum_packet_size_is_respected(client, qos):
    small = client("small", 5, props=properties(PacketTypes.CONNECT, MaximumPacketSize=128))
    small.subscribe("m/t", qos)
    pub = client("pub", 5)
    pub.publish("m/t", bytes(1024), qos)
    pub.publish("m/t", b"fits", qos)
    # [MQTT-3.1.2-25]: the large one is dropped, not sent; the small one is.
    assert [m.payload for m in drain(small, lambda m: m.payload == b"fits")] == [b"fits"]


def test_offline_queue_keeps_the_oldest_thousand_messages(client, version):
    sub = client("sub", version, **persistent(version))
    sub.subscribe("q/t", 1)
    sub.disconnect()
    pub = client("pub", version)
    for i in range(1100):
        pub.publish("q/t", str(i).encode(), 1)

    back = client("sub", version, **persistent(version))
    pub.publish("q/t", b"marker", 1)
    got = [m.payload for m in drain(back, lambda m: m.payload == b"marker")]
    # The queue holds 1,000 messages; later ones are dropped, so the first
    # thousand arrive, in order, and nothing after them but the marker.
    assert got == [str(i).encode() for i in range(1000)] + [b"marker"]


@pytest.mark.broker_options("--send-timeout", SEND_TIMEOUT, "--max-queue", FLOOD_QUEUE)
@pytest.mark.parametrize("qos", [0, 1])
def test_subscriber_that_stops_reading_is_cut_off(broker, client, raw, qos):
    if not broker.is_ours:
        pytest.skip("mosquitto has no send time-out")
    size, count = 512 * 1024, 400
    memory_bound = 100 * 1024 * 1024
    # The flood is twice the bound: a broker that kept it would exceed it.
    assert size * count >= 2 * memory_bound

    # A small receive buffer: the broker's writes to it soon stall. No
    # keep-alive, so only the send time-out can end it.
    sink = raw(receive_buffer=4096)
    sink.connect("sink", 5, keepalive=0)
    sink.subscribe("flood", qos, 5)
    sink_port = sink.sock.getsockname()[1]
    assert tcp_state(broker.port, sink_port) == "01"
    watcher = client("watcher", 5)
    watcher.subscribe("other", 1)
    pub = client("pub", 5)

    payload = bytes(size)
    for _ in range(count):
        pub.publish("flood", payload, qos)
    flood_end = time.monotonic()

    # The broker ends the stalled connection within the send time-out (with
    # slack for a loaded machine); its socket leaves ESTABLISHED.
    deadline = flood_end + SEND_TIMEOUT + 8
    while tcp_state(broker.port, sink_port) == "01":
        assert time.monotonic() < deadline, "the stalled subscriber was not cut off"
        time.sleep(0.1)
    # What was already on its way still arrives, then the end of the stream.
    sink.wait_closed()

    # The publisher and the other subscribers carry on.
    pub.publish("other", b"still here", 1)
    assert watcher.get().payload == b"still here"
    assert proc.status_bytes(broker.proc.pid, "VmHWM") < memory_bound
