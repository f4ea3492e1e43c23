"""The start-up sequence, the HTTP listener and the hourly purge."""

import signal
import sqlite3
import socket
import time

import requests

from conftest import LISTENING, free_port, full_config_env


def test_listening_line_only_with_info_enabled(launch, serving):
    env = full_config_env()
    server = serving(env=env)
    server.stop()
    listening = [line for line in server.stdout_lines if LISTENING in line]
    assert len(listening) == 1
    assert listening[0].endswith(f" INFO zarnic: {LISTENING}{env['ZARNIC__HTTP__BIND']}")

    quiet = launch(env=full_config_env(), log=None)
    time.sleep(0.5)  # nothing to wait for: the absence of a line is the point
    quiet.stop()
    assert quiet.stdout_lines == []


def test_unknown_path_is_404_with_empty_body(serving):
    server = serving(env=full_config_env())
    answer = requests.get(server.base_url + "/nowhere", timeout=5)
    assert answer.status_code == 404
    assert answer.content == b""


def test_host_name_address_is_refused_after_the_database_is_ready(run, tmp_path):
    result = run(env=full_config_env(ZARNIC__DATABASE__PATH="app.db", ZARNIC__HTTP__BIND="localhost:8080"))
    assert (result.returncode, result.stderr) == (1, b"Error: invalid socket address syntax\n")
    ledger = sqlite3.connect(tmp_path / "app.db").execute("SELECT version FROM _zarnic_migrations").fetchall()
    assert ledger == [(1,), (2,)]


def test_address_in_use_is_reported_after_the_listening_line(launch):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        server = launch(env=full_config_env(ZARNIC__HTTP__BIND=f"127.0.0.1:{port}"))
        assert server.wait_exit() == 1
    assert server.stdout_lines[-1].endswith(f"{LISTENING}127.0.0.1:{port}")
    assert server.stderr_lines == ["Error: Address already in use (os error 98)"]


def test_ipv6_literal_address(serving):
    server = serving(env=full_config_env(ZARNIC__HTTP__BIND=f"[::1]:{free_port()}"))
    assert requests.get(server.base_url + "/nowhere", timeout=5).status_code == 404


def test_interrupt_ends_the_process_without_output(serving):
    server = serving(env=full_config_env())
    lines_before = len(server.stdout_lines)
    server.proc.send_signal(signal.SIGINT)
    assert server.wait_exit() == -signal.SIGINT
    assert len(server.stdout_lines) == lines_before
    assert server.stderr_lines == []


def test_expired_exchanges_are_purged_at_start_up(run, serving, tmp_path):
    # Create the schema, then plant one expired and one live exchange.
    run(env=full_config_env(ZARNIC__DATABASE__PATH="app.db", ZARNIC__HTTP__BIND="bad"))
    db = sqlite3.connect(tmp_path / "app.db")
    now = int(time.time())
    db.execute("INSERT INTO users (user_id, created_at) VALUES ('u', ?)", (now,))
    for exchange_id, expires_at in (("old", now - 10), ("live", now + 3600)):
        db.execute("INSERT INTO pending_exchanges (exchange_id, initiator_id, responder_id, initiator_pubkey,"
                   " created_at, expires_at) VALUES (?, 'u', 'v', x'00', ?, ?)", (exchange_id, now, expires_at))
    db.commit()
    db.close()

    server = serving(env=full_config_env(ZARNIC__DATABASE__PATH="app.db"))
    assert server.wait_for_line("purged ").endswith(" INFO zarnic: purged 1 expired exchanges")
    rows = sqlite3.connect(tmp_path / "app.db").execute("SELECT exchange_id FROM pending_exchanges").fetchall()
    assert rows == [("live",)]
