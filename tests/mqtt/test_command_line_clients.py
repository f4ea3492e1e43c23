"""Round trips between mosquitto_pub and mosquitto_sub, a second independent
client implementation."""

import shutil
import subprocess

import pytest


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path


@pytest.mark.parametrize("protocol", ["mqttv311", "mqttv5"])
@pytest.mark.parametrize("qos", [0, 1, 2])
def test_mosquitto_pub_to_mosquitto_sub(broker, protocol, qos):
    common = ["-h", broker.host, "-p", str(broker.port), "-V", protocol, "-q", str(qos), "-t", "cli/t"]
    # Line-buffered so the SUBACK debug line shows when it happens.
    sub = subprocess.Popen([tool("stdbuf"), "-oL", tool("mosquitto_sub"), *common, "-C", "1", "-v", "-d"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in sub.stdout:
            if "received SUBACK" in line:
                break
        else:
            pytest.fail(f"mosquitto_sub ended before subscribing: {sub.stderr.read()}")
        subprocess.run([tool("mosquitto_pub"), *common, "-m", "hello there"], check=True, timeout=10)
        rest, _ = sub.communicate(timeout=10)
    finally:
        if sub.poll() is None:
            sub.kill()
            sub.wait()
    assert sub.returncode == 0
    assert "cli/t hello there" in rest.splitlines()
    assert f"q{qos}" in next(line for line in rest.splitlines() if "received PUBLISH" in line)
