"""The test broker's event loops: one per CPU the process may use unless
--loops says otherwise, each a thread named after its index."""

import shutil
from pathlib import Path

import pytest


def loop_threads(pid):
    names = []
    for comm in Path(f"/proc/{pid}/task").glob("*/comm"):
        try:
            names.append(comm.read_text().rstrip("\n"))
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return sorted(n for n in names if n.startswith("mqtt-loop-"))


@pytest.mark.skipif(shutil.which("taskset") is None, reason="taskset is not installed")
@pytest.mark.broker_wrapper("taskset", "-c", "0")
@pytest.mark.parametrize("loops", [
    pytest.param(1, id="default"),
    pytest.param(3, id="told", marks=pytest.mark.broker_options("--loops", 3)),
])
def test_loops_on_one_cpu(broker, ours_only, loops):
    # The loops start before the listeners, so they run once the broker listens.
    assert loop_threads(broker.proc.pid) == [f"mqtt-loop-{i}" for i in range(loops)]
