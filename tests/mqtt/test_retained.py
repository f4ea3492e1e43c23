"""Retained messages: delivery on subscribe, replacement, clearing, and the
5.0 subscription options that govern them.

A new subscriber first subscribes to its filter (retained messages are sent
then), then to "marker"; a live publication on "marker" ends what it gets.
"""

import pytest
from conftest import drain


def retained_on_subscribe(sub, topic_filter, publisher, **options):
    sub.subscribe(topic_filter, 1, **options)
    sub.subscribe("marker")
    publisher.publish("marker", b"", 1)
    return [m for m in drain(sub, "marker") if m.topic != "marker"]


@pytest.mark.parametrize("publications, topic_filter, expected", [
    ([("r/a", b"one")], "r/a", [("r/a", b"one")]),
    ([("r/a", b"one"), ("r/a", b"two")], "r/a", [("r/a", b"two")]),
    ([("r/a", b"one"), ("r/a", b"")], "r/a", []),
    ([("r/a", b"one"), ("r/b", b"two"), ("r/b/c", b"deep")], "r/+", [("r/a", b"one"), ("r/b", b"two")]),
], ids=["delivered", "replaced", "cleared-by-empty-payload", "wildcard"])
def test_retained_messages_reach_new_subscribers(client, version, publications, topic_filter, expected):
    pub = client("pub", version)
    for topic, payload in publications:
        pub.publish(topic, payload, 1, retain=True)
    got = retained_on_subscribe(client("late", version), topic_filter, pub)
    assert sorted((m.topic, m.payload) for m in got) == expected
    assert all(m.retain for m in got)


def test_live_delivery_to_an_existing_subscription_clears_the_retain_flag(client, version):
    sub = client("early", version)
    sub.subscribe("r/live", 1)
    client("pub", version).publish("r/live", b"now", 1, retain=True)
    msg = sub.get()
    # [MQTT-3.3.1-9]; in 5.0 the same unless Retain As Published is set.
    assert (msg.payload, msg.retain) == (b"now", False)


@pytest.mark.parametrize("retain_handling, on_first, on_repeat", [
    (0, True, True),
    (1, True, False),  # only when the subscription is new
    (2, False, False),
])
def test_retain_handling(client, retain_handling, on_first, on_repeat):
    pub = client("pub", 5)
    pub.publish("r/h", b"kept", 1, retain=True)
    sub = client("sub", 5)
    first = retained_on_subscribe(sub, "r/h", pub, retain_handling=retain_handling)
    repeat = retained_on_subscribe(sub, "r/h", pub, retain_handling=retain_handling)
    assert (bool(first), bool(repeat)) == (on_first, on_repeat)


@pytest.mark.parametrize("retain_as_published", [False, True])
def test_retain_as_published(client, retain_as_published):
    sub = client("sub", 5)
    sub.subscribe("r/rap", 1, retain_as_published=retain_as_published)
    client("pub", 5).publish("r/rap", b"x", 1, retain=True)
    assert sub.get().retain == retain_as_published
