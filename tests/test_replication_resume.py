"""Replication resume: where a replica that comes back goes on from, and when it must take a
full copy instead. A replica stopped cleanly resumes from the position its final save wrote; a
primary restarted after a clean stop keeps its history, so its replicas resume; one restarted
after a crash that may have lost records begins a new history, so they take full copies; a
replica whose next record the backlog dropped resumes from the write log's segments.

Every case ends with the replica's table equal to the primary's."""

import re
import signal

from kord_harness import OKAY, wait_until
from test_metrics import metrics_port, scrape
from test_replication import QUICK, crash, start_primary, start_replica, wait_same
from test_replication_faults import free_port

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
