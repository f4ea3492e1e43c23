"""Administration: registration tokens, suspension and reinstatement."""

import sqlite3

import pytest
import requests

from conftest import full_config_env
from identity import Device, registration_token_hash

ADMIN_KEY = "test-admin-key"


@pytest.fixture
def base(serving, tmp_path):
    env = full_config_env(ZARNIC__DATABASE__PATH=str(tmp_path / "app.db"), ZARNIC__REGISTRATION__MODE="policy",
                          ZARNIC__REGISTRATION__POLICY__TYPE="push")
    return serving(env=env).base_url


@pytest.fixture
def db(tmp_path):
    connection = sqlite3.connect(tmp_path / "app.db", isolation_level=None)
    yield connection
    connection.close()


def new_token(base, body=None, key=ADMIN_KEY):
    return requests.post(f"{base}/admin/registration-tokens", headers={"X-Admin-Key": key}, json=body or {},
                         timeout=5)


@pytest.mark.parametrize("headers", [{}, {"x-admin-key": ADMIN_KEY + "x"}, {"x-admin-key": ADMIN_KEY[:-1]},
                                     {"x-admin-key": "TEST-ADMIN-KEY"}, {"x-admin-key": ""}])
def test_wrong_or_missing_key_is_refused(base, db, headers):
    answer = requests.post(f"{base}/admin/registration-tokens", headers=headers, json={}, timeout=5)
    assert (answer.status_code, answer.json()) == (401, {"error": "unauthorized"})
    assert db.execute("SELECT COUNT(*) FROM registration_tokens").fetchone() == (0,)


def test_body_is_judged_before_the_key(base):
    answer = requests.post(f"{base}/admin/registration-tokens", headers={"x-admin-key": "wrong"},
                           json={"expires_in": -1}, timeout=5)
    assert answer.status_code == 422


def test_default_token_is_one_use_for_an_hour_and_only_its_hash_is_stored(base, db):
    first, second = new_token(base), new_token(base)
    assert first.status_code == 200 and list(first.json()) == ["token"]
    token = first.json()["token"]
    assert len(token) == 43 and token != second.json()["token"]
    rows = db.execute("SELECT token_hash, expires_at - created_at, max_uses, uses FROM registration_tokens").fetchall()
    assert (registration_token_hash(token), 3600, 1, 0) in rows
    assert not any(token.encode() in bytes(row[0]) for row in rows)

    assert Device(base).register(registration_token=token).status_code == 200
    assert Device(base).register(registration_token=token).status_code == 403


@pytest.mark.parametrize("body, admitted", [({"max_uses": 3}, 3), ({"max_uses": 0}, 0), ({"max_uses": -1}, 0),
                                            ({"expires_in": 0}, 0)])
def test_token_limits(base, body, admitted):
    token = new_token(base, body).json()["token"]
    results = [Device(base).register(registration_token=token).status_code for _ in range(admitted + 1)]
    assert results == [200] * admitted + [403]


def suspend(base, user_id, body=None, path="suspend"):
    return requests.post(f"{base}/admin/users/{user_id}/{path}", headers={"x-admin-key": ADMIN_KEY},
                         json=body if body is not None else {}, timeout=5)


def test_suspend_and_unsuspend(base, db):
    device = Device(base)
    device.register(registration_token=new_token(base).json()["token"])

    assert (suspend(base, device.user_id, {"reason": "abuse"}).status_code) == 204
    assert db.execute("SELECT suspended, suspend_reason FROM users").fetchall() == [(1, "abuse")]
    valid_from = db.execute("SELECT tokens_valid_from FROM users").fetchone()[0]
    assert valid_from > 0
    assert device.verify(device.challenge()).status_code == 403

    assert suspend(base, device.user_id).status_code == 204
    assert db.execute("SELECT suspended, suspend_reason FROM users").fetchall() == [(1, None)]

    answer = requests.post(f"{base}/admin/users/{device.user_id}/unsuspend", headers={"x-admin-key": ADMIN_KEY},
                           timeout=5)
    assert (answer.status_code, answer.content) == (204, b"")
    assert db.execute("SELECT suspended, suspend_reason FROM users").fetchall() == [(0, None)]
    assert db.execute("SELECT tokens_valid_from FROM users").fetchone()[0] >= valid_from
    assert device.verify(device.challenge()).status_code == 200


def test_unknown_user_is_404(base):
    assert suspend(base, "nobody").status_code == 404
    answer = requests.post(f"{base}/admin/users/nobody/unsuspend", headers={"x-admin-key": ADMIN_KEY}, timeout=5)
    assert (answer.status_code, answer.json()) == (404, {"error": "not found"})
