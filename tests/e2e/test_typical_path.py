"""The README's example script, run against the real binary."""

import sys
from pathlib import Path

from conftest import free_port, full_config_env, wait_for_port

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import typical_path  # noqa: E402


def test_typical_path(serving, tmp_path):
    mqtt_port = free_port()
    server = serving(env=full_config_env(ZARNIC__DATABASE__PATH=str(tmp_path / "app.db"),
                                         ZARNIC__MQTT__BIND=f"127.0.0.1:{mqtt_port}"))
    wait_for_port("127.0.0.1", mqtt_port)
    typical_path.run(server.base_url, mqtt_port, "test-admin-key", say=lambda _: None)
