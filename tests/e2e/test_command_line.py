"""The command line: usage, options, the configuration path and --env."""

import pytest

from conftest import full_config_env

USAGE = (
    "Usage: zarnic [OPTIONS] [CONFIG]\n"
    "\n"
    "Arguments:\n"
    "  [CONFIG]   Path to the TOML config file  [default: zarnic.toml]\n"
    "             Also set via ZARNIC_CONFIG env var; CLI arg takes precedence.\n"
    "\n"
    "Options:\n"
    "  --env <FILE>   Load environment variables from FILE before startup\n"
    "  -h, --help     Print this message and exit\n"
    "\n"
    "Config env vars (override values in the TOML file):\n"
    "  ZARNIC__DATABASE__PATH\n"
    "  ZARNIC__HTTP__BIND\n"
    "  ZARNIC__MQTT__BIND\n"
    "  ZARNIC__REGISTRATION__MODE\n"
    "  ZARNIC__ADMIN__API_KEY\n"
    "  ZARNIC__NOTIFICATIONS__NOTIFY_SECRET\n"
    "  ZARNIC__JWT__SIGNING_KEY\n"
    "  ZARNIC__JWT__TTL_SECONDS\n"
).encode()

ADMIN_KEY_MESSAGE = b"Error: admin.api_key is not set.\nGenerate one with: openssl rand -hex 32\n"


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["some.toml", "--help"], ["--env=missing", "-h", "x"]])
def test_help_prints_usage_byte_for_byte(run, args):
    result = run(*args)
    assert result.returncode == 0
    assert result.stdout == USAGE
    assert result.stderr == b""


def test_help_does_nothing_else(run, tmp_path):
    # The env file would fail to load and the configuration is missing: neither matters.
    result = run("--env", "absent.env", "--help")
    assert (result.returncode, result.stdout) == (0, USAGE)


def test_missing_configuration_reports_the_first_missing_section(run):
    result = run()
    assert result.returncode == 1
    assert result.stderr == b"Error: missing field `database`\n"
    assert result.stdout == b""


def test_unknown_option_is_taken_as_the_configuration_path(run, tmp_path):
    (tmp_path / "-x.json").write_text('{"database": 5}')
    result = run("-x", "ignored-second-positional")
    assert result.returncode == 1
    assert result.stderr == b"Error: invalid type: integer `5`, expected a map for key `database` in -x.json\n"


def test_env_then_help_names_an_env_file_called_help(run):
    result = run("--env", "--help")
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == b'Error: failed to load env file "--help": No such file or directory (os error 2)\n'


def test_empty_env_path_fails_to_open(run):
    result = run("--env=")
    assert result.returncode == 1
    assert result.stderr == b'Error: failed to load env file "": No such file or directory (os error 2)\n'


def test_trailing_env_without_value_loads_nothing(serving):
    serving("--env", env=full_config_env())


def test_only_the_last_env_file_is_loaded(serving, tmp_path):
    (tmp_path / "good.env").write_text("".join(f"{k}={v}\n" for k, v in full_config_env().items()))
    serving("--env", "absent.env", "--env", "good.env")


def test_env_file_supplies_settings_but_never_overrides_the_environment(run, serving, tmp_path):
    lines = [f"export {k}='{v}'" for k, v in full_config_env().items()]
    (tmp_path / "settings.env").write_text("# settings for the test\n\n" + "\n".join(lines) + "\n")
    serving("--env=settings.env").stop()

    result = run("--env", "settings.env", env={"ZARNIC__ADMIN__API_KEY": ""})
    assert result.returncode == 1
    assert result.stderr == ADMIN_KEY_MESSAGE


def test_env_file_syntax_error_names_the_line(run, tmp_path):
    (tmp_path / "bad.env").write_text("GOOD=1\nthis line has no equals sign\n")
    result = run("--env", "bad.env")
    assert result.returncode == 1
    assert result.stderr.startswith(b'Error: failed to load env file "bad.env": ')
    assert b"line 2" in result.stderr


def test_env_file_path_is_quoted_and_escaped(run):
    result = run('--env=we"ird\npath')
    assert result.returncode == 1
    assert result.stderr.startswith(b'Error: failed to load env file "we\\"ird\\npath": ')


def test_configuration_path_precedence(run, tmp_path):
    (tmp_path / "from-env.json").write_text('{"database": "env-file"}')
    (tmp_path / "from-arg.json").write_text('{"database": "arg-file"}')

    result = run(env={"ZARNIC_CONFIG": "from-env.json"})
    assert b"string \"env-file\"" in result.stderr

    result = run("from-arg.json", env={"ZARNIC_CONFIG": "from-env.json"})
    assert b"string \"arg-file\"" in result.stderr


def test_zarnic_config_inside_the_env_file_does_not_choose_the_file(run, tmp_path):
    (tmp_path / "chosen.json").write_text('{"database": "chosen"}')
    (tmp_path / "vars.env").write_text("ZARNIC_CONFIG=chosen.json\n")
    result = run("--env", "vars.env")
    assert result.stderr == b"Error: missing field `database`\n"
