#!/usr/bin/env python3
"""Provisions MQTT identities on a running zarnic for the broker benchmark.

Registers 2 x PAIRS devices, each its own user. Publisher i owns a
relationship with subscriber i that lets it publish to PREFIX<i>; subscriber
i owns one with publisher i that lets it subscribe to PREFIX<i>. Every device
then logs in (challenge, Ed25519 signature, verify) and its token is written
to the credentials file, one "device_id token" line per device: the
publishers first, then the subscribers, which is the order mqtt_load's
--credentials expects for its pairs scenario with --topic-prefix PREFIX.

    provision.py --http http://127.0.0.1:PORT --pairs 32 --prefix bench/ --out creds.txt

Needs python3-requests and python3-nacl.
"""

import argparse
import base64
import json
import sys

import nacl.signing
import requests

TIMEOUT = 10


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Device:
    def __init__(self, session, http):
        self.session, self.http = session, http
        self.key = nacl.signing.SigningKey.generate()
        answer = self.call("POST", "/register", json={"pubkey": b64(bytes(self.key.verify_key))})
        self.user_id, self.device_id = answer["user_id"], answer["device_id"]
        self.token = None

    def call(self, method, path, **kwargs):
        headers = {"authorization": f"Bearer {self.token}"} if getattr(self, "token", None) else {}
        answer = self.session.request(method, f"{self.http}{path}", headers=headers, timeout=TIMEOUT, **kwargs)
        if answer.status_code != 200:
            sys.exit(f"provision.py: {method} {path} answered {answer.status_code}: {answer.text}")
        return answer.json()

    def log_in(self):
        nonce = self.call("GET", "/auth/challenge", params={"user_id": self.user_id})["nonce"]
        signature = self.key.sign(unb64(nonce)).signature
        self.token = self.call("POST", "/auth/verify", json={
            "user_id": self.user_id, "device_id": self.device_id, "signature": b64(signature)})["token"]

    def relate(self, peer, publish, subscribe):
        self.call("POST", "/relationships", json={
            "peer_id": peer.user_id, "publish_topics": publish, "subscribe_topics": subscribe})


def claims_of(token):
    return json.loads(unb64(token.split(".")[1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--http", required=True)
    parser.add_argument("--pairs", type=int, default=32)
    parser.add_argument("--prefix", default="bench/")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    session = requests.Session()
    publishers = [Device(session, args.http) for _ in range(args.pairs)]
    subscribers = [Device(session, args.http) for _ in range(args.pairs)]
    for i, (publisher, subscriber) in enumerate(zip(publishers, subscribers)):
        topic = f"{args.prefix}{i}"
        for device in (publisher, subscriber):
            device.log_in()  # a token to create the relationship with
        publisher.relate(subscriber, [topic], [])
        subscriber.relate(publisher, [], [topic])
        for device in (publisher, subscriber):
            device.log_in()  # now carrying the topic
        if claims_of(publisher.token)["pub_topics"] != [topic] or topic not in claims_of(subscriber.token)["sub_topics"]:
            sys.exit(f"provision.py: the tokens of pair {i} do not carry {topic}")
    with open(args.out, "w") as out:
        for device in publishers + subscribers:
            out.write(f"{device.device_id} {device.token}\n")


if __name__ == "__main__":
    main()
