"""The README's example script, run against the real binary."""

import socket
import sys
import time
from pathlib import Path

from conftest import free_port, full_config_env

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import typical_path  # noqa: E402


def test_typical_path(serving, tmp_path):
    mqtt_port = free_port()
    server = serving(env=full_config_env(ZARNIC__DATABASE__PATH=str(tmp_path / "app.db"),
                                         ZARNIC__MQTT__BIND=f"127.0.0.1:{mqtt_port}"))
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", mqtt_port), timeout=1).close()
            break
        except OSError:
            assert time.monotonic() < deadline
            time.sleep(0.02)
    typical_path.run(server.base_url, mqtt_port, "test-admin-key", say=lambda _: None)
