"""docs/openapi.yaml against the running server: every route is driven through
its success and its main error answers, and each real answer must be one the
document lists for that route, method and status, with a body its schema
accepts. The last test fails when a documented operation was never answered,
so the document can neither list a route the server lacks nor drift from the
answers of one it has."""

import copy
import os
import re

import jsonschema
import nacl.signing
import pytest
import requests

from conftest import free_port, full_config_env
from identity import b64, bearer, unb64
from openapi_check import HTTP_METHODS, ApiDocument, load_document

ADMIN_KEY = "test-admin-key"
ADMIN = {"x-admin-key": ADMIN_KEY}
NOT_UTF8 = "%FF"  # a path segment that percent-decodes to a byte that is not UTF-8
UNKNOWN_ID = "00000000-0000-4000-8000-000000000000"


def path_parameters(template):
    return re.findall(r"\{([^}]+)\}", template)


def unknown_ids(template):
    """Every path parameter of `template` set to an id nothing has."""
    return {name: UNKNOWN_ID for name in path_parameters(template)}


@pytest.fixture(scope="module")
def api():
    return ApiDocument(load_document())


@pytest.fixture
def base(serving, tmp_path):
    """A server admitting registrations with tokens from the admin route."""
    env = full_config_env(ZARNIC__DATABASE__PATH=str(tmp_path / "app.db"), ZARNIC__REGISTRATION__MODE="policy",
                          ZARNIC__REGISTRATION__POLICY__TYPE="push")
    return serving(env=env).base_url


class User:
    def __init__(self, key, user_id, device_id):
        self.key, self.user_id, self.device_id = key, user_id, device_id
        self.token = None


def new_token(client, **body):
    return client.expect(200, "POST", "/admin/registration-tokens", headers=ADMIN, json=body).json()["token"]


def register(client):
    key = nacl.signing.SigningKey.generate()
    body = {"pubkey": b64(bytes(key.verify_key)), "registration_token": new_token(client)}
    answer = client.expect(200, "POST", "/register", json=body).json()
    return User(key, answer["user_id"], answer["device_id"])


def challenge(client, user):
    return unb64(client.expect(200, "GET", "/auth/challenge", params={"user_id": user.user_id}).json()["nonce"])


def verify_body(user, signature):
    return {"user_id": user.user_id, "device_id": user.device_id, "signature": b64(signature)}


def logged_in(client):
    user = register(client)
    signature = user.key.sign(challenge(client, user)).signature
    user.token = client.expect(200, "POST", "/auth/verify", json=verify_body(user, signature)).json()["token"]
    return user


def test_document_is_well_formed(api):
    document = api.document
    assert document["openapi"].startswith("3.1.")

    def walk(node, where):
        if isinstance(node, dict):
            if isinstance(node.get("$ref"), str):
                try:
                    api.resolver.resolve(node["$ref"])
                except jsonschema.exceptions.RefResolutionError as error:
                    pytest.fail(f"{where}: $ref {node['$ref']} does not resolve: {error}")
            for key, value in node.items():
                walk(value, f"{where}/{key}")
        elif isinstance(node, list):
            for index, value in enumerate(node):
                walk(value, f"{where}/{index}")

    walk(document, "#")

    for name, schema in document["components"]["schemas"].items():
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.exceptions.SchemaError as error:
            pytest.fail(f"components/schemas/{name} is not a valid JSON Schema: {error.message}")

    operation_ids = []
    for template, item in document["paths"].items():
        in_template = set(path_parameters(template))
        for method in (m for m in item if m in HTTP_METHODS):
            operation = item[method]
            operation_ids.append(operation["operationId"])
            declared = {p["name"] for p in map(api.resolve, operation.get("parameters", [])) if p["in"] == "path"}
            assert declared == in_template, f"{method.upper()} {template}: path parameters {declared}"
            assert operation["responses"], f"{method.upper()} {template} lists no answers"
            if operation.get("security"):
                assert "401" in operation["responses"], f"{method.upper()} {template} needs credentials but lists no 401"
    assert len(operation_ids) == len(set(operation_ids)), "operationIds repeat"


def test_registration_and_login(api, base):
    client = api.client(base)
    key = nacl.signing.SigningKey.generate()
    pubkey = b64(bytes(key.verify_key))

    # Registration tokens: the body is read before the key is looked at.
    token = new_token(client, max_uses=1, expires_in=600)
    client.expect(401, "POST", "/admin/registration-tokens", headers={"x-admin-key": "wrong"}, json={})
    client.expect(415, "POST", "/admin/registration-tokens", headers=ADMIN, data="{}")
    client.expect(400, "POST", "/admin/registration-tokens", headers={**ADMIN, "content-type": "application/json"},
                  data="{")
    for shape in ({"expires_in": -1}, {"max_uses": "2"}, []):
        client.expect(422, "POST", "/admin/registration-tokens", headers=ADMIN, json=shape)
    client.expect(413, "POST", "/admin/registration-tokens", headers=ADMIN, json={"pad": "x" * (2 * 1024 * 1024)})

    client.expect(400, "POST", "/register", json={"pubkey": pubkey})  # no token in push mode
    client.expect(403, "POST", "/register", json={"pubkey": pubkey, "registration_token": "unknown"})
    client.expect(422, "POST", "/register", json={"registration_token": token})
    for bad_key in (b64(os.urandom(31)), "+" * 43):
        client.expect(400, "POST", "/register", json={"pubkey": bad_key, "registration_token": new_token(client)})
    ids = client.expect(200, "POST", "/register", json={"pubkey": pubkey, "registration_token": token}).json()
    client.expect(403, "POST", "/register", json={"pubkey": pubkey, "registration_token": token})  # used up
    user = User(key, ids["user_id"], ids["device_id"])

    client.expect(400, "GET", "/auth/challenge")
    client.expect(400, "GET", "/auth/challenge", params={"user_id": [user.user_id, user.user_id]})
    client.expect(404, "GET", "/auth/challenge", params={"user_id": UNKNOWN_ID})

    # Each verify spends the pending challenge, whatever its outcome.
    client.expect(401, "POST", "/auth/verify", json=verify_body(user, key.sign(b"no challenge").signature))
    nonce = challenge(client, user)
    client.expect(401, "POST", "/auth/verify", json=verify_body(user, key.sign(nonce + b"x").signature))
    client.expect(400, "POST", "/auth/verify", json=verify_body(user, key.sign(challenge(client, user)).signature[:63]))
    client.expect(422, "POST", "/auth/verify", json={"user_id": user.user_id, "device_id": user.device_id})
    client.expect(415, "POST", "/auth/verify", data="{}", headers={"content-type": "text/plain"})
    nonce = challenge(client, user)
    client.expect(200, "POST", "/auth/verify", json=verify_body(user, key.sign(nonce).signature))


def test_admin_user_routes(api, base):
    client = api.client(base)
    user = logged_in(client)
    path = {"user_id": user.user_id}

    client.expect(422, "POST", "/admin/users/{user_id}/suspend", path, headers=ADMIN, json={"reason": 5})
    client.expect(415, "POST", "/admin/users/{user_id}/suspend", path, headers=ADMIN, data="{}")
    client.expect(401, "POST", "/admin/users/{user_id}/suspend", path, headers={"x-admin-key": "wrong"}, json={})
    client.expect(404, "POST", "/admin/users/{user_id}/suspend", {"user_id": UNKNOWN_ID}, headers=ADMIN, json={})
    client.expect(400, "POST", "/admin/users/{user_id}/suspend", {"user_id": NOT_UTF8}, headers=ADMIN, json={})
    client.expect(204, "POST", "/admin/users/{user_id}/suspend", path, headers=ADMIN, json={"reason": "abuse"})
    signature = user.key.sign(challenge(client, user)).signature
    client.expect(403, "POST", "/auth/verify", json=verify_body(user, signature))

    client.expect(401, "POST", "/admin/users/{user_id}/unsuspend", path, headers={"x-admin-key": ADMIN_KEY + "x"})
    client.expect(404, "POST", "/admin/users/{user_id}/unsuspend", {"user_id": UNKNOWN_ID}, headers=ADMIN)
    client.expect(400, "POST", "/admin/users/{user_id}/unsuspend", {"user_id": NOT_UTF8}, headers=ADMIN)
    client.expect(204, "POST", "/admin/users/{user_id}/unsuspend", path, headers=ADMIN)
    signature = user.key.sign(challenge(client, user)).signature
    client.expect(200, "POST", "/auth/verify", json=verify_body(user, signature))


def test_relationship_routes(api, base):
    client = api.client(base)
    alice, bob = logged_in(client), logged_in(client)

    assert client.expect(200, "GET", "/relationships", headers=bearer(alice.token)).json() == []
    client.expect(401, "GET", "/relationships", headers=bearer("junk"))
    client.expect(401, "GET", "/relationships", headers={"authorization": f"bearer {alice.token}"})

    grant = {"peer_id": bob.user_id, "publish_topics": ["chat/bob"], "subscribe_topics": ["chat/alice", "$share/g/x"]}
    created = client.expect(200, "POST", "/relationships", headers=bearer(alice.token), json=grant).json()
    for wildcard in ("#", "+/x", "$share/g/#"):
        client.expect(400, "POST", "/relationships", headers=bearer(alice.token),
                      json=dict(grant, subscribe_topics=[wildcard]))
    for shape in ({"peer_id": bob.user_id, "publish_topics": []}, dict(grant, publish_topics="chat/bob"),
                  dict(grant, subscribe_topics=[1])):
        client.expect(422, "POST", "/relationships", headers=bearer(alice.token), json=shape)
    client.expect(400, "POST", "/relationships", headers={**bearer(alice.token), "content-type": "application/json"},
                  data="[1,")
    assert client.expect(200, "GET", "/relationships", headers=bearer(alice.token)).json() == [created]

    path = {"id": created["relationship_id"]}
    client.expect(404, "DELETE", "/relationships/{id}", path, headers=bearer(bob.token))  # not bob's
    client.expect(401, "DELETE", "/relationships/{id}", path, headers=bearer(bob.token + "x"))
    client.expect(400, "DELETE", "/relationships/{id}", {"id": NOT_UTF8}, headers=bearer(alice.token))
    client.expect(200, "DELETE", "/relationships/{id}", path, headers=bearer(alice.token))
    client.expect(404, "DELETE", "/relationships/{id}", path, headers=bearer(alice.token))


def test_exchange_routes(api, base):
    client = api.client(base)
    alice, bob, carol = logged_in(client), logged_in(client), logged_in(client)
    alice_key, bob_key = b64(os.urandom(32)), b64(os.urandom(32))

    offer = {"peer_id": bob.user_id, "ephemeral_pubkey": alice_key}
    client.expect(404, "POST", "/exchange", headers=bearer(alice.token), json=dict(offer, peer_id=UNKNOWN_ID))
    for bad_key in (b64(os.urandom(33)), b64(bytes(32)) + "="):
        client.expect(400, "POST", "/exchange", headers=bearer(alice.token), json=dict(offer, ephemeral_pubkey=bad_key))
    client.expect(422, "POST", "/exchange", headers=bearer(alice.token), json={"ephemeral_pubkey": alice_key})
    client.expect(415, "POST", "/exchange", headers=bearer(alice.token), data="{}")
    client.expect(401, "POST", "/exchange", headers=bearer(""), json=offer)
    exchange_id = client.expect(200, "POST", "/exchange", headers=bearer(alice.token), json=offer).json()["exchange_id"]

    path = {"exchange_id": exchange_id}
    pending = client.expect(200, "GET", "/exchange/{exchange_id}", path, headers=bearer(bob.token)).json()
    assert pending["responder_pubkey"] is None and pending["initiator_pubkey"] == alice_key
    client.expect(403, "GET", "/exchange/{exchange_id}", path, headers=bearer(carol.token))
    client.expect(404, "GET", "/exchange/{exchange_id}", {"exchange_id": UNKNOWN_ID}, headers=bearer(bob.token))
    client.expect(400, "GET", "/exchange/{exchange_id}", {"exchange_id": NOT_UTF8}, headers=bearer(bob.token))
    client.expect(401, "GET", "/exchange/{exchange_id}", path)

    respond = "/exchange/{exchange_id}/respond"
    client.expect(403, "POST", respond, path, headers=bearer(alice.token), json={"ephemeral_pubkey": bob_key})
    client.expect(404, "POST", respond, {"exchange_id": UNKNOWN_ID}, headers=bearer(bob.token),
                  json={"ephemeral_pubkey": bob_key})
    client.expect(422, "POST", respond, path, headers=bearer(bob.token), json={"ephemeral_pubkey": None})
    client.expect(400, "POST", respond, path, headers=bearer(bob.token), json={"ephemeral_pubkey": b64(os.urandom(16))})
    client.expect(400, "POST", respond, {"exchange_id": NOT_UTF8}, headers=bearer(bob.token),
                  json={"ephemeral_pubkey": bob_key})
    answered = client.expect(200, "POST", respond, path, headers=bearer(bob.token),
                             json={"ephemeral_pubkey": bob_key}).json()
    assert answered == dict(pending, responder_pubkey=bob_key)
    client.expect(409, "POST", respond, path, headers=bearer(bob.token), json={"ephemeral_pubkey": bob_key})

    assert client.expect(200, "GET", "/exchange/{exchange_id}", path, headers=bearer(alice.token)).json() == answered
    client.expect(404, "GET", "/exchange/{exchange_id}", path, headers=bearer(alice.token))  # collected


def test_rate_limited_routes(api, serving):
    env = full_config_env(ZARNIC__HTTP__RATE_LIMIT_PER_SECOND="1", ZARNIC__HTTP__RATE_LIMIT_BURST="1")
    client = api.client(serving(env=env).base_url)
    user = register(client)  # open mode: the token is ignored; this takes the bucket's one request
    requests_of_stranger = [
        ("POST", "/register", {"json": {"pubkey": b64(os.urandom(32))}}),
        ("GET", "/auth/challenge", {"params": {"user_id": user.user_id}}),
        ("POST", "/auth/verify", {"json": verify_body(user, bytes(64))}),
    ]
    for method, template, kwargs in requests_of_stranger:
        # The bucket refills one request a second: a slow machine may see one through.
        statuses = [client.call(method, template, **kwargs).status_code for _ in range(3)]
        assert 429 in statuses, f"{method} {template}: {statuses}"


def test_registration_hook_that_cannot_be_asked(api, serving):
    env = full_config_env(ZARNIC__REGISTRATION__MODE="policy", ZARNIC__REGISTRATION__POLICY__TYPE="hook",
                          ZARNIC__REGISTRATION__POLICY__HOOK_URL=f"http://127.0.0.1:{free_port()}/allow")
    client = api.client(serving(env=env).base_url)
    client.expect(500, "POST", "/register", json={"pubkey": b64(bytes(nacl.signing.SigningKey.generate().verify_key))})


def test_routes_have_exactly_the_documented_methods_and_credentials(api, base):
    """405's Allow header is the server's own list of a route's methods."""
    for template, item in api.document["paths"].items():
        url = base + template.format(**unknown_ids(template))
        documented = {m.upper() for m in item if m in HTTP_METHODS}
        allowed = documented | ({"HEAD"} if "GET" in documented else set())
        for method in ("GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"):
            if method in documented:
                continue
            answer = requests.request(method, url, timeout=10)
            assert answer.status_code == 405, f"{method} {template}: {answer.status_code}, not in the document"
            assert set(answer.headers["allow"].split(",")) == allowed, f"{template}: Allow {answer.headers['allow']}"
        if "GET" in documented:
            answer = requests.head(url, timeout=10)
            assert str(answer.status_code) in item["get"]["responses"] and answer.content == b""

        # A route that asks for credentials refuses a request without them,
        # however well-formed the rest of it is.
        for method in (m for m in item if m in HTTP_METHODS and item[m].get("security")):
            body = {"json": {}} if "requestBody" in item[method] else {}
            api.client(base).expect(401, method.upper(), template, unknown_ids(template), **body)

    answer = requests.get(f"{base}/nowhere", timeout=10)
    assert (answer.status_code, answer.content) == (404, b"")


@pytest.mark.parametrize("change, method, template, kwargs, complaint", [
    (lambda doc: doc["paths"]["/exchange/{exchange_id}"]["get"]["responses"].pop("401"),
     "GET", "/exchange/{exchange_id}", {}, "which the document does not list"),
    (lambda doc: doc["components"]["schemas"]["ErrorBody"]["required"].append("detail"),
     "GET", "/exchange/{exchange_id}", {}, "does not match the document"),
    (lambda doc: doc["components"]["responses"].__setitem__(
        "UnsupportedMediaType", {"description": "JSON", "content": {"application/json": {"schema": {}}}}),
     "POST", "/register", {"data": "{}"}, "content type"),
    (lambda doc: doc["components"]["responses"]["PayloadTooLarge"].pop("content"),
     "POST", "/admin/registration-tokens", {"json": {"pad": "x" * (2 * 1024 * 1024)}}, "lists no body"),
    (lambda doc: doc["components"]["responses"]["Unauthorized"].__setitem__(
        "headers", {"WWW-Authenticate": {"required": True, "schema": {"type": "string"}}}),
     "GET", "/relationships", {}, "header WWW-Authenticate missing"),
    (lambda doc: doc["components"]["schemas"]["SuspendRequest"]["properties"]["reason"].__setitem__("type", "integer"),
     "POST", "/admin/users/{user_id}/suspend", {"json": {"reason": 5}}, "the document takes it"),
])
def test_answers_outside_the_document_fail_the_check(base, change, method, template, kwargs, complaint):
    """A real answer the document allows, checked again against a document
    changed under it: the check must notice, and say why."""
    ApiDocument(load_document()).client(base).call(method, template, unknown_ids(template), **kwargs)
    document = copy.deepcopy(load_document())
    change(document)
    with pytest.raises(AssertionError, match=re.escape(complaint)):
        ApiDocument(document).client(base).call(method, template, unknown_ids(template), **kwargs)


def test_every_documented_operation_was_exercised(api, request):
    """Runs last: the tests above must have had an answer from every documented route and method."""
    ran = {item.originalname for item in request.session.items if item.module is request.module}
    defined = {name for name in globals() if name.startswith("test_")}
    if ran != defined:
        pytest.skip("only part of this file ran")
    missing = api.operations() - api.exercised
    assert not missing, f"documented but never answered: {sorted(missing)}"
