"""HTTP limits against the real binary: per-address rate limits on the endpoints
a stranger can call, challenges kept apart per address, X-Forwarded-For from
trusted proxies, connection caps, and running out of descriptors.

Loopback has a whole /8, so a socket bound to 127.0.0.2 is another address."""

import resource
import socket
import threading
import time

import pytest
import requests
from requests.adapters import HTTPAdapter

from conftest import full_config_env
from identity import Device, b64, unb64

OTHER = "127.0.0.2"


class SourceAddressAdapter(HTTPAdapter):
    """Sends every request from a given local address."""

    def __init__(self, source, **kwargs):
        self.source = source
        super().__init__(**kwargs)

    def init_poolmanager(self, *args, **kwargs):
        kwargs["source_address"] = (self.source, 0)
        super().init_poolmanager(*args, **kwargs)


def session_from(source):
    session = requests.Session()
    session.mount("http://", SourceAddressAdapter(source))
    return session


def limits_env(**settings):
    return full_config_env(**{f"ZARNIC__HTTP__{name.upper()}": str(value) for name, value in settings.items()})


def challenge_of(client, base_url, user_id="nobody", forwarded_for=None):
    headers = {"x-forwarded-for": forwarded_for} if forwarded_for else {}
    return client.get(f"{base_url}/auth/challenge", params={"user_id": user_id}, headers=headers, timeout=10)


def drain(client, base_url, forwarded_for=None, most=200):
    """Asks for challenges until one is refused; returns the refusal and how many went through."""
    for passed in range(most):
        answer = challenge_of(client, base_url, forwarded_for=forwarded_for)
        if answer.status_code == 429:
            return answer, passed
    pytest.fail(f"no 429 after {most} requests")


def open_idle(base_url, source="127.0.0.1"):
    """A connection that sends nothing, as a flood of idle clients would."""
    host, port = base_url.removeprefix("http://").rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=10, source_address=(source, 0))
    return sock


def closed_by_server(sock):
    """Whether the server ends the connection without a word (waits up to the socket's time-out)."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def answered(sock):
    sock.sendall(b"GET /nowhere HTTP/1.1\r\nhost: x\r\n\r\n")
    return sock.recv(4096).startswith(b"HTTP/1.1 404 ")


def test_burst_then_429_with_retry_after_for_that_address_only(serving):
    server = serving(env=limits_env(rate_limit_burst=5, rate_limit_per_second=1))
    local = session_from("127.0.0.1")

    refusal, passed = drain(local, server.base_url)
    assert passed >= 5
    assert refusal.json() == {"error": "too many requests"}
    assert refusal.headers["content-type"] == "application/json"
    assert refusal.headers["retry-after"].isdigit() and int(refusal.headers["retry-after"]) >= 1

    # The three endpoints share one bucket per address: the drained bucket
    # lets hardly any registration through (only what refilled meanwhile).
    registrations = [local.post(f"{server.base_url}/register", json={"pubkey": "x"}, timeout=10).status_code
                     for _ in range(5)]
    assert registrations.count(429) >= 2, registrations
    drain(local, server.base_url)
    assert local.post(f"{server.base_url}/auth/verify", json={}, timeout=10).status_code == 429

    # Other endpoints and other addresses are not limited.
    assert local.get(f"{server.base_url}/relationships", timeout=10).status_code == 401
    assert challenge_of(session_from(OTHER), server.base_url).status_code == 404

    assert "WARN" in server.wait_for_line("HTTP requests from 127.0.0.1 over the rate limit")
    assert sum("over the rate limit" in line for line in server.stdout_lines) < 5, "refusals are reported now and then"


def test_limits_off(serving):
    server = serving(env=limits_env(rate_limit_enabled="false", rate_limit_burst=1))
    local = session_from("127.0.0.1")
    assert [challenge_of(local, server.base_url).status_code for _ in range(30)] == [404] * 30


def test_forwarded_for_is_believed_from_trusted_proxies_only(serving):
    server = serving(env=limits_env(rate_limit_burst=3, rate_limit_per_second=1, trusted_proxies="127.0.0.1"))
    proxy, stranger = session_from("127.0.0.1"), session_from(OTHER)

    # Behind the proxy each client has its own bucket.
    drain(proxy, server.base_url, forwarded_for="198.51.100.1")
    assert challenge_of(proxy, server.base_url, forwarded_for="203.0.113.5, 198.51.100.2").status_code == 404
    # What a client writes left of the proxy's own entry does not matter.
    assert challenge_of(proxy, server.base_url, forwarded_for="198.51.100.9, 198.51.100.1").status_code == 429

    # An untrusted peer gets no new bucket by naming a new client each time.
    answers = [challenge_of(stranger, server.base_url, forwarded_for=f"192.0.2.{i}").status_code for i in range(10)]
    assert answers[:3] == [404] * 3 and answers.count(429) >= 5, answers


def test_a_challenge_belongs_to_the_client_address_behind_the_proxy(serving):
    server = serving(env=limits_env(trusted_proxies="127.0.0.1"))
    device = Device(server.base_url)
    assert device.register().status_code == 200

    def login_via(challenge_client, verify_client):
        nonce = requests.get(f"{server.base_url}/auth/challenge", params={"user_id": device.user_id},
                             headers={"x-forwarded-for": challenge_client}, timeout=10).json()["nonce"]
        body = {"user_id": device.user_id, "device_id": device.device_id,
                "signature": b64(device.key.sign(unb64(nonce)).signature)}
        return requests.post(f"{server.base_url}/auth/verify", json=body,
                             headers={"x-forwarded-for": verify_client}, timeout=10).status_code

    assert login_via("198.51.100.1", "198.51.100.2") == 401
    assert login_via("198.51.100.1", "198.51.100.1") == 200


def test_login_holds_while_another_address_asks_for_the_users_challenges(serving):
    # Rate limits off, so the other address really gets its 50 challenges a
    # second and every bad verification through: only keeping challenges
    # apart per address protects the login here.
    server = serving(env=limits_env(rate_limit_enabled="false"))
    device = Device(server.base_url)
    assert device.register().status_code == 200

    stop = threading.Event()
    attacker_answers = []

    def attack():
        attacker = session_from(OTHER)
        bad = {"user_id": device.user_id, "device_id": device.device_id, "signature": b64(bytes(64))}
        while not stop.is_set():
            attacker_answers.append(challenge_of(attacker, server.base_url, user_id=device.user_id).status_code)
            attacker_answers.append(attacker.post(f"{server.base_url}/auth/verify", json=bad, timeout=10).status_code)
            stop.wait(0.02)

    thread = threading.Thread(target=attack)
    thread.start()
    try:
        outcomes = []
        for _ in range(10):
            nonce = device.challenge()
            time.sleep(0.1)  # the device's own pause between challenge and verify
            outcomes.append(device.verify(nonce).status_code)
    finally:
        stop.set()
        thread.join()
    assert outcomes == [200] * 10
    assert attacker_answers.count(200) >= 20 and set(attacker_answers) == {200, 401}


def test_connections_over_the_per_address_cap_are_closed_at_once(serving):
    server = serving(env=limits_env(max_connections_per_address=2))
    idle = [held_connection(server.base_url) for _ in range(2)]
    refused = [open_idle(server.base_url) for _ in range(30)]
    assert all(closed_by_server(sock) for sock in refused)
    # Another address is served meanwhile, and the idle ones still are.
    assert answered(open_idle(server.base_url, source=OTHER))
    assert answered(idle[0])

    server.wait_for_line("refused")
    warnings = [line for line in server.stdout_lines if "refused" in line]
    assert warnings and "WARN" in warnings[0] and "127.0.0.1" in warnings[0]
    assert len(warnings) < 5, "a flood of refusals is reported now and then, not once each"

    # A place given back is taken again.
    idle.pop().close()
    deadline = time.monotonic() + 10
    while not answered_or_closed(server.base_url):
        assert time.monotonic() < deadline, "the closed connection's place never came back"
        time.sleep(0.05)
    for sock in idle + refused:
        sock.close()


def held_connection(base_url, timeout=10.0):
    """A kept-alive connection the server has answered once. The probe that
    found the port open may still hold a place for a moment, so one refused
    now is tried again."""
    deadline = time.monotonic() + timeout
    while True:
        sock = open_idle(base_url)
        try:
            if answered(sock):
                return sock
        except OSError:
            pass
        sock.close()
        assert time.monotonic() < deadline, "no place for a connection"
        time.sleep(0.05)


def answered_or_closed(base_url):
    sock = open_idle(base_url)
    try:
        return answered(sock)
    except OSError:
        return False
    finally:
        sock.close()


def test_a_trusted_proxy_counts_only_towards_the_total(serving):
    server = serving(env=limits_env(max_connections=3, max_connections_per_address=1, trusted_proxies="127.0.0.1"))
    proxied = [held_connection(server.base_url) for _ in range(3)]
    over_total = open_idle(server.base_url, source=OTHER)
    assert closed_by_server(over_total)
    for sock in proxied + [over_total]:
        sock.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100


def listening(port):
    """Whether a socket listens on the IPv4 TCP `port`, seen without connecting to it."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return any(int(row[1].split(":")[1], 16) == port and row[3] == "0A" for row in rows)


def test_out_of_descriptors_the_server_pauses_and_recovers(serving):
    env = full_config_env()
    server = serving(env=env)
    # The broker starts beside the HTTP API and is to be up before the
    # descriptors run out, as in service; nothing has connected to it yet, so
    # its connection loops have seen no socket when MQTT clients arrive in
    # the shortage.
    mqtt_port = int(env["ZARNIC__MQTT__BIND"].rsplit(":", 1)[1])
    deadline = time.monotonic() + 15
    while not listening(mqtt_port):
        assert time.monotonic() < deadline, "the broker never listened"
        time.sleep(0.02)
    pid = server.proc.pid
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (64, 64))

    waiting = [open_idle(server.base_url) for _ in range(100)]
    server.wait_for_line("HTTP accept failed")
    before = cpu_seconds(pid)
    time.sleep(1)
    assert cpu_seconds(pid) - before < 0.5, "accepting must not spin while descriptors are out"
    assert server.proc.poll() is None, (server.stdout_lines, server.stderr_lines)
    # MQTT clients in the shortage: whichever are accepted, the process lives.
    mqtt_clients = []
    for _ in range(4):
        waiting.pop().close()  # room for one more accept
        mqtt_clients.append(socket.create_connection(("127.0.0.1", mqtt_port), timeout=5))
    time.sleep(0.5)
    assert server.proc.poll() is None, (server.stdout_lines, server.stderr_lines)

    for sock in waiting + mqtt_clients:
        sock.close()
    deadline = time.monotonic() + 10
    while not answered_or_closed(server.base_url):
        assert server.proc.poll() is None, (server.stdout_lines, server.stderr_lines)
        assert time.monotonic() < deadline, "no answer after descriptors came back"
        time.sleep(0.05)
    assert sum("HTTP accept failed" in line for line in server.stdout_lines) < 5


@pytest.mark.parametrize("settings, message", [
    ({"ZARNIC__HTTP__TRUSTED_PROXIES": "10.0.0.1, proxy.local"},
     'invalid http.trusted_proxies: not an IP address: "proxy.local"'),
    ({"ZARNIC__HTTP__RATE_LIMIT_PER_SECOND": "0"},
     "http.rate_limit_per_second and http.rate_limit_burst must be at least 1 while rate limits are enabled"),
])
def test_start_up_refuses_unusable_limits(run, settings, message):
    result = run(env=full_config_env(**settings))
    assert result.returncode == 1
    assert result.stderr.decode().strip() == f"Error: {message}"


def test_zero_rate_is_allowed_while_the_limits_are_off(serving):
    server = serving(env=limits_env(rate_limit_enabled="false", rate_limit_per_second=0))
    assert challenge_of(requests, server.base_url).status_code == 404
