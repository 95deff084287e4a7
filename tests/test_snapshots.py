"""Snapshots against the real server: MKSNAP over the wire, periodic snapshots with their
rotation, refusals of a foreign snapshot directory, and restoring what a snapshot wrote."""

from __future__ import annotations

import re

import pytest

from kord_harness import (ACTION_ERR, NIL, OKAY, SERVER_ERR, code, decode_table, n, packet, s,
                          wait_until)

QUICK = ("--port", "0", "--noart", "--nosave")
# Snapshots on, but the period long enough never to come during a test.
ON_DEMAND = QUICK + ("--snapevery", "3600", "--snapkeep", "2")
LOCAL_NAME = re.compile(r"^\d{8}-\d{6}\.snapshot$")
BUSY = code("err-snapshot-busy")
DISABLED = code("err-snapshot-disabled")
BAD_NAME = code("err-invalid-snapshot-name")
ONE_ENTRY = bytes.fromhex("0100000000000000" "0100000000000000" "61" "0100000000000000" "62")


def local_snapshots(kord) -> list[str]:
    snap_dir = kord.workdir / "data" / "snapshots"
    return sorted(p.name for p in snap_dir.iterdir() if p.is_file())


def remote_files(kord) -> list[str]:
    return sorted(p.name for p in (kord.workdir / "data" / "snapshots" / "remote").iterdir())


def test_named_snapshot_goes_to_the_remote_directory(kord_factory):
    """MKSNAP backup writes exactly the table's image to remote/backup.snapshot, also with
    periodic snapshots off, and leaves no other file behind."""
    kord = kord_factory(*QUICK)
    with kord.client() as c:
        assert c.query("SET", "a", "b") == OKAY
        assert c.query("MKSNAP", "backup") == OKAY
        assert c.query("mksnap", "again") == OKAY
    remote = kord.workdir / "data" / "snapshots" / "remote"
    assert (remote / "backup.snapshot").read_bytes() == ONE_ENTRY
    assert remote_files(kord) == ["again.snapshot", "backup.snapshot"]


@pytest.mark.parametrize("args, answer", [
    (("../escape",), BAD_NAME),
    (("/tmp/absolute",), BAD_NAME),
    (("a/../../b",), BAD_NAME),
    (("one", "two"), ACTION_ERR),
    ((), DISABLED),
], ids=["parent", "absolute", "parent_inside", "two_names", "local_while_disabled"])
def test_refusals_write_nothing(kord_factory, tmp_path, args, answer):
    kord = kord_factory(*QUICK)
    with kord.client() as c:
        assert c.query("MKSNAP", *args) == answer
        # The connection goes on normally after the refusal.
        assert c.query("HEYA") == s("HEY!")
    assert remote_files(kord) == []
    assert local_snapshots(kord) == []
    assert not (tmp_path / "escape.snapshot").exists()


def test_local_snapshots_on_demand_are_rotated(kord_factory):
    """Each MKSNAP answers Okay and writes the table under its UTC name; with --snapkeep 2 no
    more than two remain however many are taken (two in one second share one name)."""
    kord = kord_factory(*ON_DEMAND)
    with kord.client() as c:
        assert c.query("SET", "a", "b") == OKAY
        assert c.query("MKSNAP") == OKAY
        first = local_snapshots(kord)
        assert len(first) == 1 and LOCAL_NAME.match(first[0]), first
        assert (kord.workdir / "data" / "snapshots" / first[0]).read_bytes() == ONE_ENTRY
        for _ in range(4):
            assert c.query("MKSNAP") == OKAY
            assert 1 <= len(local_snapshots(kord)) <= 2
    assert all(LOCAL_NAME.match(name) for name in local_snapshots(kord))


def test_mksnap_keeps_the_poisoned_flag_and_the_order_of_a_batch(kord_factory):
    """A batch holding MKSNAP is answered in order in one packet."""
    kord = kord_factory(*QUICK)
    with kord.client() as c:
        assert c.query("SET", "a", "b") == OKAY
        batch = b"*3\n" + b"".join(packet(*q)[3:] for q in
                                  [("GET", "a"), ("MKSNAP", "mid"), ("DBSIZE",)])
        c.send(batch)
        expected = b"*3\n+1\nb\n!1\n0\n:1\n1\n"
        assert c.recv_exact(len(expected)) == expected
        assert c.silent_for(0.2)
    assert (kord.workdir / "data" / "snapshots" / "remote" / "mid.snapshot").read_bytes() \
        == ONE_ENTRY


def test_foreign_file_stops_the_service_and_local_mksnap(kord_factory, tmp_path):
    """A text file in data/snapshots: the service logs why it does not start, MKSNAP without
    a name answers ServerError, a named snapshot still works and the server keeps serving."""
    workdir = tmp_path / "w"
    (workdir / "data" / "snapshots").mkdir(parents=True)
    (workdir / "data" / "snapshots" / "notes.txt").write_text("hello")
    kord = kord_factory(*ON_DEMAND, workdir=workdir)
    line = kord.wait_for_log("Failed to initialize snapshot service")
    assert (line.level, line.target) == ("ERROR", "kord::services::snapshot")
    assert line.message == (
        "Failed to initialize snapshot service with error: 'Snapshot engine errorThe snapshot "
        "file names have invalid characters. This should not happen! Please report an error'")
    with kord.client() as c:
        assert c.query("MKSNAP") == SERVER_ERR
        assert c.query("MKSNAP", "named") == OKAY
        assert c.query("SET", "k", "v") == OKAY
    assert kord.stop() == 0


def test_periodic_snapshots_rotate_to_the_newest(kord_factory):
    """Every second a snapshot; with --snapkeep 2 the oldest go, one log line each."""
    kord = kord_factory("--port", "0", "--noart", "--nosave", "--snapevery", "1",
                        "--snapkeep", "2")
    with kord.client() as c:
        assert c.query("SET", "a", "b") == OKAY
    target = "kord::diskstore::snapshot"

    def count(message):
        return sum(1 for l in kord.log() if l.target == target and l.message == message)

    wait_until(lambda: count("Successfully created snapshot") >= 3
               and count("Successfully removed old snapshot") >= 1,
               timeout=20, what="three periodic snapshots")
    assert kord.stop() == 0
    assert "Snapshot service has exited" in kord.messages()
    created = count("Successfully created snapshot")
    assert count("Successfully removed old snapshot") == created - 2
    names = local_snapshots(kord)
    assert len(names) == 2 and all(LOCAL_NAME.match(x) for x in names), names
    for name in names:
        assert (kord.workdir / "data" / "snapshots" / name).read_bytes() == ONE_ENTRY
    # Periodic success never poisons, and no temporary file is left.
    assert not any(p.name.startswith(".") for p in (kord.workdir / "data" / "snapshots").iterdir())


def test_failed_periodic_snapshot_poisons_writes(kord_factory, tmp_path):
    """With failsafe on (the default), a snapshot that cannot be written refuses writes."""
    workdir = tmp_path / "w"
    (workdir / "data" / "snapshots").mkdir(parents=True)
    # The engine writes through this temporary name; a directory there makes every write fail.
    (workdir / "data" / "snapshots" / ".snapshot.partial").mkdir()
    kord = kord_factory("--port", "0", "--noart", "--nosave", "--snapevery", "1",
                        "--snapkeep", "2", workdir=workdir)
    line = kord.wait_for_log("Snapshotting failed with error: ", timeout=20)
    assert (line.level, line.target) == ("ERROR", "kord::diskstore::snapshot")
    with kord.client() as c:
        # The flag may be set a moment after the line is logged: a write just before it goes
        # through, so each attempt writes a key of its own, and the refused one must be absent.
        attempts = iter(range(10**6))
        refused = []

        def refused_write():
            key = "k%d" % next(attempts)
            if c.query("SET", key, "v") != SERVER_ERR:
                return False
            refused.append(key)
            return True

        wait_until(refused_write, what="writes refused")
        assert c.query("GET", refused[0]) == NIL
    assert local_snapshots(kord) == []


@pytest.mark.parametrize("kind", ["local", "remote"])
def test_a_snapshot_restores_the_same_table(kord_factory, tmp_path, kind):
    """What MKSNAP wrote loads back through --restore with its file name. (Wire strings are
    UTF-8, so the values are text; zero bytes and multi-byte characters included.)"""
    entries = {b"k1": b"v1", b"nul\x00key": "zero \x00 and k\u00f6rv \u20ac".encode(),
               b"": b"empty key", b"e": b""}
    first = kord_factory(*ON_DEMAND, name="first")
    with first.client() as c:
        for k, v in entries.items():
            assert c.query("SET", k, v) == OKAY
        assert c.query("MKSNAP", *(("saved",) if kind == "remote" else ())) == OKAY
    assert first.stop() == 0
    name = "remote/saved.snapshot" if kind == "remote" else local_snapshots(first)[0]
    snap = first.workdir / "data" / "snapshots" / name
    assert decode_table(snap.read_bytes()) == entries

    second_dir = tmp_path / "second"
    (second_dir / "data" / "snapshots" / "remote").mkdir(parents=True)
    (second_dir / "data" / "snapshots" / name).write_bytes(snap.read_bytes())
    second = kord_factory(*QUICK, "--restore", name, workdir=second_dir, name="second")
    with second.client() as c:
        assert c.query("DBSIZE") == n(len(entries))
        for k, v in entries.items():
            assert c.query("GET", k) == s(v)
    assert second.stop() == 0


def test_snapshot_lines_name_their_files(kord_factory):
    """Next to the fixed lines, each snapshot written and each old one removed is named."""
    kord = kord_factory("--port", "0", "--noart", "--nosave", "--snapevery", "1",
                        "--snapkeep", "1")
    target = "kord::diskstore::snapshot"

    def named(prefix):
        return [re.fullmatch(prefix + r" '(.*)'", l.message)[1] for l in kord.log()
                if l.target == target and l.message.startswith(prefix + " '")]

    wait_until(lambda: len(named("Removed old snapshot")) >= 1, timeout=20,
               what="a rotated snapshot")
    with kord.client() as c:
        assert c.query("MKSNAP", "backup") == OKAY
    assert kord.stop() == 0
    written, removed = named("Snapshot written to"), named("Removed old snapshot")
    messages = [l.message for l in kord.log() if l.target == target]
    for path in written:
        # Each follows its fixed line; the newest is the one left on disk.
        at = messages.index(f"Snapshot written to '{path}'")
        assert messages[at - 1] == "Successfully created snapshot"
        assert re.fullmatch(r"data/snapshots/\d{8}-\d{6}\.snapshot", path), path
    assert removed and set(removed) <= set(written)
    assert [p.split("/")[-1] for p in written if p not in removed] == local_snapshots(kord)
    remote = [(l.target, l.message) for l in kord.log() if "backup" in l.message]
    assert remote == [("kord::admin::mksnap",
                       "Snapshot written to 'data/snapshots/remote/backup.snapshot'")]


def test_failed_snapshots_name_the_file_not_written(kord_factory, tmp_path):
    """A periodic and a named snapshot that cannot be written: the fixed error line, then
    one naming the file."""
    workdir = tmp_path / "w"
    (workdir / "data" / "snapshots" / "remote" / "stuck.snapshot").mkdir(parents=True)
    (workdir / "data" / "snapshots" / ".snapshot.partial").mkdir()
    kord = kord_factory("--port", "0", "--noart", "--nosave", "--snapevery", "1",
                        "--snapkeep", "2", "--stop-write-on-fail", "false", workdir=workdir)
    kord.wait_for_log("Snapshotting failed with error: ", timeout=20)
    with kord.client() as c:
        assert c.query("MKSNAP", "stuck") == SERVER_ERR
    assert kord.stop() == 0
    errors = [(l.target, l.message) for l in kord.log() if l.level == "ERROR"]
    periodic = [i for i, (_, m) in enumerate(errors) if m.startswith("Snapshotting failed")]
    assert periodic, errors
    for i in periodic:
        target, message = errors[i + 1]
        assert target == "kord::diskstore::snapshot"
        assert re.fullmatch(r"Snapshot 'data/snapshots/\d{8}-\d{6}\.snapshot' was not created",
                            message), message
    named = [i for i, (_, m) in enumerate(errors) if m.startswith("Error while creating")]
    assert len(named) == 1 and errors[named[0] + 1] == (
        "kord::admin::mksnap", "Snapshot 'data/snapshots/remote/stuck.snapshot' was not created")
