"""The database file when the process dies mid-write and when its file system is full."""

import errno
import os
import sqlite3
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from conftest import full_config_env
from identity import Device


def database_env(path):
    # The burst of writes comes from one address: no rate limit in its way.
    return full_config_env(ZARNIC__DATABASE__PATH=str(path), ZARNIC__HTTP__RATE_LIMIT_ENABLED="false")


def registered_rows(path, pairs):
    """The (user_id, device_id) pairs of `pairs` that are not both in the database."""
    with sqlite3.connect(path) as db:
        return [(user, device) for user, device in pairs
                if db.execute("SELECT 1 FROM users WHERE user_id = ?", (user,)).fetchone() is None
                or db.execute("SELECT 1 FROM devices WHERE device_id = ? AND user_id = ?",
                              (device, user)).fetchone() is None]


def integrity(path):
    with sqlite3.connect(path) as db:
        return db.execute("PRAGMA integrity_check").fetchall()


def test_kill_during_registrations_loses_no_answered_registration(serving, tmp_path):
    db_path = tmp_path / "app.db"
    env = database_env(db_path)
    server = serving(env=env)

    answered = []
    lock = threading.Lock()
    enough = threading.Event()
    killed = threading.Event()

    def register_until_killed():
        session = requests.Session()
        while not killed.is_set():
            device = Device(server.base_url)
            try:
                answer = session.post(f"{server.base_url}/register", json={"pubkey": device.pubkey}, timeout=10)
            except requests.RequestException:
                continue  # the process died with this request in flight
            if answer.status_code == 200:
                body = answer.json()
                with lock:
                    answered.append((body["user_id"], body["device_id"]))
                    if len(answered) >= 300:
                        enough.set()

    with ThreadPoolExecutor(max_workers=12) as pool:
        workers = [pool.submit(register_until_killed) for _ in range(12)]
        assert enough.wait(60), f"only {len(answered)} registrations answered"
        server.proc.kill()  # SIGKILL while the workers keep writing
        server.wait_exit()
        killed.set()
        for worker in workers:
            worker.result()

    assert server.proc.returncode == -9
    restarted = serving(env=env)
    assert integrity(db_path) == [("ok",)]
    assert registered_rows(db_path, answered) == []
    assert Device(restarted.base_url).register().status_code == 200


@pytest.fixture
def small_file_system(tmp_path):
    """A 2 MiB tmpfs mounted for the test (skips where mounting is not permitted)."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    yield mount_point
    if subprocess.run(["umount", str(mount_point)], capture_output=True).returncode != 0:
        subprocess.run(["umount", "-l", str(mount_point)], check=True)


def fill(path):
    """Writes `path` until the file system refuses another byte."""
    with open(path, "wb", buffering=0) as filler:
        for chunk in (1 << 16, 1 << 12, 1):
            try:
                while True:
                    filler.write(b"\0" * chunk)
            except OSError as e:
                assert e.errno == errno.ENOSPC
                # The refused chunk may have been written in part.
                continue


def test_full_file_system_fails_writes_and_recovers(small_file_system, serving):
    db_path = small_file_system / "app.db"
    server = serving(env=database_env(db_path))
    existing = Device(server.base_url)
    assert existing.register().status_code == 200

    filler = small_file_system / "filler"
    fill(filler)
    for _ in range(3):
        answer = Device(server.base_url).register()
        assert (answer.status_code, answer.json()) == (500, {"error": "database error"})
        assert len(existing.challenge()) > 0
    assert server.proc.poll() is None

    os.remove(filler)
    again = Device(server.base_url)
    assert again.register().status_code == 200
    assert again.login()
    assert existing.login()
    assert registered_rows(db_path, [(existing.user_id, existing.device_id), (again.user_id, again.device_id)]) == []
    assert integrity(db_path) == [("ok",)]
