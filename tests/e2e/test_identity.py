"""Registration in every mode, and challenge-response login, against the real binary."""

import http.server
import json
import sqlite3
import threading
import time

import pytest
import requests

from conftest import full_config_env
from identity import Device, b64, notification_topic, registration_token_hash, token_claims

NOTIFY_SECRET = "test-notify-secret"


@pytest.fixture
def server(serving, tmp_path):
    """A server on a database file the test can also reach; extra settings by parametrising."""

    def _server(**settings):
        return serving(env=full_config_env(ZARNIC__DATABASE__PATH=str(tmp_path / "app.db"), **settings))

    return _server


@pytest.fixture
def db(tmp_path):
    connection = sqlite3.connect(tmp_path / "app.db", isolation_level=None)
    yield connection
    connection.close()


def add_registration_token(db, text, max_uses=1, expires_at=None):
    now = int(time.time())
    db.execute("INSERT INTO registration_tokens (token_id, token_hash, created_at, expires_at, max_uses, uses)"
               " VALUES (?, ?, ?, ?, ?, 0)",
               (f"id-{text}", registration_token_hash(text), now, expires_at or now + 3600, max_uses))


class HookServer:
    """A local registration hook answering a fixed status and body, recording what it was sent."""

    def __init__(self, status, body):
        self.requests = []
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers["content-length"])
                hook.requests.append((self.headers["content-type"], self.rfile.read(length)))
                self.send_response(status)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/allow"

    def close(self):
        self.httpd.shutdown()


# --- registration -----------------------------------------------------------

def test_open_mode_registers_every_key_even_twice(server):
    base = server().base_url
    key = Device(base).key
    first, second = Device(base, key), Device(base, key)
    assert first.register().status_code == 200
    assert second.register().status_code == 200
    assert first.user_id != second.user_id and first.device_id != second.device_id
    assert list(requests.post(f"{base}/register", json={"pubkey": first.pubkey}, timeout=5).json()) == [
        "user_id", "device_id"]


@pytest.mark.parametrize("settings, status, body", [
    ({"ZARNIC__REGISTRATION__MODE": "closed"}, 403, {"error": "forbidden"}),
    ({"ZARNIC__REGISTRATION__MODE": "policy"}, 500, {"error": "internal error"}),
    ({"ZARNIC__REGISTRATION__MODE": "policy", "ZARNIC__REGISTRATION__POLICY__TYPE": "hook"}, 500,
     {"error": "internal error"}),
    ({"ZARNIC__REGISTRATION__MODE": "policy", "ZARNIC__REGISTRATION__POLICY__TYPE": "push"}, 400,
     {"error": "registration_token required"}),
])
def test_mode_refusals(server, settings, status, body):
    answer = Device(server(**settings).base_url).register()
    assert (answer.status_code, answer.json()) == (status, body)


@pytest.mark.parametrize("hook_status, hook_body, expected", [
    (500, b'{"allowed": true}', 200),
    (200, b'{"allowed": "true"}', 403),
    (200, b'{"allowed": false}', 403),
    (200, b'[true]', 403),
    (200, b'allowed', 500),
])
def test_hook_decides_by_the_allowed_member_only(server, hook_status, hook_body, expected):
    hook = HookServer(hook_status, hook_body)
    try:
        device = Device(server(ZARNIC__REGISTRATION__MODE="policy", ZARNIC__REGISTRATION__POLICY__TYPE="hook",
                               ZARNIC__REGISTRATION__POLICY__HOOK_URL=hook.url).base_url)
        assert device.register(registration_token="ignored").status_code == expected
        assert hook.requests == [("application/json", json.dumps({"pubkey": device.pubkey},
                                                                  separators=(",", ":")).encode())]
    finally:
        hook.close()


def test_unreachable_hook_is_an_internal_error(server):
    answer = Device(server(ZARNIC__REGISTRATION__MODE="policy", ZARNIC__REGISTRATION__POLICY__TYPE="hook",
                           ZARNIC__REGISTRATION__POLICY__HOOK_URL="http://127.0.0.1:9/").base_url).register()
    assert (answer.status_code, answer.json()) == (500, {"error": "internal error"})


def test_registration_tokens_are_spent_one_use_at_a_time(server, db):
    base = server(ZARNIC__REGISTRATION__MODE="policy", ZARNIC__REGISTRATION__POLICY__TYPE="push").base_url
    add_registration_token(db, "two-uses", max_uses=2)
    add_registration_token(db, "expires-now", expires_at=int(time.time()))
    results = [Device(base).register(registration_token="two-uses").status_code for _ in range(3)]
    assert results == [200, 200, 403]
    assert Device(base).register(registration_token="expires-now").status_code == 403
    assert Device(base).register(registration_token="unknown").status_code == 403


def test_bad_key_in_push_mode_still_spends_a_use(server, db):
    base = server(ZARNIC__REGISTRATION__MODE="policy", ZARNIC__REGISTRATION__POLICY__TYPE="push").base_url
    add_registration_token(db, "once")
    answer = requests.post(f"{base}/register", json={"pubkey": b64(bytes(31)), "registration_token": "once"},
                           timeout=5)
    assert (answer.status_code, answer.json()) == (400, {"error": "pubkey must be 32 bytes (Ed25519)"})
    assert db.execute("SELECT uses FROM registration_tokens").fetchall() == [(1,)]
    assert Device(base).register(registration_token="once").status_code == 403


@pytest.mark.parametrize("pubkey, message", [
    ("ab+d", "invalid base64: Invalid symbol 43, offset 2."),
    (b64(bytes(32)) + "=", "invalid base64: Invalid padding"),
    (b64(bytes(31)), "pubkey must be 32 bytes (Ed25519)"),
    # y = 2 has no x on the curve.
    (b64(bytes([2]) + bytes(31)), "invalid Ed25519 public key"),
    # y = 1 gives x = 0, which cannot carry the sign bit.
    (b64(bytes([1]) + bytes(30) + bytes([0x80])), "invalid Ed25519 public key"),
])
def test_public_key_checks(server, db, pubkey, message):
    answer = requests.post(f"{server().base_url}/register", json={"pubkey": pubkey}, timeout=5)
    assert (answer.status_code, answer.json()) == (400, {"error": message})
    assert db.execute("SELECT COUNT(*) FROM users").fetchone() == (0,)


@pytest.mark.parametrize("method, path, headers, body, status, text, allow", [
    ("DELETE", "/register", {}, None, 405, "", "POST"),
    ("PUT", "/auth/challenge", {}, None, 405, "", "GET,HEAD"),
    ("POST", "/register", {"content-type": "text/plain"}, b"{}", 415,
     "Expected request with `Content-Type: application/json`", None),
    ("POST", "/register", {"content-type": "application/json"}, b"{", 400,
     "Failed to parse the request body as JSON: ", None),
    ("POST", "/auth/verify", {"content-type": "application/json"}, b'{"user_id":"u","device_id":"d"}', 422,
     "Failed to deserialize the JSON body into the target type: missing field `signature`", None),
    ("GET", "/auth/challenge", {}, None, 400, "Failed to deserialize query string: missing field `user_id`", None),
])
def test_frame_rejections_are_plain_text(server, method, path, headers, body, status, text, allow):
    answer = requests.request(method, server().base_url + path, headers=headers, data=body, timeout=5)
    assert answer.status_code == status
    assert answer.headers["content-type"] == "text/plain; charset=utf-8"
    assert answer.text.startswith(text) and (text or answer.text == "")
    assert answer.headers.get("allow") == allow


# --- login ------------------------------------------------------------------

def test_login_token_carries_the_users_topics(server, db):
    device = Device(server().base_url)
    device.register()
    for pub, sub in ((["a/1", "shared"], ["b/#"]), (["shared"], "not json"), ("[1]", ["c/+"])):
        db.execute("INSERT INTO relationships VALUES (?, ?, 'peer', ?, ?, 0)",
                   (f"r-{len(str(pub))}-{len(str(sub))}", device.user_id,
                    pub if isinstance(pub, str) else json.dumps(pub),
                    sub if isinstance(sub, str) else json.dumps(sub)))
    db.execute("INSERT INTO relationships VALUES ('other', 'someone-else', ?, '[\"x\"]', '[\"y\"]', 0)",
               (device.user_id,))

    claims = token_claims(device.login())
    topic = notification_topic(NOTIFY_SECRET, device.user_id)
    assert list(claims) == ["sub", "dev", "exp", "iat", "pub_topics", "sub_topics", "notify_topic"]
    assert (claims["sub"], claims["dev"]) == (device.user_id, device.device_id)
    assert claims["exp"] - claims["iat"] == 3600
    assert sorted(claims["pub_topics"]) == ["a/1", "shared", "shared"]
    assert sorted(claims["sub_topics"][:-1]) == ["b/#", "c/+"]
    assert claims["sub_topics"][-1] == topic == claims["notify_topic"]


def test_token_lifetime_follows_the_setting(server):
    device = Device(server(ZARNIC__JWT__TTL_SECONDS="60").base_url)
    device.register()
    claims = token_claims(device.login())
    assert claims["exp"] - claims["iat"] == 60
    assert (claims["pub_topics"], claims["sub_topics"]) == ([], [claims["notify_topic"]])


def test_a_challenge_is_used_up_by_any_verification(server):
    device = Device(server().base_url)
    device.register()
    nonce = device.challenge()
    wrong = device.verify(nonce, signature=device.key.sign(b"something else").signature)
    assert (wrong.status_code, wrong.json()) == (401, {"error": "unauthorized"})
    assert device.verify(nonce).status_code == 401
    assert device.verify(device.challenge()).status_code == 200


def test_only_the_latest_challenge_of_a_user_counts(server, db):
    device = Device(server().base_url)
    device.register()
    second = Device(device.base_url)
    db.execute("INSERT INTO devices VALUES ('second-device', ?, ?, 0)", (device.user_id, bytes(second.key.verify_key)))
    second.user_id, second.device_id = device.user_id, "second-device"

    first_nonce = device.challenge()
    second_nonce = second.challenge()
    assert device.verify(first_nonce).status_code == 401  # takes the second challenge out, signature fails
    assert second.verify(second_nonce).status_code == 401  # nothing pending any more
    second_nonce = second.challenge()
    assert second.verify(second_nonce).status_code == 200


def test_suspended_user_gets_a_nonce_but_no_token(server, db):
    device = Device(server().base_url)
    device.register()
    db.execute("UPDATE users SET suspended = 1 WHERE user_id = ?", (device.user_id,))
    answer = device.verify(device.challenge())
    assert (answer.status_code, answer.json()) == (403, {"error": "forbidden"})


@pytest.mark.parametrize("device_id, signature, status, body", [
    (None, bytes(63), 400, {"error": "signature must be 64 bytes"}),
    ("unknown-device", bytes(63), 401, {"error": "unauthorized"}),
    (None, b"", 400, {"error": "signature must be 64 bytes"}),
])
def test_verify_checks_the_device_before_the_signature(server, device_id, signature, status, body):
    device = Device(server().base_url)
    device.register()
    answer = device.verify(device.challenge(), device_id=device_id, signature=signature)
    assert (answer.status_code, answer.json()) == (status, body)


def test_unknown_user_has_no_challenge(server):
    answer = requests.get(f"{server().base_url}/auth/challenge", params={"user_id": "nobody"}, timeout=5)
    assert (answer.status_code, answer.json()) == (404, {"error": "not found"})


def test_signing_key_that_does_not_decode_stops_start_up_after_the_database(run, tmp_path):
    result = run(env=full_config_env(ZARNIC__DATABASE__PATH="app.db", ZARNIC__JWT__SIGNING_KEY="c2VjcmV0Cg=="))
    assert (result.returncode, result.stderr) == (1, b"Error: Invalid padding\n")
    assert (tmp_path / "app.db").exists()
