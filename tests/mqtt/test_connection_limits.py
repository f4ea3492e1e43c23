"""What one source of connections can take from a listener: handshake slots
and connections per remote address, descriptors, and its loop's time.

A connection over a cap is closed on arrival, before anything is read, and
the broker logs it at WARN, a line per second at most however many arrive.
Our test broker only: these are its own bounds.
"""

import resource
import socket
import subprocess
import threading
import time

import pytest

import wire
from conftest import TEST_BROKER, TIMEOUT, free_port, wait_for_port
from wire import RawConnection

pytestmark = pytest.mark.usefixtures("ours_only")

# The address that pushes the caps, and another one. Neither is the
# fixture's: its readiness probe from 127.0.0.1 may still be counted when a
# test starts.
ONE = "127.0.0.3"
OTHER = "127.0.0.2"


def closed_on_arrival(broker, source=None):
    """True when the broker closes a fresh connection before it has sent a
    CONNECT; False when it answers the CONNECT."""
    conn = RawConnection(broker.host, broker.port, source=source)
    try:
        try:
            conn.send(wire.connect("probe"))
        except (BrokenPipeError, ConnectionResetError):
            return True
        try:
            reply = conn.read_packet()
        except wire.Closed:
            return True
        assert reply[0] == wire.CONNACK, reply.hex()
        return False
    finally:
        conn.close()


def admitted_again(broker, deadline=TIMEOUT):
    """Waits until a fresh connection from ONE gets a CONNACK: the broker
    gives counts back on its own loops, a moment after a close."""
    end = time.monotonic() + deadline
    while closed_on_arrival(broker, source=ONE):
        assert time.monotonic() < end, "the address never got its slot back"
        time.sleep(0.02)
    return True


def log_lines(broker, text, at_least=1, timeout=TIMEOUT):
    """The broker's output lines holding `text`, once there are `at_least`."""
    end = time.monotonic() + timeout
    while True:
        found = [line for line in list(broker.output) if text in line]
        if len(found) >= at_least or time.monotonic() > end:
            return found
        time.sleep(0.02)


def test_one_address_holds_at_most_100_handshakes_and_others_still_connect(broker, raw):
    # The 100 silent connections are accepted, in order, before the 101st:
    # by the time that one arrives all of them are counted.
    silent = [raw(source=ONE) for _ in range(100)]
    assert closed_on_arrival(broker, source=ONE)
    assert not closed_on_arrival(broker, source=OTHER)

    # One of them finishing its handshake frees its slot, as does one ending.
    silent[0].connect("finished-handshake")
    assert admitted_again(broker)
    silent[1].close()
    assert admitted_again(broker)

    lines = log_lines(broker, "that address has its most connections in handshake (100)")
    assert lines and all(line.startswith("WARN") and ONE in line for line in lines), lines


def test_a_flood_of_refusals_is_logged_a_line_per_second(broker, raw):
    _silent = [raw(source=ONE) for _ in range(100)]
    started = time.monotonic()
    refused = 50
    for _ in range(refused):
        assert closed_on_arrival(broker, source=ONE)
    seconds = time.monotonic() - started
    # The first refusal gives a line at once; the rest at most one a second,
    # with the count held back.
    lines = log_lines(broker, "connections in handshake (100)")
    assert 1 <= len(lines) <= seconds + 2, lines
    assert "in all" in lines[-1]


@pytest.mark.broker_options("--max-connections-per-address", 5)
def test_one_address_holds_at_most_its_connections(broker, raw):
    held = []
    for i in range(5):
        conn = raw(source=ONE)
        conn.connect(f"device-{i}")
        held.append(conn)
    assert closed_on_arrival(broker, source=ONE)
    assert not closed_on_arrival(broker, source=OTHER)

    held.pop().close()
    assert admitted_again(broker)
    assert log_lines(broker, "that address has its most connections (5)")


@pytest.mark.broker_options("--max-connections-per-address", 0, "--max-handshaking-per-address", 0)
def test_zero_lifts_both_caps(broker, raw):
    _silent = [raw(source=ONE) for _ in range(120)]
    assert not closed_on_arrival(broker, source=ONE)


@pytest.mark.broker_options("--loops", 1)
def test_a_client_streaming_publishes_does_not_starve_its_loop(broker, client, version):
    """With one loop, everybody shares it with a client that sends QoS 0
    PUBLISH packets as fast as the socket takes them: round trips of another
    client still complete."""
    light = client("light", version)
    assert light.subscribe("light/echo", 1) in (0, 1)

    heavy = RawConnection(broker.host, broker.port)
    heavy.connect("heavy")
    burst = wire.publish("heavy/flood", b"x" * 16) * 8192
    stop = threading.Event()
    sent = [0]

    def flood():
        try:
            while not stop.is_set():
                heavy.send(burst)
                sent[0] += 1
        except OSError:
            pass

    flooder = threading.Thread(target=flood, daemon=True)
    flooder.start()
    try:
        # The flood is under way before the round trips start.
        end = time.monotonic() + TIMEOUT
        while sent[0] < 2 and time.monotonic() < end:
            time.sleep(0.01)
        assert sent[0] >= 2, "the flood did not get going"
        for i in range(20):
            light.publish("light/echo", f"{i}".encode(), qos=1)
            message = light.get()
            assert message.payload == f"{i}".encode()
    finally:
        stop.set()
        heavy.close()
        flooder.join(TIMEOUT)


def _stat_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100.0  # utime + stime, in clock ticks


def test_out_of_descriptors_the_listener_backs_off_and_goes_on():
    if not TEST_BROKER:
        pytest.skip("our test broker only")
    port = free_port()

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

    proc = subprocess.Popen([TEST_BROKER, "--bind", f"127.0.0.1:{port}", "--loops", "1"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=few_descriptors)
    errors = []
    threading.Thread(target=lambda: errors.extend(l.decode(errors="replace") for l in proc.stderr),
                     daemon=True).start()
    held = []
    try:
        wait_for_port(port, proc)
        # More than the broker has descriptors for: the rest wait in the
        # backlog while accepting fails.
        held = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in range(80)]
        end = time.monotonic() + TIMEOUT
        while not any("Too many open files" in line for line in errors) and time.monotonic() < end:
            time.sleep(0.02)
        failures = [line for line in errors if "Too many open files" in line]
        assert failures and failures[0].startswith("WARN"), errors

        # Backing off, not spinning on the readable listening socket.
        before = _stat_cpu_seconds(proc.pid)
        time.sleep(1.0)
        assert _stat_cpu_seconds(proc.pid) - before < 0.5
        assert len([line for line in errors if "Too many open files" in line]) <= 4
        assert proc.poll() is None

        for s in held:
            s.close()
        held = []
        conn = RawConnection("127.0.0.1", port, timeout=TIMEOUT)
        try:
            conn.connect("after-the-flood")
        finally:
            conn.close()
    finally:
        for s in held:
            s.close()
        proc.terminate()
        proc.wait(TIMEOUT)
