"""Replication resume: where a replica that comes back goes on from, and when it must take a
full copy instead. A replica stopped cleanly resumes from the position its final save wrote; a
primary restarted after a clean stop keeps its history, so its replicas resume; one restarted
after a crash that may have lost records begins a new history, so they take full copies; a
replica whose next record the backlog dropped resumes from the write log's segments.

Every case ends with the replica's table equal to the primary's."""

import re
import signal
import struct
import time

from kord_harness import OKAY, Client, failing_sync_env, n
from test_metrics import metrics_port, scrape
from test_replication import (Load, crash, replication_address, start_primary, start_replica,
                              wait_same)
from test_replication_faults import FULL_COPY, HELLO, RESUME, free_port, message

METRICS = ("--metrics", "127.0.0.1:0")


def fill(server, start, stop, value="v"):
    with server.client() as c:
        for i in range(start, stop):
            assert c.query("SET", f"k{i}", f"{value}{i}") == OKAY


def full_syncs(server):
    return scrape(metrics_port(server))["kord_replication_full_syncs_total"]


def resumed_from(server, after=0):
    """The record a replica said it resumes from (after log index `after`)."""
    line = server.wait_for_log("Resuming from the primary at", after=after, timeout=15)
    m = re.search(r"from record (\d+)$", line.message)
    assert m, line.raw
    return int(m[1])


class TestReplicaRestart:
    def test_a_replica_stopped_cleanly_resumes_from_its_final_save(self, kord_factory,
                                                                   tmp_path):
        """A replica without background saves writes its position with its final save, so
        after SIGTERM and a restart it asks for the records after it and gets no full copy."""
        primary, address = start_primary(kord_factory)
        workdir = tmp_path / "replica"
        replica = start_replica(kord_factory, address, name="replica", workdir=workdir)
        replica.wait_for_log("Full copy received")
        fill(primary, 0, 300)
        wait_same(primary, replica)
        assert replica.stop(signal.SIGTERM) == 0
        fill(primary, 300, 450)
        again = start_replica(kord_factory, address, *METRICS, name="replica2", workdir=workdir)
        assert resumed_from(again) == 301
        assert len(wait_same(primary, again)) == 450
        assert full_syncs(again) == 0
        assert not any("Full copy received" in m for m in again.messages())


class TestPrimaryRestart:
    def _primary(self, kord_factory, workdir, address, name, *extra):
        return kord_factory("--port", "0", "--noart", "-S", "3600", "--replicalisten", address,
                            "--writelog", "everysec", *extra, name=name, workdir=workdir)

    def test_a_clean_stop_keeps_the_history_and_the_replica_resumes(self, kord_factory,
                                                                    tmp_path):
        """A primary stopped with SIGTERM and started again from its data file and write log
        numbers on from where it stopped under the same history: its replica, connected all
        along, resumes at the next record instead of taking a second full copy."""
        address = f"127.0.0.1:{free_port()}"
        workdir = tmp_path / "primary"
        primary = self._primary(kord_factory, workdir, address, "primary")
        replica = start_replica(kord_factory, address, *METRICS, name="replica")
        replica.wait_for_log("Full copy received")
        fill(primary, 0, 300)
        wait_same(primary, replica)
        assert primary.stop(signal.SIGTERM) == 0
        mark = len(replica.log())
        primary = self._primary(kord_factory, workdir, address, "primary2")
        assert resumed_from(replica, after=mark) == 301
        assert "Going on with history" in primary.wait_for_log("history").message
        fill(primary, 300, 400, value="w")
        with primary.client() as c:
            assert c.query("DEL", "k0") == n(1)
        assert len(wait_same(primary, replica)) == 399
        assert full_syncs(replica) == 1

    def test_after_a_crash_or_a_run_outside_the_history_replicas_take_a_full_copy(
            self, kord_factory, tmp_path):
        """kill -9 may lose the log's last moment, which the replica may hold already; and a
        run without replication changes the table outside any history. Either way the next
        start of the primary begins a new history, and the replica copies it whole and ends
        equal to it."""
        address = f"127.0.0.1:{free_port()}"
        workdir = tmp_path / "primary"
        primary = self._primary(kord_factory, workdir, address, "primary")
        replica = start_replica(kord_factory, address, *METRICS, name="replica")
        replica.wait_for_log("Full copy received")
        fill(primary, 0, 200)
        wait_same(primary, replica)
        crash(primary)
        mark = len(replica.log())
        primary = self._primary(kord_factory, workdir, address, "after-crash")
        assert "did not stop cleanly" in primary.wait_for_log("New history").message
        replica.wait_for_log("Full copy received", after=mark, timeout=15)
        # A log synced every second may lose the writes of its last moment to a kill -9 (on a
        # starved machine, most of these 200): the replica must follow what the primary kept.
        with primary.client() as c:
            kept = c.value("DBSIZE")
        assert kept <= 200
        fill(primary, 200, 250)
        wait_same(primary, replica)
        assert full_syncs(replica) == 2
        # A clean stop, then a run without replication that writes, then a primary again.
        assert primary.stop(signal.SIGTERM) == 0
        plain = kord_factory("--port", "0", "--noart", "-S", "3600", "--writelog", "everysec",
                             name="plain", workdir=workdir)
        fill(plain, 250, 260)
        assert plain.stop(signal.SIGTERM) == 0
        mark = len(replica.log())
        primary = self._primary(kord_factory, workdir, address, "after-plain")
        assert "no earlier history" in primary.wait_for_log("New history").message
        replica.wait_for_log("Full copy received", after=mark, timeout=15)
        assert len(wait_same(primary, replica)) == kept + 60
        assert full_syncs(replica) == 3


class TestResumeFromSegments:
    BIG = "x" * 1000

    def _setup(self, kord_factory, tmp_path, *extra):
        primary = kord_factory("--port", "0", "--noart", "--replicalisten", "127.0.0.1:0",
                               "--writelog", "everysec", "--replicabacklog", "64K", *extra,
                               name="primary")
        address = replication_address(primary)
        workdir = tmp_path / "replica"
        replica = start_replica(kord_factory, address, name="replica", workdir=workdir)
        replica.wait_for_log("Full copy received")
        fill(primary, 0, 100)
        wait_same(primary, replica)
        assert replica.stop(signal.SIGTERM) == 0
        # 3 MB: far past what the backlog keeps (at least its newest 1 MiB chunk).
        fill(primary, 100, 3100, value=self.BIG)
        return primary, address, workdir

    def test_a_replica_past_the_backlog_resumes_from_the_write_log(self, kord_factory,
                                                                   tmp_path):
        """The replica's next record is long gone from the backlog but still in the write log's
        segments: the primary streams it from the files, hands over to the backlog while
        writes go on, and the replica ends equal to it without a full copy."""
        primary, address, workdir = self._setup(kord_factory, tmp_path, "-S", "3600")
        with Load(primary, "during"):
            again = start_replica(kord_factory, address, *METRICS, name="replica2",
                                  workdir=workdir)
            assert resumed_from(again) == 101
            line = primary.wait_for_log("resumes from record 101")
            assert line.message.endswith("from the write log's segments")
            took = primary.wait_for_log("from the write log's segments; the backlog streams on")
            assert re.search(r"took records 101 to \d+ from", took.message), took.raw
            time.sleep(0.3)  # some writes streamed from the backlog after the hand-over
        assert len(wait_same(primary, again)) > 3100
        assert full_syncs(again) == 0

    def test_segments_a_save_deleted_leave_a_full_copy(self, kord_factory, tmp_path):
        """Once a save covered the segments holding its next record, the replica cannot resume
        and says so; it takes a full copy and ends equal to the primary."""
        primary, address, workdir = self._setup(kord_factory, tmp_path, "-S", "1")
        mark = len(primary.log())
        primary.wait_for_log("BGSAVE completed successfully", after=mark, timeout=10)
        again = start_replica(kord_factory, address, *METRICS, name="replica2", workdir=workdir)
        why = primary.wait_for_log("cannot resume").message
        assert why.endswith("neither the backlog nor the write log holds record 101 any more")
        again.wait_for_log("Full copy received")
        assert len(wait_same(primary, again)) == 3100
        assert full_syncs(again) == 1


class TestHello:
    def test_the_primary_resumes_a_hello_only_on_its_history_and_never_ahead(self,
                                                                             kord_factory):
        """A hello is answered by a resume only when it names the primary's history and a
        position no later than the last record issued; a replica ahead of the primary, or on
        another history, gets a full copy, and the primary logs why."""
        primary, address = start_primary(kord_factory)
        fill(primary, 0, 50)
        text = (primary.workdir / "data" / "history").read_text()
        history = int(dict(l.split(" ") for l in text.splitlines()[1:])["history"])
        host, port = address.rsplit(":", 1)
        cases = [
            (history, 30, RESUME, 31, None),
            (history, 50, RESUME, 51, None),
            (history, 51, FULL_COPY, 51,
             "it is ahead of this primary: it holds record 51, the last one issued here is 50"),
            (history, 10**9, FULL_COPY, 51, "it holds record 1000000000"),
            (history ^ 1, 30, FULL_COPY, 51, "it follows another history"),
        ]
        for sent_history, applied, kind, seq, why in cases:
            mark = len(primary.log())
            with Client.connect(host, int(port), timeout=10) as raw:
                raw.send(message(HELLO, 0, sent_history, applied))
                length, _ = struct.unpack("<QQ", raw.recv_exact(16))
                payload = raw.recv_exact(length)
            assert payload[0] == kind, (applied, payload[0])
            assert struct.unpack("<QQQ", payload[1:25]) == (0, history, seq)
            if why:
                assert why in primary.wait_for_log("cannot resume", after=mark).message


class TestSegmentsWithAGap:
    def test_records_the_write_log_gave_up_leave_a_full_copy_not_a_loop(self, kord_factory,
                                                                         tmp_path):
        """A failed sync makes the write log give up its unsynced records (the table and the
        backlog keep them): its segments then have a gap. A replica whose resume from the
        segments stops at that gap is dropped once, and its next connection takes a full copy
        instead of trying the same gap again."""
        flag = tmp_path / "log-sync-fails"
        primary = kord_factory("--port", "0", "--noart", "-S", "3600", "--replicalisten",
                               "127.0.0.1:0", "--writelog", "everysec", "--replicabacklog",
                               "64K", name="primary",
                               env=failing_sync_env(flag, only="writelog"))
        address = replication_address(primary)
        workdir = tmp_path / "replica"
        replica = start_replica(kord_factory, address, name="replica", workdir=workdir)
        replica.wait_for_log("Full copy received")
        fill(primary, 0, 100)
        wait_same(primary, replica)
        assert replica.stop(signal.SIGTERM) == 0
        fill(primary, 100, 1100, value="x" * 1000)
        time.sleep(1.2)  # synced
        mark = len(primary.log())
        flag.touch()
        with primary.client() as c:
            # Nothing is unsynced now, so the first of these is taken (and given up with the
            # sync that fails); the later ones may already be refused.
            for i in range(1100, 1150):
                c.query("SET", f"k{i}", f"v{i}")
        primary.wait_for_log("Failed to sync the write log", after=mark, timeout=10)
        flag.unlink()
        primary.wait_for_log("The write log is synced again", after=mark, timeout=10)
        fill(primary, 1150, 4150, value="y" * 1000)  # past the backlog
        mark = len(primary.log())
        again = start_replica(kord_factory, address, *METRICS, name="replica2", workdir=workdir)
        dropped = primary.wait_for_log("Dropped the replica at", after=mark, timeout=15)
        assert "do not hold record 1101" in dropped.message
        again.wait_for_log("Full copy received", timeout=15)
        assert len(wait_same(primary, again)) > 4100
        assert full_syncs(again) == 1
