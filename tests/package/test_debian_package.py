"""The Debian package: its contents, and a whole life on this machine.

The package is built with `cmake --build <dir> --target package`. Its life
(install, serve the typical path as the zarnic user, upgrade, remove,
install again without a configuration, purge) needs root, as CI has; it
changes the machine and undoes every change by purging.
"""

import grp
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import LISTENING, Server, base_env, free_port, wait_for_port  # noqa: E402

BUILD_DIR = os.environ.get("ZARNIC_BUILD_DIR", "")
VERSION = os.environ.get("ZARNIC_VERSION", "")
UPGRADE_VERSION = f"{VERSION}+1"

BINARY = "/usr/bin/zarnic"
UNIT = "/usr/lib/systemd/system/zarnic.service"
CONFIG = "/etc/zarnic/zarnic.toml"
STATE_DIR = "/var/lib/zarnic"
PLACEHOLDER = "@generated-at-install@"
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/zarnic.service"
MASK_LINK = "/etc/systemd/system/zarnic.service"
# Trees where the package, its scripts, dpkg or systemd's helpers leave traces.
TRACE_ROOTS = ["/etc", "/var/lib", "/usr/bin", "/usr/sbin", "/usr/lib/systemd", "/run/systemd"]

# The shipped secrets and what the post-install must put there.
SECRETS = {
    "admin.api_key": re.compile(r"[0-9a-f]{64}"),
    "notifications.notify_secret": re.compile(r"[A-Za-z0-9_-]{43}"),
    "jwt.signing_key": re.compile(r"[A-Za-z0-9_-]{43}"),
    "registration.token_hash_key": re.compile(r"[A-Za-z0-9_-]{43}"),
}


def sh(*args, check=True, env=None):
    result = subprocess.run(args, capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL)
    if check and result.returncode != 0:
        pytest.fail(f"{' '.join(args)} exited with {result.returncode}:\n{result.stdout}\n{result.stderr}")
    return result


def dpkg(*args):
    """dpkg without questions; the answers an unattended upgrade would give."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return sh("dpkg", "--force-confdef", "--force-confold", *args, env=env)


def lookup(table, dotted):
    for part in dotted.split("."):
        table = table[part]
    return table


def unit_settings(text):
    """[Service]-style key=value pairs of a unit file; later lines win."""
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")):
            key, _, value = line.partition("=")
            settings[key.strip()] = value.strip()
    return settings


def traces():
    """Every path under TRACE_ROOTS whose name mentions zarnic."""
    found = []
    for root in TRACE_ROOTS:
        for dirpath, dirnames, filenames in os.walk(root):
            found += [os.path.join(dirpath, name) for name in dirnames + filenames if "zarnic" in name]
    return sorted(found)


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def group_exists(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    """Builds the package through CMake's `package` target; unpacks a copy."""
    if not BUILD_DIR or not VERSION:
        pytest.fail("ZARNIC_BUILD_DIR and ZARNIC_VERSION must name the build folder and the project's version")
    sh("cmake", "--build", BUILD_DIR, "--target", "package")
    arch = sh("dpkg", "--print-architecture").stdout.strip()
    path = Path(BUILD_DIR) / f"zarnic_{VERSION}_{arch}.deb"
    assert path.is_file(), f"the package target did not write {path.name}"
    unpacked = tmp_path_factory.mktemp("deb")
    sh("dpkg-deb", "-x", str(path), str(unpacked / "root"))
    sh("dpkg-deb", "-e", str(path), str(unpacked / "control"))
    # The same files under a later version, for an upgrade.
    later = tmp_path_factory.mktemp("later")
    sh("cpack", "--config", str(Path(BUILD_DIR) / "CPackConfig.cmake"), "-R", UPGRADE_VERSION, "-B", str(later))
    upgrade = later / f"zarnic_{UPGRADE_VERSION}_{arch}.deb"
    assert upgrade.is_file()
    return {"path": path, "upgrade": upgrade, "arch": arch, "root": unpacked / "root", "control": unpacked / "control"}


def test_contents_control_and_scripts(deb):
    listing = sh("dpkg-deb", "-c", str(deb["path"])).stdout.splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, name = line.split(maxsplit=5)
        if not mode.startswith("d"):
            files[name.removeprefix(".")] = (mode, owner)
    assert files == {
        BINARY: ("-rwxr-xr-x", "root/root"),
        UNIT: ("-rw-r--r--", "root/root"),
        CONFIG: ("-rw-r-----", "root/root"),
    }

    fields = {name: sh("dpkg-deb", "-f", str(deb["path"]), name).stdout.strip()
              for name in ("Package", "Version", "Architecture", "Depends")}
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == ("zarnic", VERSION, deb["arch"])
    depends = {entry.split()[0] for entry in fields["Depends"].split(", ")}
    assert {"adduser", "libc6"} <= depends, f"Depends: {fields['Depends']}"  # libc6: dpkg-shlibdeps ran

    control = deb["control"]
    assert (control / "conffiles").read_text().split() == [CONFIG]
    for script in ("postinst", "prerm", "postrm"):
        mode = (control / script).stat().st_mode
        assert stat.S_IMODE(mode) == 0o755, f"{script} is {oct(stat.S_IMODE(mode))}"
        assert (control / script).read_text().startswith("#!/bin/sh\n")
        sh("sh", "-n", str(control / script))


def test_unit_and_config_agree(deb):
    unit = unit_settings((deb["root"] / UNIT.lstrip("/")).read_text())
    config = tomllib.loads((deb["root"] / CONFIG.lstrip("/")).read_text())

    assert unit["ExecStart"].split() == [BINARY, CONFIG]
    assert Path(config["database"]["path"]).parent == Path("/var/lib") / unit["StateDirectory"]
    expected = {
        "User": "zarnic", "Group": "zarnic", "StateDirectory": "zarnic", "ConfigurationDirectory": "zarnic",
        "NoNewPrivileges": "yes", "ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes",
        "CapabilityBoundingSet": "", "AmbientCapabilities": "", "Restart": "on-failure",
    }
    assert {key: unit.get(key) for key in expected} == expected
    assert int(unit["LimitNOFILE"]) >= 65536

    # Every secret ships as the placeholder, and only the secrets do.
    shipped = {key for key in SECRETS if lookup(config, key) == PLACEHOLDER}
    assert shipped == set(SECRETS)
    settings = [line for line in (deb["root"] / CONFIG.lstrip("/")).read_text().splitlines()
                if not line.lstrip().startswith("#")]
    assert sum(PLACEHOLDER in line for line in settings) == len(SECRETS)


@pytest.fixture
def machine(deb):
    """Root on a machine without zarnic; purges whatever the test leaves."""
    if os.geteuid() != 0:
        pytest.skip("the Debian package's install/serve/purge test needs root (CI runs it as root)")
    installed = sh("dpkg-query", "-W", "-f=${Status}", "zarnic", check=False).stdout
    if "installed" in installed or user_exists("zarnic") or group_exists("zarnic") or traces():
        pytest.skip(f"this machine already has a zarnic installation or user ({installed or 'no package'}; "
                    f"{traces()}); the test would replace it")
    servers = []
    yield servers
    for server in servers:
        server.stop()
    sh("dpkg", "--purge", "zarnic", check=False)


def installed_secrets():
    config = tomllib.loads(Path(CONFIG).read_text())
    return {key: lookup(config, key) for key in SECRETS}


def serve_as_zarnic(servers):
    """/usr/bin/zarnic on the installed configuration, as the zarnic user, on free ports.

    Without systemd to run the unit, setpriv gives the process the unit's
    user, its empty capability bounding set and no new privileges.
    """
    http_port, mqtt_port = free_port(), free_port()
    env = base_env(ZARNIC_LOG="info",
                   ZARNIC__HTTP__BIND=f"127.0.0.1:{http_port}", ZARNIC__MQTT__BIND=f"127.0.0.1:{mqtt_port}")
    as_unit = ["setpriv", "--reuid=zarnic", "--regid=zarnic", "--init-groups", "--inh-caps=-all",
               "--bounding-set=-all", "--no-new-privs"]
    proc = subprocess.Popen([*as_unit, BINARY, CONFIG], cwd=STATE_DIR, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    server = Server(proc)
    servers.append(server)
    server.wait_for_line(LISTENING)
    wait_for_port("127.0.0.1", http_port)
    wait_for_port("127.0.0.1", mqtt_port)
    return server, http_port, mqtt_port


def test_install_serve_upgrade_remove_purge(deb, machine):
    shipped_lines = (deb["root"] / CONFIG.lstrip("/")).read_text().splitlines()

    # Install: the user, the secrets, the modes, the state directory.
    dpkg("-i", str(deb["path"]))
    account = pwd.getpwnam("zarnic")
    assert account.pw_uid < 1000 and account.pw_dir == STATE_DIR and account.pw_shell.endswith("nologin")
    assert grp.getgrgid(account.pw_gid).gr_name == "zarnic"
    secrets = installed_secrets()
    for key, form in SECRETS.items():
        assert form.fullmatch(secrets[key]), f"{key} = {secrets[key]!r}"
    assert len(set(secrets.values())) == len(secrets), "two secrets are the same"
    # Only the placeholders changed, each to its own key's secret.
    installed_lines = Path(CONFIG).read_text().splitlines()
    by_name = {key.rsplit(".", 1)[1]: value for key, value in secrets.items()}
    expected_lines = [line.replace(PLACEHOLDER, by_name[line.split("=")[0].strip()])
                      if PLACEHOLDER in line and not line.startswith("#") else line
                      for line in shipped_lines]
    assert installed_lines == expected_lines
    config_stat = os.stat(CONFIG)
    assert (config_stat.st_uid, grp.getgrgid(config_stat.st_gid).gr_name, stat.S_IMODE(config_stat.st_mode)) == \
        (0, "zarnic", 0o640)
    state_stat = os.stat(STATE_DIR)
    assert (state_stat.st_uid, state_stat.st_gid, stat.S_IMODE(state_stat.st_mode)) == \
        (account.pw_uid, account.pw_gid, 0o750)
    if shutil.which("deb-systemd-helper"):
        assert os.path.islink(WANTS_LINK), "a complete configuration leaves the service enabled"

    # The installed unit, with its binary in place.
    if shutil.which("systemd-analyze"):
        verified = sh("systemd-analyze", "verify", UNIT, check=False)
        complaints = [line for line in (verified.stdout + verified.stderr).splitlines() if "zarnic" in line]
        assert (verified.returncode, complaints) == (0, [])

    # Serve the typical path from the installed files, as the service would.
    server, http_port, mqtt_port = serve_as_zarnic(machine)
    walked = sh("/usr/bin/python3", str(REPO / "examples" / "typical_path.py"),
                "--http", f"http://127.0.0.1:{http_port}", "--mqtt-port", str(mqtt_port),
                "--admin-key", secrets["admin.api_key"], check=False)
    assert walked.returncode == 0, f"typical path failed:\n{walked.stdout}\n{walked.stderr}\n{server.stderr_lines}"
    server.proc.send_signal(signal.SIGTERM)
    server.wait_exit()
    assert os.stat(f"{STATE_DIR}/zarnic.db").st_uid == account.pw_uid

    # Upgrade: an operator's value and the generated secrets stay as they are.
    text = Path(CONFIG).read_text().replace(secrets["admin.api_key"], "operator-chosen-key")
    Path(CONFIG).write_text(text)
    dpkg("-i", str(deb["upgrade"]))
    assert sh("dpkg-query", "-W", "-f=${Version}", "zarnic").stdout == UPGRADE_VERSION
    assert Path(CONFIG).read_text() == text
    assert pwd.getpwnam("zarnic").pw_uid == account.pw_uid

    # Remove: the program goes; configuration, database and user stay.
    dpkg("-r", "zarnic")
    assert not os.path.exists(BINARY) and not os.path.exists(UNIT)
    assert Path(CONFIG).read_text() == text
    assert os.path.exists(f"{STATE_DIR}/zarnic.db") and user_exists("zarnic")

    # Install again after the operator deleted the configuration: dpkg does
    # not bring it back, and the post-install neither fails nor starts.
    os.remove(CONFIG)
    reinstalled = dpkg("-i", str(deb["upgrade"]))
    assert not os.path.exists(CONFIG)
    assert "the service is not started" in reinstalled.stderr
    assert not os.path.lexists(MASK_LINK), "the unit stays masked: the operator could not start it"

    # Purge: nothing is left, neither files nor the user and group.
    dpkg("--purge", "zarnic")
    assert sh("dpkg-query", "-W", "-f=${Status}", "zarnic", check=False).stdout in ("", "unknown ok not-installed")
    assert not user_exists("zarnic") and not group_exists("zarnic")
    assert traces() == []
    owned = sh("find", "/etc", "/var", "/run", "/tmp", "-xdev", "-uid", str(account.pw_uid), check=False).stdout
    assert owned == "", f"files of the deleted user remain:\n{owned}"

