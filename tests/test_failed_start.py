"""A start that fails after the pid file is taken leaves the working directory as it found
it: no pid file, no write-log segment, no data directory it made, nothing changed."""

import signal
import socket

import pytest

from kord_harness import OKAY, s


def tree(root):
    """Every path under `root` (relative), with a file's bytes or "dir" for a directory."""
    found = {}
    for path in sorted(root.rglob("*")):
        rel = str(path.relative_to(root))
        found[rel] = "dir" if path.is_dir() else path.read_bytes()
    return found


def config(*, port=0, ssl=None, metrics=None, replica_listen=None, writelog="always"):
    lines = ['[server]', 'host = "127.0.0.1"', 'port = %d' % port, 'noart = true',
             '[snapshot]', 'every = 3600', 'atmost = 2',
             '[writelog]', 'mode = "%s"' % writelog]
    if ssl is not None:
        lines += ['[ssl]', 'key = "%s"' % ssl[0], 'chain = "%s"' % ssl[1], 'port = 0']
    if metrics is not None:
        lines += ['[metrics]', 'listen = "127.0.0.1:%d"' % metrics]
    if replica_listen is not None:
        lines += ['[replication]', 'listen = "127.0.0.1:%d"' % replica_listen]
    return "\n".join(lines) + "\n"


@pytest.fixture
def taken_port():
    """A loopback port held by a listening socket for the test's length."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(1)
        yield sock.getsockname()[1]


# (id, settings given the taken port and the TLS files, the fixed error line's start)
FAILURES = [
    ("client port in use", lambda port, tls: config(port=port),
     "Failed to bind to TCP port with error: "),
    ("missing certificate chain",
     lambda port, tls: config(ssl=(tls.key, tls.key.parent / "absent.pem")),
     "Couldn't bind to secure port: "),
    ("metrics port in use", lambda port, tls: config(metrics=port),
     "Failed to bind the metrics endpoint to "),
    ("replication port in use",
     lambda port, tls: config(replica_listen=port, writelog="everysec"),
     "Failed to bind the replication listener to "),
]


def _fail_to_start(kord_factory, workdir, settings, name, *args):
    """Runs a start that must fail; returns the server."""
    (workdir.parent / (name + ".toml")).write_text(settings)
    server = kord_factory("-c", str(workdir.parent / (name + ".toml")), *args, wait=False,
                          workdir=workdir, name=name)
    assert server.wait_exit() == 1, server.stderr()
    return server


@pytest.mark.parametrize("settings,error", [f[1:] for f in FAILURES],
                         ids=[f[0] for f in FAILURES])
def test_failed_start_in_an_empty_directory_leaves_nothing(kord_factory, tmp_path, tls_files,
                                                           taken_port, settings, error):
    """With the write log and snapshots on, a start that fails at a bind or at the TLS files
    leaves the empty working directory empty (the config file lives beside it)."""
    workdir = tmp_path / "w"
    workdir.mkdir()
    server = _fail_to_start(kord_factory, workdir, settings(taken_port, tls_files), "failed")
    errors = [l.message for l in server.log() if l.level == "ERROR"]
    assert errors and errors[-1].startswith(error), server.stderr()
    assert "Server started on" not in server.stderr()
    assert tree(workdir) == {}, server.stderr()


def test_failed_start_beside_data_changes_nothing(kord_factory, tmp_path, taken_port):
    """Beside a data file, write-log segments of an earlier run and an operator's file, a
    failed start leaves every file as it was and adds none."""
    workdir = tmp_path / "w"
    first = kord_factory(config=config(), workdir=workdir, name="first")
    with first.client() as c:
        assert c.query("SET", "saved", "1") == OKAY
    assert first.stop() == 0  # the data file holds "saved"
    second = kord_factory(config=config(), workdir=workdir, name="second")
    with second.client() as c:
        assert c.query("SET", "logged", "2") == OKAY
    second.proc.send_signal(signal.SIGKILL)  # the log keeps "logged"
    second.wait_exit()
    (workdir / ".kor_pid").unlink()
    (workdir / "data" / "snapshots" / "operator-copy").write_bytes(b"kept")
    before = tree(workdir)
    assert any(p.startswith("data/writelog/segment-") for p in before), before
    _fail_to_start(kord_factory, workdir, config(port=taken_port), "failed")
    assert tree(workdir) == before

    # The data is all still there for the next start.
    third = kord_factory(config=config(), workdir=workdir, name="third")
    with third.client() as c:
        assert c.query("GET", "saved") == s("1")
        assert c.query("GET", "logged") == s("2")
    assert third.stop() == 0


def test_failed_restore_puts_the_write_log_back(kord_factory, tmp_path, taken_port):
    """A restore moves the write log aside; when that start fails, the log goes back to
    its place, so a plain start afterwards still replays it."""
    workdir = tmp_path / "w"
    first = kord_factory(config=config(), workdir=workdir, name="first")
    with first.client() as c:
        assert c.query("SET", "a", "1") == OKAY
        assert c.query("MKSNAP", "snap") == OKAY
        assert c.query("SET", "logged", "2") == OKAY
    first.proc.send_signal(signal.SIGKILL)
    first.wait_exit()
    (workdir / ".kor_pid").unlink()
    before = tree(workdir)
    failed = _fail_to_start(kord_factory, workdir, config(port=taken_port), "failed",
                            "--restore", "remote/snap.snapshot")
    assert "moved aside" in failed.stderr()
    assert tree(workdir) == before, failed.stderr()

    again = kord_factory(config=config(), workdir=workdir, name="again")
    with again.client() as c:
        assert c.query("GET", "logged") == s("2")
    assert again.stop() == 0
