"""Settings from the command line or a TOML file: refusals, warnings and what is served."""

import subprocess

import pytest

from kord_harness import HEY, binary, clean_env

BOTH = "Configuration error: Either use command line arguments or use a configuration file"

# (command line, the exact error message logged under `kord`)
ARGUMENT_ERRORS = [
    (["--port", "65536"],
     "Argument error: Invalid value for `--port`. Expected an unsigned 16-bit integer"),
    (["--port", "-1"],
     "Argument error: Invalid value for `--port`. Expected an unsigned 16-bit integer"),
    (["--port", ""],
     "Argument error: Invalid value for `--port`. Expected an unsigned 16-bit integer"),
    (["--port", "20x3"],
     "Argument error: Invalid value for `--port`. Expected an unsigned 16-bit integer"),
    (["--port", "0", "--host", "localhost"],
     "Argument error: Invalid value for `--host`. Expected a valid IPv4 or IPv6 address"),
    (["--port", "0", "--host", "127.0.0.256"],
     "Argument error: Invalid value for `--host`. Expected a valid IPv4 or IPv6 address"),
    (["--port", "0", "--maxcon", "-5"],
     "Argument error: Invalid value for `--maxcon`. Expected a valid positive integer"),
    (["--port", "0", "--maxcon", "18446744073709551616"],
     "Argument error: Invalid value for `--maxcon`. Expected a valid positive integer"),
    (["--port", "0", "--nosave", "--saveduration", "5"],
     "Argument error: Invalid options for BGSAVE. Either supply `--nosave` or "
     "`--saveduration` or nothing"),
    (["--port", "0", "--saveduration", "soon"],
     "Argument error: Invalid value for `--saveduration`. Expected an unsigned 64-bit integer"),
    (["--port", "0", "--snapevery", "x", "--snapkeep", "1"],
     "Argument error: Invalid value for `--snapevery`. Expected an unsigned 64-bit integer"),
    (["--port", "0", "--snapevery", "1", "--snapkeep", "-1"],
     "Argument error: Invalid value for `--snapkeep`. Expected an unsigned 64-bit integer"),
    (["--port", "0", "--stop-write-on-fail", "TRUE"],
     "Argument error: Please provide a boolean `true` or `false` value to "
     "--stop-write-on-fail"),
    (["--port", "0", "--snapevery", "5"],
     "Argument error: No value supplied for `--snapkeep`. When you supply `--snapevery`, "
     "you also need to specify `--snapkeep`"),
    (["--port", "0", "--snapkeep", "5"],
     "Argument error: No value supplied for `--snapevery`. When you supply `--snapkeep`, "
     "you also need to specify `--snapevery`"),
    (["--port", "0", "--sslkey", "key.pem"],
     "Argument error: To use SSL, pass values for both --sslkey and --sslchain"),
    (["--port", "0", "--sslchain", "chain.pem"],
     "Argument error: To use SSL, pass values for both --sslkey and --sslchain"),
    (["--sslonly"],
     "Argument error: You mast pass values for both --sslkey and --sslchain to use the "
     "--sslonly flag"),
    (["--withconfig", "kord.toml", "--port", "0"], BOTH),
    (["--withconfig", "kord.toml", "--sslonly"], BOTH),
    (["--withconfig", "kord.toml", "--noart"], BOTH),
    (["--withconfig", "kord.toml", "--noloadboard"], BOTH),
]


def _refused(server):
    """Asserts a refusal before anything was created; returns the error records."""
    assert server.wait_exit() == 1
    assert not server.pid_file().exists()
    assert not (server.workdir / "data").exists()
    return [l for l in server.log() if l.level == "ERROR"]


@pytest.mark.parametrize("args,message", ARGUMENT_ERRORS,
                         ids=[" ".join(a) or "empty" for a, _ in ARGUMENT_ERRORS])
def test_command_line_refusals(kord_factory, tmp_path, args, message):
    """Every bad command line is refused with its one message and status 1."""
    workdir = tmp_path / "w"
    workdir.mkdir()
    (workdir / "kord.toml").write_text('[server]\nhost = "127.0.0.1"\nport = 0\n')
    server = kord_factory(*args, wait=False, workdir=workdir)
    errors = _refused(server)
    assert [(l.target, l.message) for l in errors] == [("kord", message)], server.stderr()


MINIMAL = '[server]\nhost = "127.0.0.1"\nport = 0\nnoart = true\n'

# (file content, the exact message or the prefix ending in ": ")
FILE_ERRORS = [
    ("snapshot every zero", MINIMAL + "[snapshot]\nevery = 0\natmost = 3\n",
     "Configuration error: The snapshot duration has to be greater than 0!"),
    ("bgsave every zero", MINIMAL + "[bgsave]\nenabled = true\nevery = 0\n",
     "Configuration error: The BGSAVE duration has to be greater than 0!"),
    ("bgsave every zero by default enabled", MINIMAL + "[bgsave]\nevery = 0\n",
     "Configuration error: The BGSAVE duration has to be greater than 0!"),
    ("both zero, snapshot checked first",
     MINIMAL + "[bgsave]\nevery = 0\n[snapshot]\nevery = 0\natmost = 1\n",
     "Configuration error: The snapshot duration has to be greater than 0!"),
    ("bad syntax", "[server\nhost = 1\n", "syntax error in configuration file: "),
    ("no server table", "[bgsave]\nenabled = true\n", "syntax error in configuration file: "),
    ("host name, not address", '[server]\nhost = "localhost"\nport = 0\n',
     "syntax error in configuration file: "),
    ("port missing", '[server]\nhost = "127.0.0.1"\n', "syntax error in configuration file: "),
    ("port too large", '[server]\nhost = "127.0.0.1"\nport = 65536\n',
     "syntax error in configuration file: "),
    ("port a string", '[server]\nhost = "127.0.0.1"\nport = "80"\n',
     "syntax error in configuration file: "),
    ("duplicate key", '[server]\nhost = "127.0.0.1"\nport = 0\nport = 1\n',
     "syntax error in configuration file: "),
    ("snapshot without atmost", MINIMAL + "[snapshot]\nevery = 5\n",
     "syntax error in configuration file: "),
    ("ssl without chain", MINIMAL + '[ssl]\nkey = "k.pem"\nport = 0\n',
     "syntax error in configuration file: "),
]


@pytest.mark.parametrize("content,message", [c[1:] for c in FILE_ERRORS],
                         ids=[c[0] for c in FILE_ERRORS])
def test_configuration_file_refusals(kord_factory, content, message):
    """Every bad configuration file is refused with its message and status 1."""
    server = kord_factory(config=content, wait=False)
    errors = _refused(server)
    assert len(errors) == 1 and errors[0].target == "kord", server.stderr()
    if message.endswith(": "):
        assert errors[0].message.startswith(message), errors[0].message
        assert len(errors[0].message) > len(message)
    else:
        assert errors[0].message == message


@pytest.mark.parametrize("name,reason", [("absent.toml", "No such file or directory"),
                                          ("a-directory", "Is a directory")],
                         ids=["missing", "directory"])
def test_unreadable_configuration_file_is_named(kord_factory, tmp_path, name, reason):
    """A configuration file that cannot be read is an OS error, after a line that names the
    file, so the operator knows which path given with -c to check."""
    (tmp_path / "a-directory").mkdir()
    path = tmp_path / name
    server = kord_factory("-c", str(path), wait=False)
    errors = _refused(server)
    assert [(l.target, l.message) for l in errors] == [
        ("kord", "Could not read the configuration file '%s': %s" % (path, reason)),
        ("kord", "error: " + reason)], server.stderr()


def test_configuration_file_is_served(kord_factory):
    """A valid file starts the server with its settings; unknown keys are ignored."""
    server = kord_factory(config=MINIMAL + 'maxclient = 1\nunknown = "x"\n'
                          "[bgsave]\nenabled = true\nevery = 3600\n[extra]\nthing = 1\n")
    assert server.port > 0
    assert "Using settings from supplied configuration" in server.messages()
    assert not [l for l in server.log() if l.level == "ERROR"]
    assert not [l for l in server.log() if l.target == "kord::config"]
    first = server.client()
    assert first.query("HEYA") == HEY
    with server.client() as second:  # maxclient = 1
        second.send(b"*1\n_1\n+4\nHEYA\n")
        assert second.silent_for(0.4)
        first.close()
        assert second.read_packet() == HEY
    assert server.stop() == 0
    assert server.stdout_bytes().startswith(b"Korvane v0.6.4 | ")
    assert b"\xe2\x96\x88" not in server.stdout_bytes()  # noart = true


def test_file_with_bgsave_disabled_warns(kord_factory):
    """Disabled BGSAVE in a file is accepted, even with every = 0, with its warning."""
    server = kord_factory(config=MINIMAL + "[bgsave]\nenabled = false\nevery = 0\n")
    warns = [(l.target, l.message) for l in server.log()
             if l.level == "WARN" and l.target == "kord::config"]
    assert warns == [("kord::config", "BGSAVE is disabled: If this system crashes "
                                      "unexpectedly, it may lead to the loss of data")]
    server.wait_for_log("BGSAVE service has exited")


def test_nosave_warns(kord_factory):
    """--nosave is accepted with its own warning, and the save service ends at once."""
    server = kord_factory("--port", "0", "--noart", "--nosave")
    warns = [(l.target, l.message) for l in server.log()
             if l.level == "WARN" and l.target == "kord::config"]
    assert warns == [("kord::config",
                      "BGSAVE is disabled. You might lose data if the host crashes")]
    server.wait_for_log("BGSAVE service has exited")


@pytest.mark.parametrize("args", [
    ["--port", "+0"],
    ["--port", "0", "--maxcon", "+7"],
    ["--port", "0", "--snapevery", "3600", "--snapkeep", "2"],
    ["--port", "0", "--stop-write-on-fail", "false"],
    ["-p", "0", "-h", "127.0.0.1", "-S", "3600"],
], ids=lambda a: " ".join(a))
def test_accepted_command_lines(kord_factory, args):
    """Values at the edge of the rules are accepted and the server serves."""
    server = kord_factory(*args, "--noart")
    with server.client() as c:
        assert c.query("HEYA") == HEY
    assert server.stop() == 0


def test_restore_with_configuration_file_is_accepted(kord_factory, tmp_path):
    """--restore goes with a file; the named snapshot is what is served."""
    workdir = tmp_path / "w"
    snaps = workdir / "data" / "snapshots"
    snaps.mkdir(parents=True)
    (snaps / "saved").write_bytes((1).to_bytes(8, "little") + (1).to_bytes(8, "little") + b"k"
                                  + (2).to_bytes(8, "little") + b"vv")
    server = kord_factory("--restore", "saved", config=MINIMAL, workdir=workdir)
    with server.client() as c:
        assert c.query("GET", "k") == b"*1\n+2\nvv\n"


@pytest.mark.parametrize("flag", ["--version", "--help"])
def test_version_and_help_exit_zero(tmp_path, korvane_bin, flag):
    """--version names 0.6.0, --help lists the options; both end with status 0."""
    done = subprocess.run([str(binary("kord")), flag], cwd=tmp_path, env=clean_env(),
                          capture_output=True, timeout=10)
    assert done.returncode == 0
    out = done.stdout.decode()
    if flag == "--version":
        assert "0.6.0" in out
    else:
        assert "--withconfig" in out and "--maxcon" in out and "--host" in out
    assert not (tmp_path / ".kor_pid").exists()
    assert not (tmp_path / "data").exists()


# The help texts of the first release, printed on one line each as they always were.
FIRST_RELEASE_HELP = (
    "Tells the server to only accept SSL connections and disables the non-SSL port",
    "Stop accepting writes if any persistence method except BGSAVE fails (defaults to true)",
    "Upgrades old datsets to the latest format supported by this server edition",
)


def test_help_fits_80_columns_and_keeps_the_first_release_texts(tmp_path, korvane_bin):
    """The options added since the first release wrap to 80 columns with their units and
    defaults; the first release's texts stay whole on their lines."""
    done = subprocess.run([str(binary("kord")), "--help"], cwd=tmp_path, env=clean_env(),
                          capture_output=True, timeout=10)
    lines = done.stdout.decode().splitlines()
    too_wide = [line for line in lines
                if len(line) > 80 and not any(text in line for text in FIRST_RELEASE_HELP)]
    assert too_wide == []
    for text in FIRST_RELEASE_HELP:
        assert any(text in line for line in lines), text
    text = " ".join(line.strip() for line in lines)
    for unit in ("in milliseconds (defaults to 1000)", "from 2 to 3600 seconds (defaults to 5)",
                 "(defaults to 64M)", "0 for no limit"):
        assert unit in text, unit


def test_unknown_option_is_refused(tmp_path, korvane_bin):
    """A malformed command line is refused by the parser with status 1."""
    done = subprocess.run([str(binary("kord")), "--no-such-option"], cwd=tmp_path,
                          env=clean_env(), capture_output=True, timeout=10)
    assert done.returncode == 1
    assert not (tmp_path / ".kor_pid").exists()
