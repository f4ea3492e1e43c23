"""Client-side helpers for registration and login: keys, base64url, tokens."""

import base64
import hashlib
import hmac
import json

import nacl.signing
import requests

TOKEN_HASH_KEY = b"zarnic-token-key"


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def token_claims(token: str) -> dict:
    return json.loads(unb64(token.split(".")[1]))


def notification_topic(secret: str, user_id: str) -> str:
    return b64(hmac.new(secret.encode(), f"notify:{user_id}".encode(), hashlib.sha256).digest())


def registration_token_hash(token: str, key: bytes = TOKEN_HASH_KEY) -> bytes:
    return hmac.new(key, token.encode(), hashlib.sha256).digest()


class Device:
    """A device with its own Ed25519 key, talking to one server."""

    def __init__(self, base_url, signing_key=None):
        self.base_url = base_url
        self.key = signing_key or nacl.signing.SigningKey.generate()
        self.user_id = None
        self.device_id = None

    @property
    def pubkey(self) -> str:
        return b64(bytes(self.key.verify_key))

    def register(self, **extra):
        answer = requests.post(f"{self.base_url}/register", json={"pubkey": self.pubkey, **extra}, timeout=10)
        if answer.status_code == 200:
            self.user_id, self.device_id = answer.json()["user_id"], answer.json()["device_id"]
        return answer

    def challenge(self):
        answer = requests.get(f"{self.base_url}/auth/challenge", params={"user_id": self.user_id}, timeout=10)
        assert answer.status_code == 200, answer.text
        return unb64(answer.json()["nonce"])

    def verify(self, nonce, device_id=None, signature=None):
        signature = self.key.sign(nonce).signature if signature is None else signature
        body = {"user_id": self.user_id, "device_id": device_id or self.device_id, "signature": b64(signature)}
        return requests.post(f"{self.base_url}/auth/verify", json=body, timeout=10)

    def login(self):
        answer = self.verify(self.challenge())
        assert answer.status_code == 200, answer.text
        return answer.json()["token"]


def bearer(token: str) -> dict:
    return {"authorization": f"Bearer {token}"}


def logged_in_device(base_url):
    """A freshly registered device and a token for it."""
    device = Device(base_url)
    assert device.register().status_code == 200
    return device, device.login()
