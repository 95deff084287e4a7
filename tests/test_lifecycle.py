"""The life of the kord process: banner, pid file, signals, final save and exit status."""

import re
import signal
import socket
import subprocess

import pytest

from kord_harness import DEFAULT_PORTS, HEY, OKAY, failing_sync_env, s

GOODBYE = b"\x1b[0m\x1b[36mGoodbye :)\n\x1b[0m"
VERSION_LINE_RE = re.compile(rb"^Korvane v0\.6\.4 \| \S+\n")
ART_CHARS = set("\u2588\u2001 ")
QUICK = ("--port", "0", "--noart", "--nosave")


def in_order(messages, expected):
    """True if `expected` occurs in `messages` as a subsequence (same order)."""
    it = iter(messages)
    return all(any(m == e for m in it) for e in expected)


def test_pid_file_holds_the_pid_without_newline(kord):
    """.kor_pid holds exactly the decimal process id while the server runs."""
    assert kord.pid_file().read_bytes() == str(kord.pid).encode()


def test_second_server_in_same_directory_is_refused(kord_factory):
    """A second server in a directory in use stops at once; the first is unaffected."""
    first = kord_factory(*QUICK)
    second = kord_factory(*QUICK, wait=False, workdir=first.workdir, name="second")
    assert second.wait_exit() == 1
    assert second.messages("ERROR") == [
        "Startup failure: Another process with parent PID %d is using the data directory"
        % first.pid]
    assert first.pid_file().read_bytes() == str(first.pid).encode()
    with first.client() as c:
        assert c.query("HEYA") == HEY
    assert first.stop() == 0
    assert not first.pid_file().exists()


@pytest.mark.parametrize("content", [b"4242", b""], ids=["stale", "empty"])
def test_leftover_pid_file_blocks_start_up(kord_factory, tmp_path, content):
    """A pid file left by a crash blocks start-up and is left exactly as found."""
    workdir = tmp_path / "w"
    workdir.mkdir()
    (workdir / ".kor_pid").write_bytes(content)
    kord = kord_factory(*QUICK, wait=False, workdir=workdir)
    assert kord.wait_exit() == 1
    errors = [l for l in kord.log() if l.level == "ERROR"]
    assert [(l.target, l.message) for l in errors] == [
        ("kord", "Startup failure: Another process with parent PID %s is using the "
                 "data directory" % content.decode())]
    assert (workdir / ".kor_pid").read_bytes() == content
    assert not (workdir / "data").exists()


def _gone_pid() -> int:
    """The id of a process that has ended and been reaped."""
    child = subprocess.Popen(["true"])
    child.wait(timeout=5)
    return child.pid


def test_stale_pid_file_is_called_stale(kord_factory, tmp_path):
    """A pid file whose process is gone refuses the start with the fixed line, then a
    warning that the file is stale and can be removed; with it removed the server starts."""
    workdir = tmp_path / "w"
    workdir.mkdir()
    pid = _gone_pid()
    (workdir / ".kor_pid").write_text(str(pid))
    refused = kord_factory(*QUICK, wait=False, workdir=workdir)
    assert refused.wait_exit() == 1
    lines = [(l.level, l.message) for l in refused.log() if l.level in ("ERROR", "WARN")]
    assert lines[-2:] == [
        ("ERROR", "Startup failure: Another process with parent PID %d is using the data "
                  "directory" % pid),
        ("WARN", "'.kor_pid' names process %d, which is not running (a server that did not "
                 "stop cleanly left it): the file is stale and can be removed" % pid)], \
        refused.stderr()
    assert (workdir / ".kor_pid").read_text() == str(pid)
    (workdir / ".kor_pid").unlink()
    started = kord_factory(*QUICK, workdir=workdir, name="second")
    assert started.stop() == 0


def test_live_server_pid_file_is_not_called_stale(kord_factory):
    """While the first server runs, the second is refused without the stale warning."""
    first = kord_factory(*QUICK)
    second = kord_factory(*QUICK, wait=False, workdir=first.workdir, name="second")
    assert second.wait_exit() == 1
    assert "stale" not in second.stderr()
    assert first.stop() == 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_signal_shutdown_sequence(kord_factory, sig):
    """SIGINT and SIGTERM both drain, save, remove the pid file, say goodbye, exit 0."""
    kord = kord_factory("--port", "0", "--noart")
    with kord.client() as c:
        assert c.query("SET", "k", "v") == OKAY
    assert kord.stop(sig) == 0
    expected = ["Signalling all workers to shut down", "BGSAVE service has exited",
                "Stopped accepting incoming connections", "Successfully saved data to disk"]
    messages = kord.messages()
    assert in_order(messages, expected), messages
    targets = {l.message: l.target for l in kord.log()}
    assert targets["Signalling all workers to shut down"] == "kord::arbiter"
    assert targets["BGSAVE service has exited"] == "kord::services::bgsave"
    assert targets["Stopped accepting incoming connections"] == "kord"
    assert targets["Successfully saved data to disk"] == "kord"
    assert kord.stdout_bytes().endswith(GOODBYE)
    assert kord.stdout_bytes().count(b"Goodbye") == 1
    assert not kord.pid_file().exists()
    assert not [l for l in kord.log() if l.level == "ERROR"]


def test_idle_clients_are_closed_at_shutdown(kord_factory):
    """Idle connections are closed without a byte when the server stops."""
    kord = kord_factory(*QUICK)
    clients = [kord.client() for _ in range(3)]
    assert clients[0].query("HEYA") == HEY
    kord.proc.send_signal(signal.SIGTERM)
    try:
        for c in clients:
            assert c.wait_closed() == b""
    finally:
        for c in clients:
            c.close()
    assert kord.wait_exit() == 0


def test_half_sent_query_gets_nothing_at_shutdown(kord_factory):
    """A connection waiting for the rest of a packet is closed without an answer."""
    kord = kord_factory(*QUICK)
    with kord.client() as half:
        half.send(b"*1\n_2\n+3\nGET\n")
        assert half.silent_for(0.2)
        kord.proc.send_signal(signal.SIGINT)
        assert half.wait_closed() == b""
    assert kord.wait_exit() == 0
    assert "Successfully saved data to disk" in kord.messages()


def test_restart_keeps_the_data(kord_factory):
    """What was written before a stop is served again after a start in the same place."""
    first = kord_factory(*QUICK)
    with first.client() as c:
        assert c.query("MSET", "a", "1", "b", "2") == b"*1\n:1\n2\n"
        assert c.query("SET", "bin", b"\x00\n\x01") == OKAY
        assert c.query("DEL", "a") == b"*1\n:1\n1\n"
    assert first.stop() == 0
    second = kord_factory(*QUICK, workdir=first.workdir, name="second")
    with second.client() as c:
        assert c.query("GET", "b") == s("2")
        assert c.query("GET", "bin") == s(b"\x00\n\x01")
        assert c.query("GET", "a") == b"*1\n!1\n1\n"
        assert c.query("DBSIZE") == b"*1\n:1\n2\n"


def _banner_rows(stdout: bytes) -> list[str]:
    """The lines after the version line, up to the goodbye."""
    m = VERSION_LINE_RE.match(stdout)
    assert m, stdout[:80]
    assert stdout.endswith(GOODBYE), stdout[-40:]
    return stdout[m.end():len(stdout) - len(GOODBYE)].decode("utf-8").split("\n")


def test_banner_with_artwork(kord_factory):
    """Without --noart the version line is followed by an empty line and six rows of
    66 block characters and one LF; stdout holds nothing else but the goodbye."""
    kord = kord_factory("--port", "0", "--nosave")
    assert kord.stop() == 0
    lines = _banner_rows(kord.stdout_bytes())
    assert len(lines) == 8 and lines[0] == "" and lines[7] == "", lines
    for row in lines[1:7]:
        assert len(row) == 66 and set(row) <= ART_CHARS, repr(row)
    assert any("\u2588" in row for row in lines[1:7])
    assert "Using settings from supplied configuration" in kord.messages()


def test_noart_prints_only_the_version_line(kord_factory):
    """--noart leaves the version line alone on stdout before the goodbye."""
    kord = kord_factory(*QUICK)
    assert kord.stop() == 0
    assert _banner_rows(kord.stdout_bytes()) == [""]
    line = [l for l in kord.log() if l.message == "Using settings from supplied configuration"]
    assert [(l.level, l.target) for l in line] == [("INFO", "kord")]


@DEFAULT_PORTS
def test_default_settings_warn_and_use_port_2003(kord_factory):
    """No option at all: the default-settings warning and the listener on 127.0.0.1:2003."""
    try:
        with socket.socket() as probe:
            # As the server binds: an earlier connection in TIME_WAIT does not hold the port.
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("127.0.0.1", 2003))
    except OSError:
        pytest.skip("port 2003 is taken on this machine")
    kord = kord_factory()
    assert kord.port == 2003
    warn = [(l.target, l.message) for l in kord.log() if l.level == "WARN"]
    assert ("kord", "No configuration file supplied. Using default settings") in warn
    assert "Using settings from supplied configuration" not in kord.messages()
    assert kord.stop() == 0
    assert len(_banner_rows(kord.stdout_bytes())) == 8


def test_start_up_says_what_it_loaded(kord_factory, tmp_path):
    """One info line for the load: the file with its keys, bytes and time, or that there was
    no file."""
    workdir = tmp_path / "loads"
    first = kord_factory(*QUICK, workdir=workdir)
    assert "No data in ./data/data.bin: starting with an empty table" in first.messages()
    with first.client() as c:
        assert c.query("SET", "a", "1") == OKAY
        assert c.query("SET", "b", "2") == OKAY
    assert first.stop() == 0
    size = (workdir / "data" / "data.bin").stat().st_size
    second = kord_factory(*QUICK, workdir=workdir)
    loaded = [m for m in second.messages() if m.startswith("Loaded ")]
    assert len(loaded) == 1, second.messages()
    assert re.fullmatch(rf"Loaded 2 keys \({size} bytes\) from \./data/data\.bin in \d+\.\d ms",
                        loaded[0]), loaded


def test_each_background_save_says_what_it_wrote(kord_factory):
    kord = kord_factory("--port", "0", "--noart", "--saveduration", "1")
    with kord.client() as c:
        assert c.query("SET", "a", "1") == OKAY
    line = kord.wait_for_log("Saved 1 keys ")  # a save before the SET says 0 keys
    assert line.target == "kord::services::bgsave"
    assert re.fullmatch(r"Saved 1 keys \(\d+ bytes\) in \d+\.\d ms", line.message), line.raw


def test_final_save_says_what_it_wrote(kord_factory, tmp_path):
    """After the fixed line of the final save, one line with its keys, bytes and time."""
    kord = kord_factory(*QUICK, workdir=tmp_path / "final")
    with kord.client() as c:
        assert c.query("SET", "a", "1") == OKAY
        assert c.query("SET", "b", "2") == OKAY
    assert kord.stop() == 0
    size = kord.data_file().stat().st_size
    messages = kord.messages()
    done = messages.index("Successfully saved data to disk")
    assert re.fullmatch(rf"Saved 2 keys \({size} bytes\) in \d+\.\d ms", messages[done + 1]), \
        messages
    assert [l.target for l in kord.log() if l.message == messages[done + 1]] == ["kord"]


def test_failing_final_save_says_once_what_is_at_stake(kord_factory, tmp_path):
    """When the final save fails, the retry line is followed by one line saying that the
    table is only in memory, that killing the process loses it, and where the save failed."""
    flag = tmp_path / "fail-sync"
    flag.touch()
    kord = kord_factory(*QUICK, env=failing_sync_env(flag, only="__kordata_file"))
    with kord.client() as c:
        assert c.query("SET", "k", "v") == OKAY
    kord.proc.send_signal(signal.SIGTERM)
    try:
        note = kord.wait_for_log("The table is only in memory")
        temp = kord.workdir / "__kordata_file.bin"
        errors = [l.message for l in kord.log() if l.level == "ERROR"]
        assert errors == [
            "Failed to write data with error 'Failed to fsync '%s': Input/output error'. "
            "Attempting to retry in 10s" % "__kordata_file.bin",
            "The table is only in memory until a save succeeds: killing the process now loses "
            "it. The disk reported an I/O error at '%s': check the device; the save is retried "
            "every 10 s" % temp], kord.stderr()
        assert note.target == "kord"
        assert kord.running()
    finally:
        kord.kill()
