"""Relationships: list, create and revoke, with bearer authentication."""

import sqlite3
import time

import pytest
import requests

from conftest import full_config_env
from identity import bearer, logged_in_device, token_claims


@pytest.fixture
def base(serving, tmp_path):
    return serving(env=full_config_env(ZARNIC__DATABASE__PATH=str(tmp_path / "app.db"))).base_url


def create(base, token, peer_id, publish, subscribe):
    return requests.post(f"{base}/relationships", headers=bearer(token), timeout=5,
                         json={"peer_id": peer_id, "publish_topics": publish, "subscribe_topics": subscribe})


def listed(base, token):
    answer = requests.get(f"{base}/relationships", headers=bearer(token), timeout=5)
    assert answer.status_code == 200
    return answer.json()


def test_create_echoes_the_lists_and_list_returns_the_same(base):
    device, token = logged_in_device(base)
    assert listed(base, token) == []
    answer = create(base, token, "any-peer", ["a/1", "a/1", "b"], [])
    assert answer.status_code == 200
    row = answer.json()
    assert list(row) == ["relationship_id", "user_id", "peer_id", "publish_topics", "subscribe_topics", "created_at"]
    assert (row["user_id"], row["peer_id"], row["publish_topics"], row["subscribe_topics"]) == (
        device.user_id, "any-peer", ["a/1", "a/1", "b"], [])
    assert listed(base, token) == [row]

    again = create(base, token, "any-peer", ["a/1", "a/1", "b"], []).json()
    assert again["relationship_id"] != row["relationship_id"]
    assert len(listed(base, token)) == 2


def test_next_login_carries_the_new_topics(base):
    device, token = logged_in_device(base)
    create(base, token, device.user_id, ["out/1"], ["in/1", "sensors/+", "a/#"])
    claims = token_claims(device.login())
    assert claims["pub_topics"] == ["out/1"]
    assert claims["sub_topics"][:3] == ["in/1", "sensors/+", "a/#"]


@pytest.mark.parametrize("entry", ["#", "+", "+/x", "#/x", "$share/g/#", "$share/g/+/notify"])
def test_subscribe_entries_may_not_begin_with_a_wildcard(base, entry):
    _, token = logged_in_device(base)
    answer = create(base, token, "peer", [], ["ok/1", entry])
    assert (answer.status_code, answer.json()) == (
        400, {"error": f"subscribe topic must not begin with a wildcard: {entry}"})
    assert listed(base, token) == []


def test_unreadable_stored_topics_list_as_empty(base, tmp_path):
    device, token = logged_in_device(base)
    with sqlite3.connect(tmp_path / "app.db") as db:
        db.execute("INSERT INTO relationships VALUES ('r1', ?, 'p', 'not json', '[\"x\"]', 7)", (device.user_id,))
    assert listed(base, token) == [{"relationship_id": "r1", "user_id": device.user_id, "peer_id": "p",
                                    "publish_topics": [], "subscribe_topics": ["x"], "created_at": 7}]


def test_revoke_by_owner_only_then_gone(base, tmp_path):
    owner, owner_token = logged_in_device(base)
    peer, peer_token = logged_in_device(base)
    row = create(base, owner_token, peer.user_id, ["a"], ["b"]).json()
    url = f"{base}/relationships/{row['relationship_id']}"

    denied = requests.delete(url, headers=bearer(peer_token), timeout=5)
    assert (denied.status_code, denied.json()) == (404, {"error": "not found"})

    before = int(time.time())
    revoked = requests.delete(url, headers=bearer(owner_token), timeout=5)
    assert (revoked.status_code, revoked.content) == (200, b"")
    assert requests.delete(url, headers=bearer(owner_token), timeout=5).status_code == 404
    assert listed(base, owner_token) == []

    # Both parties' earlier tokens stop counting from the revoke on.
    with sqlite3.connect(tmp_path / "app.db") as db:
        valid_from = dict(db.execute("SELECT user_id, tokens_valid_from FROM users").fetchall())
    assert valid_from[owner.user_id] >= before and valid_from[peer.user_id] >= before


@pytest.mark.parametrize("headers", [{}, {"authorization": "bearer x"}, {"authorization": "Bearer junk"}])
def test_bad_token_is_refused_before_the_body(base, headers):
    answer = requests.post(f"{base}/relationships", headers={**headers, "content-type": "application/json"},
                           data=b"{not json", timeout=5)
    assert (answer.status_code, answer.json()) == (401, {"error": "unauthorized"})


def test_missing_member_is_named(base):
    _, token = logged_in_device(base)
    answer = requests.post(f"{base}/relationships", headers=bearer(token), timeout=5,
                           json={"peer_id": "p", "publish_topics": []})
    assert answer.status_code == 422
    assert "missing field `subscribe_topics`" in answer.text


def test_suspended_users_token_still_authenticates_requests(base, tmp_path):
    device, token = logged_in_device(base)
    with sqlite3.connect(tmp_path / "app.db") as db:
        db.execute("UPDATE users SET suspended = 1 WHERE user_id = ?", (device.user_id,))
    assert listed(base, token) == []
