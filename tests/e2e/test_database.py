"""The database file: creation, migrations and the ledger checks at start-up."""

import sqlite3

import pytest

from conftest import full_config_env

# Stops start-up right after the database step, so each run is short.
ENV = full_config_env(ZARNIC__DATABASE__PATH="app.db", ZARNIC__HTTP__BIND="not-an-address")
STOPPED_AFTER_DATABASE = b"Error: invalid socket address syntax\n"


def ledger(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT version, description, success, checksum, execution_time, installed_on"
                          " FROM _zarnic_migrations ORDER BY version").fetchall()


def test_fresh_database_gets_both_migrations_and_a_restart_applies_nothing(run, tmp_path):
    assert run(env=ENV).stderr == STOPPED_AFTER_DATABASE
    first = ledger(tmp_path / "app.db")
    assert [(v, d, s) for v, d, s, *_ in first] == [(1, "initial", 1), (2, "tokens valid from", 1)]
    assert all(len(row[3]) == 48 and row[4] >= 0 for row in first)
    columns = [row[1] for row in sqlite3.connect(tmp_path / "app.db").execute("PRAGMA table_info(users)")]
    assert columns == ["user_id", "created_at", "suspended", "suspend_reason", "tokens_valid_from"]

    assert run(env=ENV).stderr == STOPPED_AFTER_DATABASE
    assert ledger(tmp_path / "app.db") == first


@pytest.mark.parametrize("tamper, message", [
    ("INSERT INTO _zarnic_migrations (version, description, success, checksum, execution_time)"
     " VALUES (3, 'future', 1, x'00', 0)",
     "migration 3 was previously applied but is missing in the resolved migrations"),
    ("UPDATE _zarnic_migrations SET checksum = zeroblob(48) WHERE version = 1",
     "migration 1 was previously applied but has been modified"),
    ("UPDATE _zarnic_migrations SET success = 0 WHERE version = 2",
     "migration 2 is partially applied; fix and remove row from `_zarnic_migrations` table"),
])
def test_ledger_checks_refuse_to_start(run, tmp_path, tamper, message):
    run(env=ENV)
    with sqlite3.connect(tmp_path / "app.db") as db:
        db.execute(tamper)
    result = run(env=ENV)
    assert (result.returncode, result.stderr) == (1, f"Error: {message}\n".encode())


def test_database_folder_must_exist(run):
    result = run(env=full_config_env(ZARNIC__DATABASE__PATH="missing/app.db"))
    assert result.returncode == 1
    assert result.stderr.startswith(b"Error: ")
    assert b"unable to open database file" in result.stderr
