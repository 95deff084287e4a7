"""`kord upgrade`: old data directories converted into the current layout, the swap of
`data` and `olddata`, and the refusals that must leave the old tree in place."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from kord_harness import OKAY, binary, clean_env, decode_table, encode_table, parse_log

RUN_TIMEOUT = 20.0
SNAP_NAME = "20240501-120000.snapshot"
FAIL_PREFIX = "Dataset upgrade failed with error: "


def u64(n: int) -> bytes:
    return n.to_bytes(8, "little")


def item(b: bytes) -> bytes:
    return u64(len(b)) + b


def neocopy(keys, values, key_count=None, value_count=None) -> bytes:
    """The neocopy image: K, the keys, V, the values."""
    k = len(keys) if key_count is None else key_count
    v = len(values) if value_count is None else value_count
    return u64(k) + b"".join(map(item, keys)) + u64(v) + b"".join(map(item, values))


def one_entry(key: bytes, value: bytes) -> bytes:
    """The current image of a one-entry table (its bytes are fixed)."""
    return u64(1) + item(key) + item(value)


def upgrade(workdir: Path, *args):
    """Runs `kord upgrade` in `workdir`; returns (status, log lines)."""
    proc = subprocess.run([str(binary("kord")), "upgrade", *args], cwd=workdir,
                          env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=RUN_TIMEOUT)
    return proc.returncode, parse_log(proc.stderr.decode("utf-8", "replace"))


def tree(root: Path) -> dict[str, bytes | None]:
    """Every path under `root` with the bytes of files (None for directories)."""
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(root.rglob("*"))}


def make_data(workdir: Path, data_bin: bytes | None, snapshots=(), remote=()) -> Path:
    data = workdir / "data"
    (data / "snapshots" / "remote").mkdir(parents=True)
    if data_bin is not None:
        (data / "data.bin").write_bytes(data_bin)
    for name, image in snapshots:
        (data / "snapshots" / name).write_bytes(image)
    for name, image in remote:
        (data / "snapshots" / "remote" / name).write_bytes(image)
    return data


def failure(lines) -> str:
    """The one failure message, which must be logged under kord::config."""
    errors = [l for l in lines if l.level == "ERROR"]
    assert len(errors) == 1, [l.raw for l in lines]
    assert errors[0].target == "kord::config"
    assert errors[0].message.startswith(FAIL_PREFIX)
    return errors[0].message[len(FAIL_PREFIX):]


def test_current_layout_needs_nothing(tmp_path):
    """sparrowlock is today's layout: nothing is touched and the exit status is 0."""
    make_data(tmp_path, one_entry(b"k", b"v"), snapshots=[(SNAP_NAME, b"x")])
    before = tree(tmp_path)
    status, lines = upgrade(tmp_path, "--from", "sparrowlock")
    assert status == 0
    assert [(l.target, l.message) for l in lines] == [("kord::compat", "No file upgrades required")]
    assert tree(tmp_path) == before


def test_unknown_format_is_refused(tmp_path):
    make_data(tmp_path, one_entry(b"k", b"v"))
    before = tree(tmp_path)
    status, lines = upgrade(tmp_path, "--from", "badger")
    assert status == 1
    assert failure(lines) == "Unknown format"
    assert tree(tmp_path) == before


PID_REFUSAL = ("Found '.kor_pid' in the working directory: a server may be using the data "
               "directory. Stop the server (or remove the file if no server runs here) and try "
               "again")


@pytest.mark.parametrize("fmt", ["elstore", "neocopy"])
def test_a_pid_file_refuses_the_conversion(tmp_path, fmt):
    """A .kor_pid left in the directory (a running server's, or a crashed one's) stops the
    upgrade before it touches anything: no newdata, no olddata, the data tree as it was."""
    make_data(tmp_path, encode_table([(b"k", b"v")]))
    (tmp_path / ".kor_pid").write_text("4242")
    before = tree(tmp_path)
    status, lines = upgrade(tmp_path, "--from", fmt)
    assert status == 1
    assert failure(lines) == PID_REFUSAL
    assert tree(tmp_path) == before


def test_upgrade_beside_a_running_server_keeps_its_table(kord_factory, tmp_path):
    """With a server running in the directory the upgrade is refused, so the server's final
    save and the next start see one consistent data tree."""
    server = kord_factory("--port", "0", "--noart", "--nosave", workdir=tmp_path / "srv")
    with server.client() as c:
        assert c.query("SET", "live", "1") == OKAY
    status, lines = upgrade(server.workdir, "--from", "elstore")
    assert status == 1
    assert failure(lines) == PID_REFUSAL
    assert not (server.workdir / "newdata").exists()
    assert not (server.workdir / "olddata").exists()
    assert server.stop() == 0
    assert decode_table(server.data_file().read_bytes()) == {b"live": b"1"}


def test_elstore_converts_the_data_file_only(tmp_path):
    """Two text entries keep their bytes; snapshots of an elstore tree are not carried over,
    and olddata keeps the old tree unchanged."""
    entries = [(b"name", "körv".encode()), (b"", b"empty key")]
    old_image = encode_table(entries)
    make_data(tmp_path, old_image, snapshots=[(SNAP_NAME, b"not converted")],
              remote=[("kept", b"not converted")])
    old_tree = tree(tmp_path / "data")
    status, lines = upgrade(tmp_path, "--from", "elstore")
    assert status == 0, [l.raw for l in lines]
    assert decode_table((tmp_path / "data" / "data.bin").read_bytes()) == dict(entries)
    assert len((tmp_path / "data" / "data.bin").read_bytes()) == len(old_image)
    assert tree(tmp_path / "data") == {
        "data.bin": (tmp_path / "data" / "data.bin").read_bytes(),
        "snapshots": None,
        "snapshots/remote": None,
    }
    assert tree(tmp_path / "olddata") == old_tree
    assert not (tmp_path / "newdata").exists()
    assert [l.message for l in lines] == [
        "Upgrading data file",
        "Upgrading file: data/data.bin",
        "Writing upgraded file to newdata/data.bin",
        "Finished upgrading data file",
        "All files were upgraded. Updating directories",
        "Moved old data into folder 'olddata'",
        "Successfully finished upgrade",
    ]


def test_neocopy_converts_data_local_and_remote_snapshots(tmp_path):
    """Three keys and two values make two entries; every snapshot, local or remote (any name),
    is converted into the same name."""
    data = neocopy([b"a", b"b", b"c"], [b"1", b"\xff\x00"])
    local = neocopy([b"k"], [b"local"])
    remote = neocopy([b"r"], [b"remote", b"dropped"])
    make_data(tmp_path, data, snapshots=[(SNAP_NAME, local)], remote=[("my backup", remote)])
    status, lines = upgrade(tmp_path, "--from", "neocopy")
    assert status == 0, [l.raw for l in lines]
    new = tmp_path / "data"
    assert decode_table((new / "data.bin").read_bytes()) == {b"a": b"1", b"b": b"\xff\x00"}
    assert (new / "snapshots" / SNAP_NAME).read_bytes() == one_entry(b"k", b"local")
    assert (new / "snapshots" / "remote" / "my backup").read_bytes() == one_entry(b"r", b"remote")
    assert (tmp_path / "olddata" / "data.bin").read_bytes() == data
    assert all(l.target == "kord::compat" and l.level == "INFO" for l in lines)
    assert [l.message for l in lines] == [
        "Upgrading data file",
        "Upgrading file: data/data.bin",
        "Writing upgraded file to newdata/data.bin",
        "Finished upgrading data file",
        "Upgrading snapshots",
        f"Upgrading file: data/snapshots/{SNAP_NAME}",
        f"Writing upgraded file to newdata/snapshots/{SNAP_NAME}",
        "Finished upgrading snapshots",
        "Upgrading remote snapshots",
        "Upgrading file: data/snapshots/remote/my backup",
        "Writing upgraded file to newdata/snapshots/remote/my backup",
        "Finished upgrading remote snapshots",
        "All files were upgraded. Updating directories",
        "Moved old data into folder 'olddata'",
        "Successfully finished upgrade",
    ]
    # The new tree has every directory a server expects.
    assert (new / "snapshots" / "remote").is_dir()


def _prepare_refusal(tmp_path, case):
    good = neocopy([b"k"], [b"v"])
    if case == "missing_data_file":
        make_data(tmp_path, None)
    elif case == "foreign_local_file":
        make_data(tmp_path, good, snapshots=[("notes.txt", good)])
    elif case == "foreign_local_directory":
        make_data(tmp_path, good)
        (tmp_path / "data" / "snapshots" / "old").mkdir()
    elif case == "directory_in_remote":
        make_data(tmp_path, good)
        (tmp_path / "data" / "snapshots" / "remote" / "sub").mkdir()
    elif case == "truncated_data_file":
        make_data(tmp_path, good[:-1])
    elif case == "key_not_utf8":
        make_data(tmp_path, neocopy([b"\xc0\xaf"], [b"v"]))
    elif case == "count_beyond_the_file":
        make_data(tmp_path, neocopy([b"k"], [b"v"], key_count=2**64 - 1))
    elif case == "truncated_snapshot":
        make_data(tmp_path, good, snapshots=[(SNAP_NAME, good[:5])])
    elif case == "olddata_not_empty":
        make_data(tmp_path, good)
        (tmp_path / "olddata").mkdir()
        (tmp_path / "olddata" / "keep").write_bytes(b"x")
    else:
        raise AssertionError(case)


@pytest.mark.parametrize("case, fmt, reason", [
    ("missing_data_file", "elstore",
     "Failed to upgrade data.bin file with error: Failed to read 'data/data.bin': "
     "No such file or directory"),
    ("foreign_local_file", "neocopy", "The snapshot directory contains unexpected files"),
    ("foreign_local_directory", "neocopy", "The snapshot directory contains unrecognized files"),
    ("directory_in_remote", "neocopy", "Unexpected files in the remote snapshot directory"),
    ("truncated_data_file", "neocopy",
     "Failed to upgrade data.bin file with error: Failed to decode 'data/data.bin': "
     "unexpected end of file"),
    ("key_not_utf8", "neocopy",
     "Failed to upgrade data.bin file with error: Failed to decode 'data/data.bin': "
     "a key is not valid UTF-8"),
    ("count_beyond_the_file", "neocopy",
     "Failed to upgrade data.bin file with error: Failed to decode 'data/data.bin': "
     "unexpected end of file"),
    ("truncated_snapshot", "neocopy",
     f"Failed to decode 'data/snapshots/{SNAP_NAME}': unexpected end of file"),
    ("olddata_not_empty", "neocopy",
     "Failed to rename 'data' to 'olddata': Directory not empty"),
])
def test_refusals_leave_the_old_tree_in_place(tmp_path, case, fmt, reason):
    _prepare_refusal(tmp_path, case)
    before = tree(tmp_path / "data")
    status, lines = upgrade(tmp_path, "--from", fmt)
    assert status == 1
    assert failure(lines) == reason
    assert tree(tmp_path / "data") == before
    assert (tmp_path / "newdata").is_dir()  # the partial new tree stays for the next run


def test_a_failed_run_is_repeated_over_its_partial_tree(tmp_path):
    """The next run overwrites what the failed one left in newdata."""
    make_data(tmp_path, neocopy([b"k"], [b"v"]), snapshots=[(SNAP_NAME, b"\x01")])
    assert upgrade(tmp_path, "--from", "neocopy")[0] == 1
    (tmp_path / "data" / "snapshots" / SNAP_NAME).write_bytes(neocopy([b"s"], [b"t"]))
    status, lines = upgrade(tmp_path, "--from", "neocopy")
    assert status == 0, [l.raw for l in lines]
    assert (tmp_path / "data" / "snapshots" / SNAP_NAME).read_bytes() == one_entry(b"s", b"t")
    assert (tmp_path / "data" / "data.bin").read_bytes() == one_entry(b"k", b"v")
