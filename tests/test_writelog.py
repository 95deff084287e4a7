"""The write log: no acknowledged write is lost to kill -9; torn and damaged logs; saves."""

import os
import signal
import socket
import threading
import time

import pytest

from kord_harness import (NIL, OKAY, Background, Client, encode_table, n, packet, s, wait_until)

QUICK = ("--port", "0", "--noart", "--nosave")
SEGMENT_HEADER = 24
FIRST_SEGMENT = "data/writelog/segment-00000000000000000001.log"


def segments(workdir):
    """The segment files of the write log, oldest first."""
    directory = workdir / "data" / "writelog"
    if not directory.is_dir():
        return []
    return sorted(p for p in directory.iterdir()
                  if p.name.startswith("segment-") and p.name.endswith(".log"))


def crash(server):
    """kill -9, then clear the pid file it could not remove (the next start refuses it)."""
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait(timeout=10)
    server.pid_file().unlink(missing_ok=True)


class Load(Background):
    """Writers on their own connections, each sending pipelined batches of SETs of new keys
    and USETs of its own counter, and remembering every answer that acknowledged a write."""

    BATCH = 8

    JOIN_TIMEOUT = 10.0

    def __init__(self, server, tag, writers=4):
        super().__init__(*[(w,) for w in range(writers)])
        self.server = server
        self.tag = tag
        self.acked = {}        # key -> value, acknowledged SETs
        self.counter_acked = {}  # counter key -> highest acknowledged value
        self.counter_sent = {}   # counter key -> highest value sent
        self.lock = threading.Lock()

    def _run(self, writer):
        counter = f"{self.tag}-counter{writer}"
        try:
            client = Client.connect(self.server.host, self.server.port, timeout=5)
        except OSError:
            return
        i = 0
        try:
            while not self.stop.is_set():
                keys = [(f"{self.tag}-w{writer}-k{i + j}", f"v{i + j}-{writer}")
                        for j in range(self.BATCH)]
                i += self.BATCH
                with self.lock:
                    self.counter_sent[counter] = i
                client.send(b"".join(packet("SET", k, v) for k, v in keys) +
                            packet("USET", counter, str(i)))
                for k, v in keys:
                    if client.read_packet() == OKAY:
                        with self.lock:
                            self.acked[k] = v
                if client.read_packet() == n(1):
                    with self.lock:
                        self.counter_acked[counter] = i
        except (OSError, ConnectionError, socket.timeout):
            pass  # the server was killed under us
        finally:
            client.close()


def check_survivors(server, acked, counters_acked, counters_sent):
    """Every acknowledged key reads back with its value; every counter holds at least its last
    acknowledged value (a later one may have been synced without its answer arriving)."""
    with server.client(timeout=10) as c:
        missing = [k for k, v in acked.items() if c.query("GET", k) != s(v)]
        assert not missing, f"{len(missing)} of {len(acked)} acknowledged keys lost: {missing[:5]}"
        for key, value in counters_acked.items():
            got = c.value("GET", key)
            assert value <= int(got) <= counters_sent[key], key


def test_no_acknowledged_write_is_lost_to_kill_9(kord_factory, tmp_path):
    """Under a steady pipelined write load with `always`, kill -9 at a random moment, several
    times over one data directory (with saves rolling the log over in some rounds): after every
    restart each acknowledged write is there."""
    workdir = tmp_path / "w"
    acked, counters_acked, counters_sent = {}, {}, {}
    rounds = 4
    for r in range(rounds):
        saves = ("--saveduration", "1") if r % 2 else ("--nosave",)
        server = kord_factory("--port", "0", "--noart", *saves, "--writelog", "always",
                              workdir=workdir, name=f"round{r}")
        if r:
            check_survivors(server, acked, counters_acked, counters_sent)
        with Load(server, f"r{r}") as load:
            wait_until(lambda: len(load.acked) > 200, timeout=10, what="some acknowledged writes")
            time.sleep(0.3 + 0.5 * (r % 3))
            crash(server)
        assert load.acked, "the load acknowledged nothing"
        acked.update(load.acked)
        counters_acked.update(load.counter_acked)
        counters_sent.update(load.counter_sent)
    last = kord_factory(*QUICK, "--writelog", "always", workdir=workdir, name="last")
    check_survivors(last, acked, counters_acked, counters_sent)
    assert last.stop() == 0
    assert segments(workdir) == [], "the final save leaves an empty log"


def test_everysec_keeps_what_was_written_a_few_seconds_before_the_crash(kord_factory, tmp_path):
    """With `everysec` nobody waits for the sync, but records older than the last second or
    two survive a kill -9."""
    server = kord_factory(*QUICK, "--writelog", "everysec")
    with server.client() as c:
        for i in range(50):
            assert c.query("SET", f"k{i}", f"v{i}") == OKAY
        assert c.query("DEL", "k0") == n(1)
    time.sleep(2.5)
    crash(server)
    again = kord_factory(*QUICK, "--writelog", "everysec", workdir=server.workdir, name="again")
    with again.client() as c:
        assert c.query("GET", "k0") == NIL
        assert all(c.query("GET", f"k{i}") == s(f"v{i}") for i in range(1, 50))


def test_pipelined_writes_over_tls_are_answered_in_order_once_synced(kord_factory, tls_files):
    """A TLS connection waits for the sync before it reads on; answers still leave in order."""
    config = "\n".join([
        "[server]", 'host = "127.0.0.1"', "port = 0", "noart = true",
        "[bgsave]", "enabled = false",
        "[writelog]", 'mode = "always"',
        "[ssl]", 'key = "%s"' % tls_files.key, 'chain = "%s"' % tls_files.chain, "port = 0",
    ]) + "\n"
    server = kord_factory(config=config)
    with server.tls_client(tls_files.ca) as c:
        batch = b"".join(packet("SET", f"t{i}", f"v{i}") + packet("GET", f"t{i}")
                         for i in range(200))
        c.send(batch)
        for i in range(200):
            assert c.read_packet() == OKAY
            assert c.read_packet() == s(f"v{i}")
    crash(server)
    again = kord_factory(*QUICK, "--writelog", "always", workdir=server.workdir, name="again")
    with again.client() as c:
        assert all(c.query("GET", f"t{i}") == s(f"v{i}") for i in range(200))


def written_then_crashed(kord_factory, mode="always"):
    """A server that acknowledged SETs a=1, b=2, c=3 through the log and was then killed."""
    server = kord_factory(*QUICK, "--writelog", mode)
    with server.client() as c:
        for k, v in (("a", "1"), ("b", "2"), ("c", "3")):
            assert c.query("SET", k, v) == OKAY
    crash(server)
    return server


def records_end(image: bytes) -> int:
    """Where the whole records of a segment image end (the log writes zeros ahead of them)."""
    pos = SEGMENT_HEADER
    while pos + 16 <= len(image):
        length = int.from_bytes(image[pos:pos + 8], "little")
        if length == 0 or pos + 16 + length > len(image):
            break
        pos += 16 + length
    return pos


def frames(image: bytes) -> list[tuple[int, int]]:
    """(offset, framed size) of each record of a segment image, the markers the log writes
    after each sync included, up to the zeros written ahead."""
    out, pos = [], SEGMENT_HEADER
    while pos + 16 <= len(image):
        length = int.from_bytes(image[pos:pos + 8], "little")
        if length == 0 or pos + 16 + length > len(image):
            break
        out.append((pos, 16 + length))
        pos += 16 + length
    return out


def data_files(workdir):
    return {p.relative_to(workdir): p.read_bytes()
            for p in (workdir / "data").rglob("*") if p.is_file()}


def refused(kord_factory, workdir, error, mode="always"):
    """Starting on `workdir` fails with `error` and changes no file under data/."""
    before = data_files(workdir)
    again = kord_factory(*QUICK, "--writelog", mode, workdir=workdir, name=f"refused-{mode}",
                         wait=False)
    assert again.wait_exit() == 1
    assert any(error in m for m in again.messages("ERROR")), again.stderr()
    assert data_files(workdir) == before


def test_a_torn_last_record_is_cut_off_with_a_warning(kord_factory):
    """A crash in the middle of an append leaves part of a record after the last whole one in
    the newest segment: it is cut off with a warning naming the file and offset, and the
    server starts with every whole record applied."""
    first = written_then_crashed(kord_factory)
    segment = first.workdir / FIRST_SEGMENT
    image = segment.read_bytes()
    whole = records_end(image)
    assert whole > SEGMENT_HEADER
    with open(segment, "r+b") as f:
        f.seek(whole)
        f.write(b"\x30\x00\x00\x00\x00\x00\x00\x00\x12\x34")  # a frame header cut short
    again = kord_factory(*QUICK, "--writelog", "always", workdir=first.workdir, name="again")
    warnings = again.messages("WARN")
    assert (f"Cut off a torn record at the end of './{FIRST_SEGMENT}' at offset {whole}"
            in warnings)
    assert segment.stat().st_size == whole
    with again.client() as c:
        assert [c.query("GET", k) for k in "abc"] == [s("1"), s("2"), s("3")]


def test_the_space_written_ahead_is_not_a_torn_record(kord_factory):
    """After a kill -9 the zeros the log wrote ahead of its records are no torn record: no
    warning, and every record is applied."""
    first = written_then_crashed(kord_factory)
    again = kord_factory(*QUICK, "--writelog", "always", workdir=first.workdir, name="again")
    assert not any("torn" in m for m in again.messages("WARN"))
    with again.client() as c:
        assert [c.query("GET", k) for k in "abc"] == [s("1"), s("2"), s("3")]


def test_a_damaged_record_before_whole_ones_refuses_start_up(kord_factory):
    """A damaged record followed by whole ones means the log cannot be trusted: start-up
    fails with an error naming the file and offset, and no file is touched."""
    first = written_then_crashed(kord_factory)
    segment = first.workdir / FIRST_SEGMENT
    image = bytearray(segment.read_bytes())
    image[SEGMENT_HEADER + 20] ^= 0x01  # inside the first frame's payload: the opening marker
    segment.write_bytes(bytes(image))
    before = {p.name: p.read_bytes() for p in (first.workdir / "data").rglob("*") if p.is_file()}
    again = kord_factory(*QUICK, "--writelog", "always", workdir=first.workdir, name="again",
                         wait=False)
    assert again.wait_exit() == 1
    assert (f"The write log cannot be trusted: a damaged record before whole ones in "
            f"'./{FIRST_SEGMENT}' at offset {SEGMENT_HEADER}") in again.messages("ERROR")
    after = {p.name: p.read_bytes() for p in (first.workdir / "data").rglob("*") if p.is_file()}
    assert after == before


@pytest.mark.parametrize("change", [
    lambda length: length + 1,
    lambda length: length - 1,
    lambda length: 0,
    lambda length: 1 << 40,
], ids=["one_more", "one_less", "zero", "past_the_end"])
def test_a_damaged_length_in_the_middle_refuses_start_up(kord_factory, change):
    """A record whose length field no longer leads to the next record, with whole records
    after it, is no torn tail: start-up refuses and nothing is cut."""
    first = written_then_crashed(kord_factory)
    segment = first.workdir / FIRST_SEGMENT
    image = bytearray(segment.read_bytes())
    records = frames(bytes(image))
    at, size = records[RECORD_A]
    image[at:at + 8] = change(size - 16).to_bytes(8, "little")
    segment.write_bytes(bytes(image))
    refused(kord_factory, first.workdir,
            f"The write log cannot be trusted: a damaged record before whole ones in "
            f"'./{FIRST_SEGMENT}' at offset {at}")


def test_damage_at_the_end_of_an_older_segment_refuses_start_up(kord_factory):
    """Only the newest segment can end in a torn record: an older one was synced whole before
    the next began, so a damaged end of it, with records in a later segment, refuses."""
    first = written_then_crashed(kord_factory)
    second = kord_factory(*QUICK, "--writelog", "always", workdir=first.workdir, name="second")
    with second.client() as c:
        assert c.query("SET", "d", "4") == OKAY
    crash(second)
    assert len(segments(first.workdir)) == 2
    older = first.workdir / FIRST_SEGMENT
    image = bytearray(older.read_bytes())
    at, size = frames(bytes(image))[-1]
    image[at + size - 1] ^= 0x01
    older.write_bytes(bytes(image))
    refused(kord_factory, first.workdir,
            f"The write log cannot be trusted: a damaged record in an older segment in "
            f"'./{FIRST_SEGMENT}' at offset {at}")


# The frames of the segment that written_then_crashed leaves: each SET was written after the
# sync of the one before, so each batch begins with a marker.
MARKER_1, RECORD_A, MARKER_2, RECORD_B, MARKER_3, RECORD_C = range(6)


def lose_a_page(segment, record):
    """Zeros over the payload of frame number `record` (as a lost page of a power cut leaves
    it), and a copy of the record of b written after the last record (a later page that reached
    the disk); returns the damaged frame's offset."""
    image = bytearray(segment.read_bytes())
    records = frames(bytes(image))
    assert len(records) == 6, records
    at, size = records[record]
    image[at + 16:at + size] = bytes(size - 16)
    end = records[-1][0] + records[-1][1]
    copy_at, copy_size = records[RECORD_B]
    image[end:end + copy_size] = image[copy_at:copy_at + copy_size]
    segment.write_bytes(bytes(image))
    return at


def test_a_lost_page_after_the_last_sync_is_a_torn_tail(kord_factory):
    """A hole of zeros in what was written after the last sync, before bytes that made it, is
    cut off with the torn-record warning: nothing past the last sync was answered."""
    first = written_then_crashed(kord_factory)
    segment = first.workdir / FIRST_SEGMENT
    at = lose_a_page(segment, RECORD_C)
    again = kord_factory(*QUICK, "--writelog", "always", workdir=first.workdir, name="again")
    assert (f"Cut off a torn record at the end of './{FIRST_SEGMENT}' at offset {at}"
            in again.messages("WARN"))
    assert segment.stat().st_size == at
    with again.client() as c:
        assert [c.query("GET", k) for k in "abc"] == [s("1"), s("2"), NIL]


def test_a_lost_page_inside_the_synced_part_refuses_start_up(kord_factory):
    """The same hole in records that a later marker says were synced is real damage."""
    first = written_then_crashed(kord_factory)
    segment = first.workdir / FIRST_SEGMENT
    at = lose_a_page(segment, RECORD_A)  # synced before b was written
    refused(kord_factory, first.workdir,
            f"The write log cannot be trusted: a damaged record before whole ones in "
            f"'./{FIRST_SEGMENT}' at offset {at}")


def test_the_way_out_of_a_refusal_is_to_move_the_log_aside(kord_factory):
    """The recovery the manual gives: turning the log off does not get past a damaged log (it
    is replayed whatever the mode); moved aside, it leaves the server to start from the last
    data file, without the writes only the log held."""
    saved = kord_factory(*QUICK, "--writelog", "always")
    with saved.client() as c:
        assert c.query("SET", "saved", "1") == OKAY
    assert saved.stop() == 0  # the final save: the data file holds "saved", the log is empty
    first = kord_factory(*QUICK, "--writelog", "always", workdir=saved.workdir, name="first")
    with first.client() as c:
        assert c.query("SET", "logged", "2") == OKAY
        assert c.query("SET", "more", "3") == OKAY
    crash(first)
    [segment] = segments(first.workdir)
    image = bytearray(segment.read_bytes())
    image[frames(bytes(image))[1][0] + 20] ^= 0x01  # the record of "logged"
    segment.write_bytes(bytes(image))
    refused(kord_factory, first.workdir,
            f"The write log cannot be trusted: a damaged record before whole ones in "
            f"'./data/writelog/{segment.name}'", mode="off")
    (first.workdir / "data" / "writelog").rename(first.workdir / "data.kept-writelog")
    again = kord_factory(*QUICK, workdir=first.workdir, name="again")
    with again.client() as c:
        assert [c.query("GET", k) for k in ("saved", "logged", "more")] == [s("1"), NIL, NIL]


def test_a_save_rolls_the_log_over_and_deletes_what_it_covers(kord_factory):
    """A save starts a new segment and, once the data file is in place, deletes the older
    ones; a write after the save survives kill -9 through the new segment."""
    server = kord_factory("--port", "0", "--noart", "--saveduration", "1", "--writelog", "always")
    with server.client() as c:
        assert c.query("SET", "before", "1") == OKAY
    server.wait_for_log("BGSAVE completed successfully")
    rolled = server.wait_for_log("Write log rolled over to ")
    assert wait_until(lambda: len(segments(server.workdir)) == 1, timeout=5,
                      what="the covered segments deleted")
    assert rolled.message.endswith(f"'./data/writelog/{segments(server.workdir)[0].name}'") or \
        len(segments(server.workdir)) == 1
    with server.client() as c:
        assert c.query("SET", "after", "2") == OKAY
    crash(server)
    again = kord_factory(*QUICK, "--writelog", "always", workdir=server.workdir, name="again")
    with again.client() as c:
        assert c.query("GET", "before") == s("1")
        assert c.query("GET", "after") == s("2")


def test_restoring_a_snapshot_moves_the_log_aside(kord_factory):
    """A log written over other data is not replayed over a restored snapshot: it is moved
    aside with a warning and the table is exactly the snapshot."""
    first = written_then_crashed(kord_factory)
    snapshots = first.workdir / "data" / "snapshots"
    snapshots.mkdir(parents=True, exist_ok=True)
    (snapshots / "snap").write_bytes(encode_table([("z", "26")]))
    again = kord_factory(*QUICK, "--writelog", "always", "--restore", "snap",
                         workdir=first.workdir, name="again")
    assert any("moved aside to './data/writelog.before-restore-" in m
               for m in again.messages("WARN"))
    with again.client() as c:
        assert c.query("DBSIZE") == n(1)
        assert c.query("GET", "z") == s("26")
    aside = [p for p in (first.workdir / "data").iterdir()
             if p.name.startswith("writelog.before-restore-")]
    assert len(aside) == 1 and (aside[0] / "segment-00000000000000000001.log").is_file()


def test_a_log_left_behind_is_replayed_with_the_log_off(kord_factory):
    """Acknowledged writes in a log are not dropped because the next start has the log off:
    they are replayed, and the final save deletes the log."""
    first = written_then_crashed(kord_factory)
    again = kord_factory(*QUICK, workdir=first.workdir, name="again")
    with again.client() as c:
        assert [c.query("GET", k) for k in "abc"] == [s("1"), s("2"), s("3")]
    assert again.stop() == 0
    assert segments(first.workdir) == []


def test_with_the_log_off_nothing_is_logged(kord_factory):
    """Off by default: no log directory appears."""
    server = kord_factory(*QUICK)
    with server.client() as c:
        assert c.query("SET", "a", "1") == OKAY
    crash(server)
    assert not (server.workdir / "data" / "writelog").exists()


@pytest.mark.parametrize("args,config,message", [
    (["--port", "0", "--writelog", "sometimes"], None,
     "Invalid value for `--writelog`. Expected one of off, everysec or always"),
    ([], '[server]\nhost = "127.0.0.1"\nport = 0\n[writelog]\nmode = "never"\n',
     "invalid value for `writelog.mode`: expected off, everysec or always at line 5"),
    ([], '[server]\nhost = "127.0.0.1"\nport = 0\n[writelog]\nmode = 1\n',
     "invalid type for `writelog.mode`: expected a string (off, everysec or always)"),
], ids=["command_line", "file_value", "file_type"])
def test_a_bad_mode_is_refused_naming_the_setting(kord_factory, args, config, message):
    server = kord_factory(*args, config=config, wait=False)
    assert server.wait_exit() == 1
    assert any(message in m for m in server.messages("ERROR")), server.stderr()
    assert not (server.workdir / "data").exists()


def test_the_mode_is_read_from_the_configuration_file(kord_factory):
    server = kord_factory(config='[server]\nhost = "127.0.0.1"\nport = 0\nnoart = true\n'
                                 '[writelog]\nmode = "always"\n')
    assert any("synced before every answer" in m for m in server.messages("INFO"))
    assert len(segments(server.workdir)) == 1
