"""Will messages: published when a connection ends without DISCONNECT,
discarded after a normal one."""

import pytest
import wire
from conftest import drain


@pytest.fixture
def will_watcher(client, version):
    sub = client("watcher", version)
    sub.subscribe("will/t", 1)
    sub.subscribe("marker", 1)
    return sub


def connect_with_will(raw, version):
    conn = raw()
    conn.connect("mortal", version, will=("will/t", b"gone"))
    return conn


def test_will_is_published_when_the_socket_just_closes(raw, version, will_watcher):
    connect_with_will(raw, version).close()
    msg = will_watcher.get()
    assert (msg.topic, msg.payload) == ("will/t", b"gone")


@pytest.mark.parametrize("version, reason, published", [
    (4, None, False),
    (5, None, False),
    (5, 0x04, True),  # disconnect with will message
], ids=["v311", "v5", "v5-with-will"])
def test_disconnect_decides_the_will(raw, client, version, will_watcher, reason, published):
    conn = connect_with_will(raw, version)
    conn.send(wire.disconnect(reason))
    # Once the broker has closed its side, it has decided on the will.
    assert conn.wait_closed() == []
    client("pub", version).publish("marker", b"", 1)
    topics = [m.topic for m in drain(will_watcher, "marker")]
    assert ("will/t" in topics) == published
