"""MQTT 5.0 publication properties on their way to subscribers, and the will
delay interval."""

import time

import pytest
import wire
from conftest import drain, properties
from paho.mqtt.packettypes import PacketTypes


def test_publication_properties_reach_the_subscriber(client):
    sub = client("sub", 5)
    sub.subscribe("p/t", 1)
    pub = client("pub", 5)
    sent = properties(PacketTypes.PUBLISH,
                      PayloadFormatIndicator=1,
                      ContentType="text/plain",
                      ResponseTopic="p/reply",
                      CorrelationData=b"\x00\x01corr",
                      UserProperty=[("k", "v1"), ("k", "v2"), ("other", "x")],
                      MessageExpiryInterval=120)
    pub.publish("p/t", b"hello", 1, props=sent)
    got = sub.get().properties
    assert got.PayloadFormatIndicator == 1
    assert got.ContentType == "text/plain"
    assert got.ResponseTopic == "p/reply"
    assert got.CorrelationData == b"\x00\x01corr"
    # [MQTT-3.3.2-18]: user properties are forwarded unchanged and in order.
    assert got.UserProperty == [("k", "v1"), ("k", "v2"), ("other", "x")]
    # [MQTT-3.3.2-6]: the interval sent on is what remains of it.
    assert 118 <= got.MessageExpiryInterval <= 120


def test_a_publication_without_properties_gets_none_added(client):
    sub = client("sub", 5)
    sub.subscribe("p/t", 1)
    client("pub", 5).publish("p/t", b"plain", 1)
    got = sub.get().properties
    for name in ("PayloadFormatIndicator", "ContentType", "ResponseTopic",
                 "CorrelationData", "UserProperty", "MessageExpiryInterval"):
        assert not hasattr(got, name), name


def connect_with_delayed_will(raw, session_expiry, will_delay):
    conn = raw()
    conn.connect("mortal", 5, clean=True, will=("will/t", b"gone"),
                 properties=wire.four_byte_property(wire.SESSION_EXPIRY_INTERVAL, session_expiry),
                 will_properties=wire.four_byte_property(wire.WILL_DELAY_INTERVAL, will_delay))
    return conn


@pytest.fixture
def watcher(client):
    sub = client("watcher", 5)
    sub.subscribe("will/t", 1)
    sub.subscribe("marker", 1)
    return sub


def test_will_waits_for_its_delay(raw, client, watcher):
    connect_with_delayed_will(raw, session_expiry=60, will_delay=1).close()
    client("pub", 5).publish("marker", b"", 1)
    # Published right after the end, the marker comes first; the will follows.
    assert [m.topic for m in drain(watcher, "marker")] == ["marker"]
    assert watcher.get().topic == "will/t"


def test_reconnecting_within_the_delay_cancels_the_will(raw, client, watcher):
    connect_with_delayed_will(raw, session_expiry=60, will_delay=2).close()
    # [MQTT-3.1.3-9]: a new connection of the same session before the delay
    # has passed means the will is not sent.
    back = raw()
    back.connect("mortal", 5, clean=False,
                 properties=wire.four_byte_property(wire.SESSION_EXPIRY_INTERVAL, 60))
    back.send(wire.disconnect(0))
    assert back.wait_closed() == []
    pub = client("pub", 5)
    pub.publish("marker", b"", 1)
    drain(watcher, "marker")
    # Past the delay: a second marker shows no will arrived in between.
    time.sleep(2.5)
    pub.publish("marker", b"", 1)
    assert [m.topic for m in drain(watcher, "marker")] == ["marker"]


def test_will_is_sent_at_once_when_the_session_ends_first(raw, client, watcher, mosquitto_deviates):
    mosquitto_deviates("2.0 holds the will for its full delay even when the session has ended")
    # With no session expiry the session ends with the connection, which
    # sends the will without waiting for its delay.
    connect_with_delayed_will(raw, session_expiry=0, will_delay=60).close()
    msg = watcher.get()
    assert (msg.topic, msg.payload) == ("will/t", b"gone")
