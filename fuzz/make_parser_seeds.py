#!/usr/bin/env python3
"""Writes the seed inputs of the parser fuzzers into fuzz/corpus/<target>/.

A handful of small, valid (and a few nearly valid) inputs per parser, so
that each fuzzer starts from the shapes the server really reads. Run it again
after changing a seed; the files are small and committed.
"""

import base64
import hashlib
import hmac
import json
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent

# The key and header the jwt fuzzer signs with (see jwt_fuzzer.cpp).
JWT_KEY = b"fuzzing-key-of-thirty-two-bytes!"
JWT_HEADER = '{"typ":"JWT","alg":"HS256"}'


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def claims(**extra):
    body = {"sub": "3f1c2d4e-0000-4000-8000-000000000001", "dev": "3f1c2d4e-0000-4000-8000-000000000002",
            "exp": 1_700_003_600, "iat": 1_700_000_000, "pub_topics": ["chat/a"],
            "sub_topics": ["chat/b", "n0tifyT0p1c"], "notify_topic": "n0tifyT0p1c"}
    body.update(extra)
    return json.dumps(body, separators=(",", ":"))


def token(header, payload):
    signed = f"{b64(header.encode())}.{b64(payload.encode())}"
    return f"{signed}.{b64(hmac.new(JWT_KEY, signed.encode(), hashlib.sha256).digest())}"


def http(*lines, body=b""):
    return "\r\n".join(lines).encode() + b"\r\n\r\n" + body


SEEDS = {
    "http_request_fuzzer": {
        "register": http("POST /register HTTP/1.1", "Host: 127.0.0.1:8080", "Content-Type: application/json",
                         "Content-Length: 56", body=b'{"pubkey":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}'),
        "challenge": http("GET /auth/challenge?user_id=3f1c2d4e%2D0000&flag=true&count=-5&limit=7 HTTP/1.1",
                          "Host: x", "X-Forwarded-For: 10.0.0.1, 192.0.2.7"),
        "pipelined": http("GET /exchange/ab%20cd HTTP/1.1", "Host: x", "Authorization: Bearer a.b.c") +
                     http("DELETE /relationships/r1 HTTP/1.1", "Host: x", "Connection: close"),
        "chunked": http("POST /admin/users/u%C3%A9/suspend HTTP/1.1", "Host: x", "Transfer-Encoding: chunked",
                        "Content-Type: application/problem+json; charset=utf-8", "X-Admin-Key: k",
                        body=b"4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n"),
        "absolute_form": http("HEAD http://example.com:8080/relationships?x=%zz HTTP/1.0", "Expect: 100-continue"),
    },
    "json_body_fuzzer": {
        "register": b'{"pubkey":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo","registration_token":null}',
        "verify": b'{"user_id":"u","device_id":"d","signature":"c2ln","pubkey":"k"}',
        "token": b'{"expires_in":18446744073709551615,"max_uses":-1,"enabled":true}',
        "relationship": b'{"peer_id":"p","publish_topics":["a/b","c"],"subscribe_topics":[],'
                        b'"ranges":[[1,2],[-3]],"extra":{"x":[1.5e300,"\\u00e9",false]}}',
        "wrong_types": b'{"pubkey":5,"publish_topics":["a",7],"expires_in":-1}\n',
    },
    "base64_fuzzer": {
        "key": b"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",
        "two_left": b"QUI",
        "one_left": b"QQ",
        "padded": b"QUI=",
        "bad_last": b"QR",
    },
    "jwt_fuzzer": {
        "as_sent": b"\x00" + token(JWT_HEADER, claims()).encode(),
        "header_and_claims": b"\x01" + f'{{"alg":"HS256","kid":"1"}}\n{claims(exp=1_699_999_950)}'.encode(),
        "claims": b"\x02" + claims(pub_topics=[], sub_topics=["a/#", "+/b"]).encode(),
        "wrong_alg": b"\x01" + f'{{"alg":"none"}}\n{claims()}'.encode(),
        "missing_member": b"\x02" + b'{"sub":"u","dev":"d","exp":1,"iat":0,"pub_topics":[]}',
    },
    "config_ini_fuzzer": {
        "full": b"; comment\n[http]\nbind = 127.0.0.1:8080\n[mqtt]\nbind=\"0.0.0.0:1883\"\n"
                b"max_subscriptions_per_session = 10000\n[jwt]\nttl_seconds=3600\n",
        "nested": b"[a.b]\nc = true\nd = 1.5\n# note\ne = 'x y'\n",
        "arrays": b"[mqtt]\ntopics[] = a\ntopics[] = b\n",
    },
    "config_ron_fuzzer": {
        "full": b'(\n  http: (bind: "127.0.0.1:8080"),\n  mqtt: (bind: "0.0.0.0:1883", max_connections: 1000),\n'
                b'  jwt: (ttl_seconds: 3600, signing_key: "a2V5"),\n)\n',
        "values": b'(a: [1, -2, 0x1F, 3.5e2, true, None, Some("x")], b: {"k": \'c\'}, c: r#"raw"#)',
        "comments": b"// line\n(/* block /* nested */ */ x: 1,)",
    },
    "config_json5_fuzzer": {
        "full": b"{\n  // the API\n  http: {bind: '127.0.0.1:8080'},\n  mqtt: {bind: \"0.0.0.0:1883\",},\n}\n",
        "values": b"{a: [0x1F, +1, .5, 5., Infinity, -NaN, null, true], 'b': \"l\\\nine\", c: /* x */ 1e3}",
        "strict": b'{"database": {"path": "app.db"}, "registration": {"mode": "open"}}',
    },
    "config_yaml_fuzzer": {
        "full": b"http:\n  bind: 127.0.0.1:8080\nmqtt:\n  bind: \"0.0.0.0:1883\"\n  max_connections: 1000\n",
        "values": b"a: [0x1F, 0o17, -2, 1.5e3, .inf, .nan, ~, true, 'x']\nb: !!str 5\nc: |\n  text\n",
        "anchors": b"base: &b {x: 1}\nother: *b\nlist:\n  - *b\n  - {<<: *b}\n",
        "documents": b"%YAML 1.2\n---\na: 1\n...\n",
    },
    "env_file_fuzzer": {
        "plain": b"# settings\nexport ZARNIC__HTTP__BIND=127.0.0.1:8080\nZARNIC_LOG = info # level\n",
        "quoted": b"A='single $HOME'\nB=\"double \\\"$HOME\\\" ${A.B}\\n\"\nC=\"multi\nline\"\r\n",
        "expansion": b"X=$HOME/x\\ y\nY=${X}-${UNSET}-$\nZ=${EMPTY:-no}\n",
        "broken": b"A=\"unterminated\nB=1\n",
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = HERE / "corpus" / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


if __name__ == "__main__":
    main()
