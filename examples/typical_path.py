#!/usr/bin/env python3
"""The typical path through zarnic, end to end, with real clients.

Two users register their devices, relate to each other, log in, connect to
the broker, talk over their granted topics, swap X25519 keys through the API
(told over MQTT when there is something to collect), then one revokes the
relationship and an administrator suspends and reinstates the other.

    python3 examples/typical_path.py --http http://127.0.0.1:8080 --mqtt-port 1883 --admin-key KEY

Needs python3-requests, python3-nacl and python3-paho-mqtt (paho 1.6 API).
"""

import argparse
import base64
import json
import queue
import threading
import time

import nacl.bindings
import nacl.public
import nacl.signing
import paho.mqtt.client as paho
import requests

TIMEOUT = 5.0


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def claims_of(token: str) -> dict:
    return json.loads(unb64(token.split(".")[1]))


class Device:
    """One device: its Ed25519 identity over HTTP and its MQTT connection."""

    def __init__(self, name, http, mqtt_port):
        self.name, self.http, self.mqtt_port = name, http, mqtt_port
        self.key = nacl.signing.SigningKey.generate()
        answer = requests.post(f"{http}/register", json={"pubkey": b64(bytes(self.key.verify_key))}, timeout=TIMEOUT)
        answer.raise_for_status()
        self.user_id, self.device_id = answer.json()["user_id"], answer.json()["device_id"]
        self.token = None
        self.mqtt = None
        self.inbox = queue.Queue()
        self.gone = threading.Event()

    def login(self):
        """Challenge, sign the raw nonce, verify; returns the HTTP status."""
        nonce = requests.get(f"{self.http}/auth/challenge", params={"user_id": self.user_id}, timeout=TIMEOUT)
        nonce.raise_for_status()
        signature = self.key.sign(unb64(nonce.json()["nonce"])).signature
        answer = requests.post(f"{self.http}/auth/verify", timeout=TIMEOUT, json={
            "user_id": self.user_id, "device_id": self.device_id, "signature": b64(signature)})
        if answer.status_code == 200:
            self.token = answer.json()["token"]
        return answer.status_code

    def api(self, method, path, **kwargs):
        return requests.request(method, f"{self.http}{path}", headers={"authorization": f"Bearer {self.token}"},
                                timeout=TIMEOUT, **kwargs)

    def connect(self):
        """Connects with the token as password; returns the CONNACK reason code."""
        self.gone.clear()
        client = paho.Client(client_id=self.device_id, protocol=paho.MQTTv5)
        client.username_pw_set(self.name, self.token)
        client.reconnect_delay_set(60, 60)
        connack = queue.Queue()
        client.on_connect = lambda _c, _u, _f, rc, _p=None: connack.put(rc.value)
        client.on_message = lambda _c, _u, m: self.inbox.put((m.topic, m.payload))
        client.on_disconnect = lambda *_: self.gone.set()
        client.connect("127.0.0.1", self.mqtt_port, 30)
        client.loop_start()
        code = connack.get(timeout=TIMEOUT)
        if code != 0:
            client.loop_stop()
        else:
            self.mqtt = client
        return code

    def subscribe(self, *filters):
        done = threading.Event()
        self.mqtt.on_subscribe = lambda *_: done.set()
        self.mqtt.subscribe([(f, 1) for f in filters])
        assert done.wait(TIMEOUT), "no SUBACK"

    def publish(self, topic, payload):
        self.mqtt.publish(topic, payload, qos=1).wait_for_publish(TIMEOUT)

    def receive(self):
        return self.inbox.get(timeout=TIMEOUT)

    def close(self):
        if self.mqtt is not None:
            self.mqtt.disconnect()
            self.mqtt.loop_stop()
            self.mqtt = None


def wait_for_next_second(since):
    """Tokens are compared with kicks in whole seconds."""
    time.sleep(max(0.0, since + 1 - time.time()))


def run(http, mqtt_port, admin_key, say=print):
    alice, bob = Device("alice", http, mqtt_port), Device("bob", http, mqtt_port)
    say(f"registered alice={alice.user_id} bob={bob.user_id}")

    # Each grants itself a topic to send on and one to listen on.
    assert alice.login() == 200 and bob.login() == 200
    relation = alice.api("POST", "/relationships", json={
        "peer_id": bob.user_id, "publish_topics": ["chat/alice"], "subscribe_topics": ["chat/bob"]})
    assert relation.status_code == 200, relation.text
    assert bob.api("POST", "/relationships", json={
        "peer_id": alice.user_id, "publish_topics": ["chat/bob"], "subscribe_topics": ["chat/alice"]}).ok

    # Log in again: the tokens now carry the topics.
    for device in (alice, bob):
        assert device.login() == 200
        assert device.connect() == 0
        device.subscribe(*claims_of(device.token)["sub_topics"])
    say("both connected with their topics")

    alice.publish("chat/alice", b"hello bob")
    assert bob.receive() == ("chat/alice", b"hello bob")
    bob.publish("chat/bob", b"hello alice")
    assert alice.receive() == ("chat/bob", b"hello alice")
    say("messages crossed")

    # Key exchange: ephemeral X25519 keys through the API, notices over MQTT.
    alice_secret, bob_secret = nacl.public.PrivateKey.generate(), nacl.public.PrivateKey.generate()
    exchange = alice.api("POST", "/exchange", json={"peer_id": bob.user_id,
                                                    "ephemeral_pubkey": b64(bytes(alice_secret.public_key))})
    exchange_id = exchange.json()["exchange_id"]
    topic, notice = bob.receive()
    assert json.loads(notice) == {"exchange_id": exchange_id, "type": "pending_exchange"}
    offered = bob.api("GET", f"/exchange/{exchange_id}").json()
    assert bob.api("POST", f"/exchange/{exchange_id}/respond",
                   json={"ephemeral_pubkey": b64(bytes(bob_secret.public_key))}).ok
    _, notice = alice.receive()
    assert json.loads(notice) == {"exchange_id": exchange_id, "type": "exchange_complete"}
    answered = alice.api("GET", f"/exchange/{exchange_id}").json()
    shared_alice = nacl.bindings.crypto_scalarmult(bytes(alice_secret), unb64(answered["responder_pubkey"]))
    shared_bob = nacl.bindings.crypto_scalarmult(bytes(bob_secret), unb64(offered["initiator_pubkey"]))
    assert shared_alice == shared_bob
    assert alice.api("GET", f"/exchange/{exchange_id}").status_code == 404
    say("keys exchanged; both sides derived the same secret")

    # Alice revokes her relationship: both are disconnected, old tokens refused.
    old_alice, old_bob = alice.token, bob.token
    revoked_at = time.time()
    assert alice.api("DELETE", f"/relationships/{relation.json()['relationship_id']}").status_code == 200
    assert alice.gone.wait(TIMEOUT) and bob.gone.wait(TIMEOUT)
    alice.close()
    bob.close()
    wait_for_next_second(revoked_at)
    for device, old in ((alice, old_alice), (bob, old_bob)):
        device.token = old
        if claims_of(old)["iat"] < int(revoked_at):
            refused = device.connect()
            assert refused == 135, f"{device.name}'s old token got CONNACK {refused}"
        assert device.login() == 200
    assert claims_of(alice.token)["pub_topics"] == [] and claims_of(bob.token)["pub_topics"] == ["chat/bob"]
    say("revoked: both kicked, fresh tokens carry the remaining topics")

    # An administrator suspends bob, then reinstates him.
    assert bob.connect() == 0
    admin = {"x-admin-key": admin_key}
    suspended_at = time.time()
    assert requests.post(f"{http}/admin/users/{bob.user_id}/suspend", headers=admin, json={"reason": "demo"},
                         timeout=TIMEOUT).status_code == 204
    assert bob.gone.wait(TIMEOUT)
    bob.close()
    assert bob.login() == 403
    refused = bob.connect()
    assert refused == 135, f"a suspended user's connect got CONNACK {refused}"
    assert requests.post(f"{http}/admin/users/{bob.user_id}/unsuspend", headers=admin,
                         timeout=TIMEOUT).status_code == 204
    wait_for_next_second(suspended_at)
    assert bob.login() == 200
    back = bob.connect()
    assert back == 0, f"a reinstated user's connect got CONNACK {back}"
    say("suspended: disconnected and refused; reinstated: back in")
    alice.close()
    bob.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--http", default="http://127.0.0.1:8080")
    parser.add_argument("--mqtt-port", type=int, default=1883)
    parser.add_argument("--admin-key", required=True)
    args = parser.parse_args()
    run(args.http, args.mqtt_port, args.admin_key)
    print("typical path: done")


if __name__ == "__main__":
    main()
