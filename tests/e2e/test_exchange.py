"""Key exchange over the API: initiate, get, respond, collect."""

import concurrent.futures
import os

import pytest
import requests

from conftest import full_config_env
from identity import b64, bearer, logged_in_device


@pytest.fixture
def base(serving, tmp_path):
    return serving(env=full_config_env(ZARNIC__DATABASE__PATH=str(tmp_path / "app.db"))).base_url


def initiate(base, token, peer_id, key):
    return requests.post(f"{base}/exchange", headers=bearer(token), json={"peer_id": peer_id, "ephemeral_pubkey": key},
                         timeout=5)


def get(base, token, exchange_id):
    return requests.get(f"{base}/exchange/{exchange_id}", headers=bearer(token), timeout=5)


def respond(base, token, exchange_id, key):
    return requests.post(f"{base}/exchange/{exchange_id}/respond", headers=bearer(token),
                         json={"ephemeral_pubkey": key}, timeout=5)


def test_full_exchange_and_collection(base):
    alice, alice_token = logged_in_device(base)
    bob, bob_token = logged_in_device(base)
    carol, carol_token = logged_in_device(base)
    alice_key, bob_key = b64(os.urandom(32)), b64(os.urandom(32))

    started = initiate(base, alice_token, bob.user_id, alice_key)
    assert started.status_code == 200 and list(started.json()) == ["exchange_id"]
    exchange_id = started.json()["exchange_id"]

    pending = {"exchange_id": exchange_id, "initiator_id": alice.user_id, "responder_id": bob.user_id,
               "initiator_pubkey": alice_key, "responder_pubkey": None}
    for token in (bob_token, alice_token, bob_token):
        assert get(base, token, exchange_id).json() == pending
    assert get(base, carol_token, exchange_id).status_code == 403
    assert respond(base, carol_token, exchange_id, bob_key).status_code == 403
    assert respond(base, alice_token, exchange_id, bob_key).status_code == 403

    answered = dict(pending, responder_pubkey=bob_key)
    assert respond(base, bob_token, exchange_id, bob_key).json() == answered
    second = respond(base, bob_token, exchange_id, b64(os.urandom(32)))
    assert (second.status_code, second.json()) == (409, {"error": "exchange already has a response"})
    assert get(base, bob_token, exchange_id).json() == answered
    assert get(base, carol_token, exchange_id).status_code == 403

    assert get(base, alice_token, exchange_id).json() == answered
    assert get(base, alice_token, exchange_id).status_code == 404
    assert get(base, bob_token, exchange_id).status_code == 404


@pytest.mark.parametrize("key, message", [
    (b64(os.urandom(31)), "ephemeral_pubkey must be 32 bytes (X25519)"),
    (b64(os.urandom(33)), "ephemeral_pubkey must be 32 bytes (X25519)"),
    ("+" * 43, "invalid base64: Invalid symbol 43, offset 0."),
    (b64(bytes(32)) + "=", "invalid base64: Invalid padding"),
])
def test_key_checks(base, key, message):
    alice, token = logged_in_device(base)
    answer = initiate(base, token, alice.user_id, key)
    assert (answer.status_code, answer.json()) == (400, {"error": message})


def test_unknown_peer_is_checked_before_the_key(base):
    _, token = logged_in_device(base)
    answer = initiate(base, token, "nobody", "bad key")
    assert (answer.status_code, answer.json()) == (404, {"error": "not found"})


def test_exchange_with_oneself(base):
    alice, token = logged_in_device(base)
    exchange_id = initiate(base, token, alice.user_id, b64(os.urandom(32))).json()["exchange_id"]
    assert respond(base, token, exchange_id, b64(os.urandom(32))).status_code == 200
    assert get(base, token, exchange_id).status_code == 200
    assert get(base, token, exchange_id).status_code == 404


def test_concurrent_responses_store_exactly_one_key(base):
    alice, alice_token = logged_in_device(base)
    bob, bob_token = logged_in_device(base)
    exchange_id = initiate(base, alice_token, bob.user_id, b64(os.urandom(32))).json()["exchange_id"]
    keys = [b64(os.urandom(32)) for _ in range(8)]
    with concurrent.futures.ThreadPoolExecutor(len(keys)) as pool:
        answers = list(pool.map(lambda key: respond(base, bob_token, exchange_id, key), keys))
    winners = [a for a in answers if a.status_code == 200]
    assert len(winners) == 1
    assert all(a.status_code == 409 for a in answers if a.status_code != 200)
    assert get(base, alice_token, exchange_id).json()["responder_pubkey"] == winners[0].json()["responder_pubkey"]
