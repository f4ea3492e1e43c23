"""The broker inside zarnic: who may connect, what they may subscribe to and
publish, the server's own notices and forced disconnects."""

import socket
import sqlite3
import threading
import time

import pytest
import requests

from conftest import free_port, full_config_env, wait_for_port
from identity import b64, bearer, logged_in_device, token_claims
from mqtt_device import MqttDevice
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

NOT_AUTHORIZED = {3: 5, 5: 135}
SUBACK_REFUSED = {3: 128, 5: 135}


@pytest.fixture
def zarnic(serving, tmp_path):
    mqtt_port = free_port()
    server = serving(env=full_config_env(ZARNIC__DATABASE__PATH=str(tmp_path / "app.db"),
                                         ZARNIC__MQTT__BIND=f"127.0.0.1:{mqtt_port}"), log="info,zarnic::broker=debug")
    server.mqtt_port = mqtt_port
    server.tmp_path = tmp_path
    wait_for_port("127.0.0.1", mqtt_port)
    return server


@pytest.fixture
def devices():
    made = []

    def _device(port, client_id, password, version=5, username="any"):
        device = MqttDevice(port, client_id, password, version, username)
        made.append(device)
        return device

    yield _device
    for device in made:
        device.stop()


def grant(base, token, publish, subscribe):
    answer = requests.post(f"{base}/relationships", headers=bearer(token), timeout=5,
                           json={"peer_id": "peer", "publish_topics": publish, "subscribe_topics": subscribe})
    assert answer.status_code == 200


def db_of(tmp_path):
    return sqlite3.connect(tmp_path / "app.db", isolation_level=None)


def session_expiry(seconds):
    """CONNECT properties that keep the session this long after the connection."""
    properties = Properties(PacketTypes.CONNECT)
    properties.SessionExpiryInterval = seconds
    return properties


def kick(base, user_id):
    """Suspends the user (which kicks every device) and lifts the suspension again."""
    admin = {"x-admin-key": "test-admin-key"}
    assert requests.post(f"{base}/admin/users/{user_id}/suspend", headers=admin, json={}, timeout=30).status_code == 204
    assert requests.post(f"{base}/admin/users/{user_id}/unsuspend", headers=admin, timeout=5).status_code == 204


def next_second_after(token):
    """Waits until the clock is past the second the token was issued in."""
    time.sleep(max(0, token_claims(token)["iat"] + 1 - time.time()))


def device_with_lists(base, publish, subscribe):
    device, token = logged_in_device(base)
    grant(base, token, publish, subscribe)
    return device, device.login()


@pytest.mark.parametrize("version", [3, 5])
def test_connect_refusals(zarnic, devices, tmp_path, version):
    base, port = zarnic.base_url, zarnic.mqtt_port
    device, token = logged_in_device(base)
    refused = [
        (device.device_id, None, None),  # no credentials at all
        (device.device_id, "not a token", "any"),
        (device.device_id, token + "x", "any"),
        ("another-device", token, "any"),
        ("", token, "any"),
    ]
    for client_id, password, username in refused:
        assert devices(port, client_id, password, version, username).connect() == NOT_AUTHORIZED[version], client_id

    with db_of(tmp_path) as db:
        db.execute("UPDATE users SET suspended = 1 WHERE user_id = ?", (device.user_id,))
    assert devices(port, device.device_id, token, version).connect() == NOT_AUTHORIZED[version]
    with db_of(tmp_path) as db:
        db.execute("UPDATE users SET suspended = 0 WHERE user_id = ?", (device.user_id,))

    # Any user name works with a valid token, an empty one included.
    assert devices(port, device.device_id, token, version, username="").connect() == 0


def test_tokens_issued_before_tokens_valid_from_are_refused(zarnic, devices, tmp_path):
    device, token = logged_in_device(zarnic.base_url)
    iat = token_claims(token)["iat"]
    with db_of(tmp_path) as db:
        db.execute("UPDATE users SET tokens_valid_from = ? WHERE user_id = ?", (iat + 1, device.user_id))
    assert devices(zarnic.mqtt_port, device.device_id, token).connect() == 135
    with db_of(tmp_path) as db:
        db.execute("UPDATE users SET tokens_valid_from = ? WHERE user_id = ?", (iat, device.user_id))
    assert devices(zarnic.mqtt_port, device.device_id, token).connect() == 0


@pytest.mark.parametrize("version", [3, 5])
def test_subscriptions_and_publications_follow_the_token_lists(zarnic, devices, version):
    base, port = zarnic.base_url, zarnic.mqtt_port
    device, token = logged_in_device(base)
    # A shared subscription is judged by its filter after "$share/<group>/".
    grant(base, token, ["room/1", "a/#"], ["room/1", "a/#", "shared/t"])
    token = device.login()
    notify = token_claims(token)["notify_topic"]

    listener = devices(port, device.device_id, token, version)
    assert listener.connect() == 0
    codes = listener.subscribe("room/1", "room/2", "a/#", "a/b", notify, "$share/g/shared/t", "$share/g/room/2",
                               qos=1)
    refused = SUBACK_REFUSED[version]
    assert codes == [1, refused, 1, refused, 1, 1, refused]
    line = zarnic.wait_for_line("topic=room/2")
    assert line.endswith(f"DEBUG zarnic::broker::auth_hook: subscribe denied: client={device.device_id} topic=room/2")

    listener.publish("room/2", b"refused")  # not in pub_topics: reaches nobody
    listener.publish("a/b", b"refused")     # wildcards in the list are literal
    listener.publish("room/1", b"delivered")
    message = listener.get()
    assert (message.topic, message.payload) == ("room/1", b"delivered")


def test_second_connection_keeps_its_claims_after_the_first_ends(zarnic, devices):
    base, port = zarnic.base_url, zarnic.mqtt_port
    device, token = logged_in_device(base)
    grant(base, token, ["t"], ["t"])
    token = device.login()
    first = devices(port, device.device_id, token)
    assert first.connect() == 0
    second = devices(port, device.device_id, token)
    assert second.connect() == 0
    assert first.disconnected.wait(5), "the first connection was taken over"
    # The take-over ended the first connection after the second was admitted;
    # the second's claims must have survived that disconnect event.
    assert second.subscribe("t") == [1]


def test_notices_and_kicks(zarnic, devices, tmp_path):
    base, port = zarnic.base_url, zarnic.mqtt_port
    alice, alice_token = logged_in_device(base)
    bob, bob_token = logged_in_device(base)
    grant(base, bob_token, [], ["late"])
    bob_token = bob.login()
    notify = token_claims(bob_token)["notify_topic"]

    bob_mqtt = devices(port, bob.device_id, bob_token)
    assert bob_mqtt.connect() == 0
    assert bob_mqtt.subscribe(notify, qos=1) == [1]
    key = b64(bytes(range(32)))
    exchange_id = requests.post(f"{base}/exchange", headers=bearer(alice_token), timeout=5,
                                json={"peer_id": bob.user_id, "ephemeral_pubkey": key}).json()["exchange_id"]
    notice = bob_mqtt.get()
    assert (notice.topic, notice.qos, notice.retain) == (notify, 1, False)
    assert notice.payload == ('{"exchange_id":"%s","type":"pending_exchange"}' % exchange_id).encode()

    # A suspension disconnects at once and refuses the old token.
    answer = requests.post(f"{base}/admin/users/{bob.user_id}/suspend", headers={"x-admin-key": "test-admin-key"},
                           json={}, timeout=5)
    assert answer.status_code == 204
    assert bob_mqtt.disconnected.wait(5)
    requests.post(f"{base}/admin/users/{bob.user_id}/unsuspend", headers={"x-admin-key": "test-admin-key"},
                  timeout=5)
    # The token is from an earlier second than the kick (or the same second: then still accepted).
    with db_of(tmp_path) as db:
        valid_from = db.execute("SELECT tokens_valid_from FROM users WHERE user_id = ?", (bob.user_id,)).fetchone()[0]
    expected = 0 if token_claims(bob_token)["iat"] >= valid_from else 135
    assert devices(port, bob.device_id, bob_token).connect() == expected
    time.sleep(max(0, valid_from + 1 - time.time()))
    assert devices(port, bob.device_id, bob.login()).connect() == 0


@pytest.mark.parametrize("bind", ["localhost:1883", "in-use"])
def test_unusable_mqtt_bind_logs_and_http_keeps_serving(serving, bind):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        address = f"127.0.0.1:{taken.getsockname()[1]}" if bind == "in-use" else bind
        server = serving(env=full_config_env(ZARNIC__MQTT__BIND=address))
        line = server.wait_for_line("broker error: ")
    assert " ERROR zarnic: broker error: " in line
    if bind == "in-use":
        assert line.endswith("Address already in use (os error 98)")
    assert requests.get(server.base_url + "/nowhere", timeout=5).status_code == 404


def test_will_outside_pub_topics_is_never_delivered(zarnic, devices):
    base, port = zarnic.base_url, zarnic.mqtt_port
    device, token = logged_in_device(base)
    grant(base, token, ["allowed/will"], ["allowed/will", "denied/will"])
    token = device.login()
    watcher = devices(port, device.device_id, token)
    assert watcher.connect() == 0
    assert watcher.subscribe("allowed/will", "denied/will") == [1, 1]

    # A second device of the same user whose wills go to both topics in turn.
    second_id = "second-device"
    with db_of(zarnic.tmp_path) as db:
        db.execute("INSERT INTO devices SELECT ?, user_id, pubkey, registered_at FROM devices WHERE device_id = ?",
                   (second_id, device.device_id))
    device.device_id = second_id
    second_token = device.login()
    for topic in ("denied/will", "allowed/will"):
        dying = devices(port, second_id, second_token)
        dying.client.will_set(topic, b"gone", qos=1)
        assert dying.connect() == 0
        dying.client.loop_stop()
        dying.client.socket().close()  # an unclean end: no DISCONNECT
    will = watcher.get()
    assert (will.topic, will.payload) == ("allowed/will", b"gone")


def test_kick_user_with_two_connected_devices_and_an_offline_one(zarnic, devices):
    base, port = zarnic.base_url, zarnic.mqtt_port
    device, token = logged_in_device(base)
    ids = [device.device_id, "second", "offline"]
    with db_of(zarnic.tmp_path) as db:
        for extra in ids[1:]:
            db.execute("INSERT INTO devices SELECT ?, user_id, pubkey, registered_at FROM devices WHERE device_id = ?",
                       (extra, device.device_id))
    tokens = {}
    for device_id in ids:
        device.device_id = device_id
        tokens[device_id] = device.login()
    online = [devices(port, device_id, tokens[device_id], version) for device_id, version in zip(ids[:2], (5, 3))]
    assert [d.connect() for d in online] == [0, 0]

    kicked_at = time.time()
    answer = requests.post(f"{base}/admin/users/{device.user_id}/suspend",
                           headers={"x-admin-key": "test-admin-key"}, json={}, timeout=5)
    assert answer.status_code == 204
    assert all(d.disconnected.wait(5) for d in online)
    requests.post(f"{base}/admin/users/{device.user_id}/unsuspend", headers={"x-admin-key": "test-admin-key"},
                  timeout=5)
    time.sleep(max(0, int(kicked_at) + 1 - time.time()))
    for device_id in ids:
        if token_claims(tokens[device_id])["iat"] < int(kicked_at):
            assert devices(port, device_id, tokens[device_id]).connect() == 135, device_id
    device.device_id = "offline"
    assert devices(port, "offline", device.login(), 3).connect() == 0


def test_system_notices_follow_the_subscription_qos_and_are_not_retained(zarnic, devices):
    base, port = zarnic.base_url, zarnic.mqtt_port
    alice, alice_token = logged_in_device(base)
    bob, bob_token = logged_in_device(base)
    notify = token_claims(bob_token)["notify_topic"]
    listener = devices(port, bob.device_id, bob_token)
    assert listener.connect() == 0
    assert listener.subscribe(notify, qos=0) == [0]
    requests.post(f"{base}/exchange", headers=bearer(alice_token), timeout=5,
                  json={"peer_id": bob.user_id, "ephemeral_pubkey": b64(bytes(32))})
    notice = listener.get()
    assert (notice.topic, notice.qos, notice.retain) == (notify, 0, False)

    # A device subscribing later gets no old notice.
    listener.stop()
    late = devices(port, bob.device_id, bob_token, 3)
    assert late.connect() == 0
    assert late.subscribe(notify, qos=1) == [1]
    assert late.get(timeout=1) is None


def test_mosquitto_clients_as_devices(zarnic):
    import shutil
    import subprocess
    base, port = zarnic.base_url, zarnic.mqtt_port
    device, token = logged_in_device(base)
    grant(base, token, ["cli/t"], ["cli/t"])
    token = device.login()
    if not shutil.which("mosquitto_sub"):
        pytest.skip("mosquitto-clients not installed")
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-i", device.device_id, "-u", "u", "-P", token,
                            "-t", "cli/t", "-C", "1", "-q", "1", "-V", "mqttv5", "-W", "10"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.5)  # mosquitto_sub gives no readiness signal without -d
    second = "pub-device"
    with db_of(zarnic.tmp_path) as db:
        db.execute("INSERT INTO devices SELECT ?, user_id, pubkey, registered_at FROM devices WHERE device_id = ?",
                   (second, device.device_id))
    device.device_id = second
    pub_token = device.login()
    subprocess.run(["mosquitto_pub", "-p", str(port), "-i", second, "-u", "u", "-P", pub_token, "-t", "cli/t",
                    "-m", "from mosquitto_pub", "-q", "1", "-V", "mqttv311"], check=True, timeout=10)
    out, _ = sub.communicate(timeout=15)
    assert out == b"from mosquitto_pub\n"


def held_will(devices, port, client_id, token, topic):
    """A 5.0 device whose will waits one second, gone without DISCONNECT."""
    dying = devices(port, client_id, token)
    delay = Properties(PacketTypes.WILLMESSAGE)
    delay.WillDelayInterval = 1
    dying.client.will_set(topic, b"gone", qos=1, properties=delay)
    assert dying.connect(session_expiry(60)) == 0
    dying.client.loop_stop()
    dying.client.socket().close()


def test_delayed_will_is_delivered_unless_the_user_was_kicked_meanwhile(zarnic, devices):
    base, port = zarnic.base_url, zarnic.mqtt_port
    watcher_device, watcher_token = device_with_lists(base, [], ["will/kicked", "will/kept"])
    watcher = devices(port, watcher_device.device_id, watcher_token)
    assert watcher.connect() == 0
    assert watcher.subscribe("will/kicked", "will/kept") == [1, 1]
    kicked, kicked_token = device_with_lists(base, ["will/kicked"], [])
    kept, kept_token = device_with_lists(base, ["will/kept"], [])

    next_second_after(kicked_token)
    held_will(devices, port, kicked.device_id, kicked_token, "will/kicked")
    kick(base, kicked.user_id)
    # Held after the other: when it is sent, the kicked user's will was judged.
    held_will(devices, port, kept.device_id, kept_token, "will/kept")
    will = watcher.get()
    assert will is not None, "the delayed will was not delivered"
    assert (will.topic, will.payload) == ("will/kept", b"gone")
    assert watcher.get(timeout=1.5) is None


def mqtt_string(data):
    return len(data).to_bytes(2, "big") + data


def mqtt_packet(first_byte, body):
    length, encoded = len(body), b""
    while True:
        digit, length = length % 128, length // 128
        encoded += bytes([digit | (0x80 if length else 0)])
        if not length:
            return bytes([first_byte]) + encoded + body


def stalled_connection(port, client_id, token, topic):
    """A raw 3.1.1 connection subscribed to `topic` that floods itself through it
    and never reads: the server's writes to it stall until its send time-out."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.settimeout(10)
    connect = mqtt_string(b"MQTT") + bytes([4, 0xC2]) + (0).to_bytes(2, "big")
    connect += mqtt_string(client_id.encode()) + mqtt_string(b"any") + mqtt_string(token.encode())
    sock.sendall(mqtt_packet(0x10, connect))
    assert sock.recv(4) == b"\x20\x02\x00\x00"
    sock.sendall(mqtt_packet(0x82, (1).to_bytes(2, "big") + mqtt_string(topic.encode()) + b"\x00"))
    assert sock.recv(5) == b"\x90\x03\x00\x01\x00"
    flood = mqtt_packet(0x30, mqtt_string(topic.encode()) + bytes(128 * 1024))
    try:
        for _ in range(128):  # 16 MiB, more than the socket buffers hold
            sock.sendall(flood)
    except socket.timeout:
        pass  # the server stopped reading: it is stalled all the same
    # Until it has read the flood, the server's reader is busy with it, and a
    # take-over would end the connection between two packets instead of
    # waiting for the stalled write.
    wait_until_read(port, sock.getsockname()[1])
    return sock


def wait_until_read(server_port, client_port, timeout=10.0):
    """Waits until the server's end of a loopback connection has nothing left
    to read (its receive queue in /proc/net/tcp is empty)."""
    ends = (f"0100007F:{server_port:04X}", f"0100007F:{client_port:04X}")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as table:
            for row in table.readlines()[1:]:
                fields = row.split()
                if (fields[1], fields[2]) == ends and int(fields[4].split(":")[1], 16) == 0:
                    return
        time.sleep(0.01)
    raise AssertionError("the server did not read the flood")


def test_connect_waiting_for_a_take_over_is_refused_after_a_kick(zarnic, devices):
    base, port = zarnic.base_url, zarnic.mqtt_port
    device, token = device_with_lists(base, ["flood"], ["flood"])
    next_second_after(token)
    old = stalled_connection(port, device.device_id, token, "flood")

    # The same device again: authenticated, then waiting for the old
    # connection to end, which takes the send time-out.
    newer = devices(port, device.device_id, token)
    newer.start_connect()
    assert not newer.connected.wait(1.0), f"the take-over did not wait: {newer.connack} {zarnic.stdout_lines[-15:]}"
    kicker = threading.Thread(target=kick, args=(base, device.user_id))
    kicker.start()
    assert newer.connected.wait(20), "no CONNACK"
    kicker.join()
    old.close()
    assert newer.connack == 135


def test_failed_notice_logs_the_user_not_the_topic(zarnic, devices):
    base, port = zarnic.base_url, zarnic.mqtt_port
    alice, alice_token = logged_in_device(base)
    bob, bob_token = logged_in_device(base)
    notify = token_claims(bob_token)["notify_topic"]
    # An offline session holds bob's notices until its queue of 1,000 is full.
    listener = devices(port, bob.device_id, bob_token)
    assert listener.connect(session_expiry(600)) == 0
    assert listener.subscribe(notify, qos=1) == [1]
    listener.stop()

    with requests.Session() as http:
        for _ in range(1001):
            answer = http.post(f"{base}/exchange", headers=bearer(alice_token), timeout=10,
                               json={"peer_id": bob.user_id, "ephemeral_pubkey": b64(bytes(32))})
            assert answer.status_code == 200
    line = zarnic.wait_for_line("publish_system: ")
    assert line.endswith(f" WARN zarnic::broker: publish_system: 1 delivery errors for user={bob.user_id}")
    assert not [seen for seen in zarnic.stdout_lines if notify in seen]
