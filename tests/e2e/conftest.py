"""Shared helpers for end-to-end tests: run the built zarnic binary."""

import os
import subprocess
from pathlib import Path

import pytest

ZARNIC_BIN = os.environ.get("ZARNIC_BIN", "")


def base_env(**extra):
    """A clean environment: no inherited ZARNIC settings, no colours."""
    env = {k: v for k, v in os.environ.items()
           if not k.upper().startswith("ZARNIC") and k not in ("NO_COLOR",)}
    env["NO_COLOR"] = "1"
    env.update(extra)
    return env


def full_config_env(**overrides):
    """Every mandatory setting through ZARNIC__ variables (values are test dummies)."""
    env = {
        "ZARNIC__DATABASE__PATH": ":memory:",
        "ZARNIC__HTTP__BIND": "127.0.0.1:0",
        "ZARNIC__MQTT__BIND": "127.0.0.1:0",
        "ZARNIC__REGISTRATION__MODE": "open",
        "ZARNIC__SUSPENSION__TYPE": "push",
        "ZARNIC__ADMIN__API_KEY": "test-admin-key",
        "ZARNIC__NOTIFICATIONS__NOTIFY_SECRET": "test-notify-secret",
        "ZARNIC__JWT__SIGNING_KEY": "dGVzdC1zaWduaW5nLWtleS10aGlydHktdHdvLWJ5dGVz",
    }
    env.update(overrides)
    return env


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
