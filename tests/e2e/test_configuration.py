"""Configuration from files of every format and from the environment."""

import pytest

from conftest import free_port, full_config_env

ADMIN_KEY_MESSAGE = b"Error: admin.api_key is not set.\nGenerate one with: openssl rand -hex 32\n"
SIGNING_KEY_MESSAGE = (b"Error: jwt.signing_key is not set.\n"
                       b"Generate one with: openssl rand -base64 32 | tr '+/' '-_' | tr -d '='\n")

# The same configuration in each format, with registration.mode spelled "Open",
# which no format may accept: the error proves the file was found and parsed.
DOCUMENTS = {
    "toml": """
[database]
path = ":memory:"
[http]
bind = "127.0.0.1:0"
[mqtt]
bind = "127.0.0.1:0"
[registration]
mode = "Open"
[suspension]
type = "push"
[admin]
api_key = "k"
[notifications]
notify_secret = "n"
[jwt]
signing_key = "c2s"
""",
    "json": """{"database": {"path": ":memory:"}, "http": {"bind": "127.0.0.1:0"},
 "mqtt": {"bind": "127.0.0.1:0"}, "registration": {"mode": "Open"},
 "suspension": {"type": "push"}, "admin": {"api_key": "k"},
 "notifications": {"notify_secret": "n"}, "jwt": {"signing_key": "c2s"}}""",
    "yaml": """
database: {path: ":memory:"}
http: {bind: "127.0.0.1:0"}
mqtt: {bind: "127.0.0.1:0"}
registration:
  mode: Open
suspension: {type: push}
admin: {api_key: k}
notifications: {notify_secret: n}
jwt: {signing_key: c2s}
""",
    "ini": """
[database]
path = :memory:
[http]
bind = 127.0.0.1:0
[mqtt]
bind = 127.0.0.1:0
[registration]
mode = Open
[suspension]
type = push
[admin]
api_key = k
[notifications]
notify_secret = n
[jwt]
signing_key = c2s
""",
    "ron": """(
    database: (path: ":memory:"),
    http: (bind: "127.0.0.1:0"),
    mqtt: (bind: "127.0.0.1:0"),
    registration: (mode: "Open"),
    suspension: (type: "push"),
    admin: (api_key: "k"),
    notifications: (notify_secret: "n"),
    jwt: (signing_key: "c2s"),
)""",
    "json5": """{
  // comments and unquoted keys
  database: {path: ':memory:'}, http: {bind: "127.0.0.1:0"},
  mqtt: {bind: "127.0.0.1:0"}, registration: {mode: "Open"},
  suspension: {type: "push"}, admin: {api_key: "k"},
  notifications: {notify_secret: "n"}, jwt: {signing_key: "c2s",},
}""",
}
DOCUMENTS["yml"] = DOCUMENTS["yaml"]

UNKNOWN_MODE = b"Error: unknown variant `Open`, expected one of `open`, `closed`, `policy`\n"


def with_free_ports(document):
    """The document with each placeholder address on its own free port."""
    while "127.0.0.1:0" in document:
        document = document.replace("127.0.0.1:0", f"127.0.0.1:{free_port()}", 1)
    return document


@pytest.mark.parametrize("extension", sorted(DOCUMENTS))
def test_every_format_is_read_by_its_extension(run, serving, tmp_path, extension):
    (tmp_path / f"settings.{extension}").write_text(with_free_ports(DOCUMENTS[extension]))
    result = run(f"settings.{extension}")
    assert (result.returncode, result.stderr) == (1, UNKNOWN_MODE)

    # The same file is found as a candidate when the path lacks the extension,
    # and the environment overrides the file's value key by key.
    serving("settings", env={"ZARNIC__REGISTRATION__MODE": "open"})


@pytest.mark.parametrize("extension", ["toml", "json", "yaml", "ini", "ron", "json5"])
def test_unparseable_file_names_the_path(run, tmp_path, extension):
    (tmp_path / f"broken.{extension}").write_text("{[ this is not valid ]]]\n= = =\n")
    result = run(f"broken.{extension}", env=full_config_env())
    assert result.returncode == 1
    assert result.stderr.startswith(b"Error: ")
    assert result.stderr.endswith(f" in broken.{extension}\n".encode())


def test_environment_alone_is_a_complete_configuration(serving):
    serving(env=full_config_env())


def test_file_of_another_extension_is_ignored(serving, tmp_path):
    (tmp_path / "zarnic.conf").write_text("this is not read at all")
    serving("zarnic.conf", env=full_config_env())


def test_admin_section_without_key(run, tmp_path):
    document = DOCUMENTS["toml"].replace('mode = "Open"', 'mode = "open"').replace('api_key = "k"\n', "")
    (tmp_path / "zarnic.toml").write_text(document)
    result = run()
    assert (result.returncode, result.stderr) == (1, ADMIN_KEY_MESSAGE)


def test_empty_admin_key_from_environment_overrides_the_file(run, serving, tmp_path):
    document = DOCUMENTS["toml"].replace('mode = "Open"', 'mode = "open"')
    (tmp_path / "zarnic.toml").write_text(with_free_ports(document))
    serving().stop()
    result = run(env={"ZARNIC__ADMIN__API_KEY": ""})
    assert (result.returncode, result.stderr) == (1, ADMIN_KEY_MESSAGE)


@pytest.mark.parametrize("extension", ["ron", "json5"])
def test_empty_config_path_reads_the_dot_file_candidate(run, tmp_path, extension):
    # ZARNIC_CONFIG="" makes the candidates ".toml", ".ron" and so on in the
    # current folder: the one present is read in the format appended, and its
    # registration.mode "Open" is what stops start-up.
    (tmp_path / f".{extension}").write_text(DOCUMENTS[extension])
    env = full_config_env(ZARNIC_CONFIG="")
    del env["ZARNIC__REGISTRATION__MODE"]
    result = run(env=env)
    assert (result.returncode, result.stderr) == (1, UNKNOWN_MODE)


def test_empty_signing_key_stops_start_up(run, tmp_path):
    result = run(env=full_config_env(ZARNIC__JWT__SIGNING_KEY=""))
    assert (result.returncode, result.stderr) == (1, SIGNING_KEY_MESSAGE)
    document = DOCUMENTS["toml"].replace('mode = "Open"', 'mode = "open"').replace('signing_key = "c2s"', 'signing_key = ""')
    (tmp_path / "zarnic.toml").write_text(with_free_ports(document))
    result = run()
    assert (result.returncode, result.stderr) == (1, SIGNING_KEY_MESSAGE)


def test_type_error_from_the_environment_names_the_key(run):
    result = run(env=full_config_env(ZARNIC__JWT__TTL_SECONDS="soon"))
    assert result.returncode == 1
    assert result.stderr == (b'Error: invalid type: string "soon", expected a non-negative integer '
                             b"for key `jwt.ttl_seconds`\n")


def test_policy_mode_without_policy_table_loads(serving):
    serving(env=full_config_env(ZARNIC__REGISTRATION__MODE="policy"))


def test_invalid_log_directives_are_ignored_with_a_warning(launch):
    server = launch(env=full_config_env(), log="info,zarnic=loud")
    server.wait_for_line("HTTP API listening on ")
    server.stop()
    assert len(server.stderr_lines) == 1
    assert server.stderr_lines[0].startswith("ignoring") and "zarnic=loud" in server.stderr_lines[0]
