"""The data file on disk: its exact layout, loading, refusals, restore and BGSAVE."""

import os

import pytest

from kord_harness import (NIL, OKAY, SERVER_ERR, decode_table, encode_table, n, s,
                          wait_until)

QUICK = ("--port", "0", "--noart", "--nosave")
LOAD_ERROR = "Error while initializing database: "


def prepared(tmp_path, image: bytes | None = None, name="w"):
    """A working directory whose data/data.bin holds `image` (none if None)."""
    workdir = tmp_path / name
    (workdir / "data").mkdir(parents=True)
    if image is not None:
        (workdir / "data" / "data.bin").write_bytes(image)
    return workdir


def test_single_entry_layout(kord_factory):
    """One entry a -> b is saved as exactly the 26 bytes of the documented layout."""
    kord = kord_factory(*QUICK)
    with kord.client() as c:
        assert c.query("SET", "a", "b") == OKAY
    assert kord.stop() == 0
    assert kord.data_file().read_bytes() == bytes.fromhex(
        "0100000000000000" "0100000000000000" "61" "0100000000000000" "62")


def test_empty_table_is_eight_zero_bytes(kord_factory):
    """An empty table is saved as eight zero bytes and loads back empty."""
    kord = kord_factory(*QUICK)
    assert kord.stop() == 0
    assert kord.data_file().read_bytes() == b"\x00" * 8
    again = kord_factory(*QUICK, workdir=kord.workdir, name="again")
    with again.client() as c:
        assert c.query("DBSIZE") == n(0)


def test_data_directories_are_created(kord):
    """Start-up creates data, data/snapshots and data/snapshots/remote."""
    assert (kord.workdir / "data" / "snapshots" / "remote").is_dir()
    assert not kord.data_file().exists()  # nothing saved yet


def test_saved_file_holds_every_entry(kord_factory):
    """The saved file decodes, strictly, to the table that was written."""
    kord = kord_factory(*QUICK)
    table = {b"k%d" % i: b"v" * i for i in range(200)}
    table[b""] = b"empty key"
    table[b"empty value"] = b""
    table[b"nl\nkey"] = b"\x00\x01\x02\n"
    with kord.client() as c:
        for k, v in table.items():
            assert c.query("SET", k, v) == OKAY
        assert c.query("DEL", "k7") == n(1)
    del table[b"k7"]
    assert kord.stop() == 0
    image = kord.data_file().read_bytes()
    assert decode_table(image) == table
    assert len(image) == 8 + sum(16 + len(k) + len(v) for k, v in table.items())


def test_arbitrary_bytes_load_and_save_unchanged(kord_factory, tmp_path):
    """Bytes in the file are served as they are (no text decoding on load) and are
    written back unchanged."""
    entries = [(b"\xff\xfe", b"\x80\x00\xc3"), (b"plain", b"\xef\xbf\xbd"), (b"", b"")]
    workdir = prepared(tmp_path, encode_table(entries))
    kord = kord_factory(*QUICK, workdir=workdir)
    with kord.client() as c:
        assert c.query("DBSIZE") == n(3)
        assert c.query("GET", "plain") == s(b"\xef\xbf\xbd")
        assert c.query("GET", "") == b"*1\n+0\n\n"
        assert c.query("MGET", "plain") == b"*1\n&1\n+3\n\xef\xbf\xbd\n"
    assert kord.stop() == 0
    assert decode_table(kord.data_file().read_bytes()) == dict(entries)


@pytest.mark.parametrize("size", range(8))
def test_data_file_shorter_than_eight_bytes_is_refused(kord_factory, tmp_path, size):
    """A data file of 0 to 7 bytes is not an empty table: start-up is refused."""
    workdir = prepared(tmp_path, b"\x00" * size)
    kord = kord_factory(*QUICK, wait=False, workdir=workdir)
    assert kord.wait_exit() == 1
    errors = kord.messages("ERROR")
    assert len(errors) == 1 and errors[0].startswith(LOAD_ERROR), kord.stderr()
    assert not kord.pid_file().exists()
    assert (workdir / "data" / "data.bin").read_bytes() == b"\x00" * size


GOOD = encode_table([("alpha", "1"), ("beta", "22")])
DAMAGED = [
    ("last value cut", GOOD[:-1]),
    ("last value length cut", GOOD[:-6]),
    ("count larger than entries", (3).to_bytes(8, "little") + GOOD[8:]),
    ("huge count", (2 ** 64 - 1).to_bytes(8, "little") + GOOD[8:]),
    ("huge key length", GOOD[:8] + (2 ** 63).to_bytes(8, "little") + b"alpha"),
]


@pytest.mark.parametrize("image", [d[1] for d in DAMAGED], ids=[d[0] for d in DAMAGED])
def test_damaged_data_file_is_refused(kord_factory, tmp_path, image):
    """A file cut short is refused whole; nothing of it is served and it stays as is."""
    workdir = prepared(tmp_path, image)
    kord = kord_factory(*QUICK, wait=False, workdir=workdir)
    assert kord.wait_exit() == 1
    errors = kord.messages("ERROR")
    assert len(errors) == 1 and errors[0].startswith(LOAD_ERROR), kord.stderr()
    assert (workdir / "data" / "data.bin").read_bytes() == image
    assert not kord.pid_file().exists()


def test_extra_bytes_after_the_entries_are_ignored(kord_factory, tmp_path):
    """A count smaller than the entries present loads only the first entries."""
    image = (1).to_bytes(8, "little") + GOOD[8:] + b"trailing"
    kord = kord_factory(*QUICK, workdir=prepared(tmp_path, image))
    with kord.client() as c:
        assert c.query("DBSIZE") == n(1)
        assert c.query("GET", "alpha") == s("1")
        assert c.query("GET", "beta") == NIL


def test_later_duplicate_replaces_earlier(kord_factory, tmp_path):
    """When a key appears twice in the file, the later value wins."""
    image = encode_table([("k", "first"), ("k", "second")])
    kord = kord_factory(*QUICK, workdir=prepared(tmp_path, image))
    with kord.client() as c:
        assert c.query("GET", "k") == s("second")
        assert c.query("DBSIZE") == n(1)


def test_unreadable_data_file_is_refused(kord_factory, tmp_path):
    """A data file that cannot be read (a directory here) stops start-up."""
    workdir = prepared(tmp_path)
    (workdir / "data" / "data.bin").mkdir()
    kord = kord_factory(*QUICK, wait=False, workdir=workdir)
    assert kord.wait_exit() == 1
    errors = kord.messages("ERROR")
    assert len(errors) == 1, kord.stderr()
    assert errors[0].startswith(LOAD_ERROR + "Couldn't read flushed data from disk: ")


@pytest.mark.parametrize("where,name", [("snapshots", "20240101-000000.snapshot"),
                                        ("snapshots/remote", "remote/backup.snapshot")],
                         ids=["local", "remote"])
def test_restore_loads_the_snapshot_and_replaces_the_data_file(kord_factory, tmp_path,
                                                               where, name):
    """--restore serves the snapshot instead of data.bin, which the next save replaces."""
    workdir = prepared(tmp_path, encode_table([("old", "data")]))
    snap_dir = workdir / "data" / where
    snap_dir.mkdir(parents=True, exist_ok=True)
    snapshot = encode_table([("restored", "yes"), ("n", "2")])
    (snap_dir / os.path.basename(name)).write_bytes(snapshot)
    kord = kord_factory("--port", "0", "--noart", "--nosave", "--restore", name,
                        workdir=workdir)
    with kord.client() as c:
        assert c.query("GET", "restored") == s("yes")
        assert c.query("GET", "old") == NIL
    assert kord.stop() == 0
    assert decode_table(kord.data_file().read_bytes()) == {b"restored": b"yes", b"n": b"2"}


@pytest.mark.parametrize("image", [None, b"\x01\x00"], ids=["missing", "damaged"])
def test_restore_of_a_bad_snapshot_is_refused(kord_factory, tmp_path, image):
    """A snapshot that is missing or damaged stops start-up; data.bin is untouched."""
    workdir = prepared(tmp_path, GOOD)
    if image is not None:
        (workdir / "data" / "snapshots").mkdir()
        (workdir / "data" / "snapshots" / "bad").write_bytes(image)
    kord = kord_factory(*QUICK, "--restore", "bad", wait=False, workdir=workdir)
    assert kord.wait_exit() == 1
    errors = kord.messages("ERROR")
    assert len(errors) == 1 and errors[0].startswith(LOAD_ERROR), kord.stderr()
    assert (workdir / "data" / "data.bin").read_bytes() == GOOD
    assert not kord.pid_file().exists()


def test_bgsave_writes_the_data_file_while_serving(kord_factory):
    """With a one-second interval, the running server's table reaches data.bin."""
    kord = kord_factory("--port", "0", "--noart", "--saveduration", "1")
    with kord.client() as c:
        assert c.query("MSET", "a", "1", "b", "2") == n(2)
        line = kord.wait_for_log("BGSAVE completed successfully")
        assert (line.level, line.target) == ("INFO", "kord::services::bgsave")
        expected = {b"a": b"1", b"b": b"2"}
        wait_until(lambda: kord.data_file().exists()
                   and decode_table(kord.data_file().read_bytes()) == expected,
                   what="data.bin holding the table")
    assert kord.stop() == 0
    assert not (kord.workdir / "__kordata_file.bin").exists()


def test_nosave_writes_only_at_shutdown(kord_factory):
    """With BGSAVE disabled, the service ends at once and data.bin appears at the stop."""
    kord = kord_factory(*QUICK)
    kord.wait_for_log("BGSAVE service has exited")
    with kord.client() as c:
        assert c.query("SET", "k", "v") == OKAY
    assert not kord.data_file().exists()
    assert kord.stop() == 0
    assert decode_table(kord.data_file().read_bytes()) == {b"k": b"v"}


WRITES_REFUSED = [
    ("SET", "new", "1"), ("UPDATE", "kept", "2"), ("DEL", "kept"), ("FLUSHDB",),
    ("POP", "kept"), ("MSET", "new", "1"), ("MUPDATE", "kept", "2"), ("USET", "new", "1"),
    ("SSET", "new", "1"), ("SUPDATE", "kept", "2"), ("SDEL", "kept"),
]
READS_SERVED = [
    (("GET", "kept"), s("1")), (("KEYLEN", "kept"), n(1)), (("EXISTS", "kept", "new"), n(1)),
    (("DBSIZE",), n(1)), (("LSKEYS",), b"*1\n_1\n+4\nkept\n"),
    (("MGET", "kept", "new"), b"*1\n&2\n+1\n1\n!1\n1\n"), (("HEYA",), s("HEY!")),
    (("SET", "x"), b"*1\n!1\n3\n"),  # arity is checked before the poisoned flag
]


def block_data_file(path):
    """Puts a directory where the data file goes, racing the saves that may rename a
    fresh file there meanwhile."""
    for _ in range(50):
        try:
            path.unlink(missing_ok=True)
            path.mkdir()
            return
        except (FileExistsError, IsADirectoryError):
            if path.is_dir():
                return
    raise AssertionError("could not replace the data file by a directory")


def test_failed_bgsave_poisons_until_the_next_good_save(kord_factory):
    """A failed background save refuses every write (reads still served) until a later
    save succeeds; then writes are accepted again."""
    kord = kord_factory("--port", "0", "--noart", "--saveduration", "1")
    blocker = kord.data_file()
    with kord.client() as c:
        assert c.query("SET", "kept", "1") == OKAY
        # A directory where the data file goes makes the rename of every save fail.
        block_data_file(blocker)
        line = kord.wait_for_log("BGSAVE failed with error: ")
        assert (line.level, line.target) == ("ERROR", "kord::services::bgsave")
        # UPDATE of a missing key changes nothing either way: NIL when healthy.
        wait_until(lambda: c.query("UPDATE", "absent", "1") == SERVER_ERR,
                   what="writes refused")
        for args in WRITES_REFUSED:
            assert (args, c.query(*args)) == (args, SERVER_ERR)
        for args, answer in READS_SERVED:
            assert (args, c.query(*args)) == (args, answer)
        mark = len(kord.log())
        blocker.rmdir()
        kord.wait_for_log("BGSAVE completed successfully", after=mark)
        wait_until(lambda: c.query("UPDATE", "absent", "1") == NIL, what="writes accepted")
        assert c.query("SET", "new", "2") == OKAY
        assert c.query("DBSIZE") == n(2)
    assert kord.stop() == 0
    assert decode_table(kord.data_file().read_bytes()) == {b"kept": b"1", b"new": b"2"}
