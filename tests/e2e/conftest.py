"""Shared helpers for end-to-end tests: run the built zarnic binary."""

import os
import queue
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

ZARNIC_BIN = os.environ.get("ZARNIC_BIN", "")
LISTENING = "HTTP API listening on "


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_env(**extra):
    """A clean environment: no inherited ZARNIC settings, no colours."""
    env = {k: v for k, v in os.environ.items()
           if not k.upper().startswith("ZARNIC") and k not in ("NO_COLOR",)}
    env["NO_COLOR"] = "1"
    env.update(extra)
    return env


def full_config_env(**overrides):
    """Every mandatory setting through ZARNIC__ variables, on free loopback ports."""
    env = {
        "ZARNIC__DATABASE__PATH": ":memory:",
        "ZARNIC__HTTP__BIND": f"127.0.0.1:{free_port()}",
        "ZARNIC__MQTT__BIND": f"127.0.0.1:{free_port()}",
        "ZARNIC__REGISTRATION__MODE": "open",
        "ZARNIC__SUSPENSION__TYPE": "push",
        "ZARNIC__ADMIN__API_KEY": "test-admin-key",
        "ZARNIC__NOTIFICATIONS__NOTIFY_SECRET": "test-notify-secret",
        "ZARNIC__JWT__SIGNING_KEY": "dGVzdC1zaWduaW5nLWtleS10aGlydHktdHdvLWJ5dGVz",
    }
    env.update(overrides)
    return env


class Server:
    """A running zarnic process whose output lines are collected as they come."""

    def __init__(self, proc):
        self.proc = proc
        self.stdout_lines = []
        self.stderr_lines = []
        self._events = queue.Queue()
        self._pumps = [threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
                       for stream, sink in ((proc.stdout, self.stdout_lines), (proc.stderr, self.stderr_lines))]
        for pump in self._pumps:
            pump.start()

    def _pump(self, stream, sink):
        for raw in stream:
            sink.append(raw.decode(errors="replace").rstrip("\n"))
            self._events.put(None)
        self._events.put(None)

    def wait_for_line(self, text, timeout=15.0):
        """The first stdout line containing `text`; fails if the process ends first."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.stdout_lines:
                if text in line:
                    return line
            if self.proc.poll() is not None and self._events.empty():
                pytest.fail(f"zarnic exited with {self.proc.returncode} before logging {text!r}; "
                            f"stderr: {self.stderr_lines}")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                pytest.fail(f"no line with {text!r} within {timeout}s; stdout: {self.stdout_lines}")
            try:
                self._events.get(timeout=min(remaining, 0.5))
            except queue.Empty:
                pass

    def wait_exit(self, timeout=15.0):
        """Waits for the process to end; all its output is collected afterwards."""
        code = self.proc.wait(timeout=timeout)
        for pump in self._pumps:
            pump.join(timeout)
        return code

    def stop(self):
        """Kills the process (as an operator's signal would) and collects its output."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait_exit()


def wait_for_port(host, port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


@pytest.fixture(scope="session")
def zarnic_bin():
    if not ZARNIC_BIN or not Path(ZARNIC_BIN).is_file():
        pytest.fail("ZARNIC_BIN must name the built zarnic binary")
    return ZARNIC_BIN


@pytest.fixture
def run(zarnic_bin, tmp_path):
    """Runs zarnic to completion in a temporary folder; returns the CompletedProcess."""

    def _run(*args, env=None, timeout=30):
        return subprocess.run(
            [zarnic_bin, *args],
            cwd=tmp_path,
            env=base_env(**(env or {})),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
        )

    return _run


@pytest.fixture
def launch(zarnic_bin, tmp_path):
    """Starts zarnic in a temporary folder with INFO logging; stopped after the test.

    `wrapper` goes before the binary on the command line: a command that execs
    it (`taskset -c 0`), so that the process's id stays zarnic's.
    """
    servers = []

    def _launch(*args, env=None, log="info", wrapper=()):
        full_env = base_env(**(env or {}))
        if log is not None:
            full_env["ZARNIC_LOG"] = log
        proc = subprocess.Popen([*wrapper, zarnic_bin, *args], cwd=tmp_path, env=full_env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        server = Server(proc)
        servers.append(server)
        return server

    yield _launch
    for server in servers:
        server.stop()


@pytest.fixture
def serving(launch):
    """Starts zarnic and waits until its HTTP API accepts connections."""

    def _serving(*args, env=None, log="info", wrapper=()):
        server = launch(*args, env=env, log=log, wrapper=wrapper)
        line = server.wait_for_line(LISTENING)
        host, port = line.split(LISTENING, 1)[1].rsplit(":", 1)
        server.base_url = f"http://{host}:{port}"
        wait_for_port(host.strip("[]"), int(port))
        return server

    return _serving
