"""Replication together with write logs: a replica that logs what it applies in its own write
log (with the primary's numbers) and a primary whose answers wait for its log's sync.

A replica with its own log, killed with kill -9 under load, replays that log at restart and
resumes from the last record in it; with its log `always`, it confirms only what its disk holds,
so `syncreplicas` waits for the replica's sync. A primary with `--writelog always` sends its
replicas only the writes its log synced: a write answered with an error is on neither side.
"""

import re
import time

import pytest

from kord_harness import OKAY, SERVER_ERR, code, failing_sync_env, n, wait_until
from test_replication import (crash, replication_address, start_primary, start_replica, table,
                              wait_same)
from test_replication_faults import Writer, settled
from test_replication_sync import Writer as SyncWriter
from test_replication_sync import wait_accepting
from test_writelog_faults import ALWAYS, Writers

TIMED_OUT = code("err-sync-timeout")


def assert_as_answered(got, load):
    """`got` (a whole table) holds what the writers were told: every SET answered OK with its
    value and none answered with the server error; each MSET whole or not at all; each counter
    at its last acknowledged USET."""
    wrong = []
    for k, (v, answer) in load.set_answers.items():
        assert answer in (OKAY, SERVER_ERR), (k, answer)
        want = v.encode() if answer == OKAY else None
        if got.get(k.encode()) != want:
            wrong.append((k, answer, got.get(k.encode())))
    assert not wrong, f"{len(wrong)} SETs do not read as answered: {wrong[:5]}"
    for pairs, answer in load.mset_answers:
        assert answer in (n(3), SERVER_ERR), answer
        for k, v in pairs:
            assert got.get(k.encode()) == (v.encode() if answer == n(3) else None), (k, answer)
    for counter, value in load.counter_last_ok.items():
        assert got[counter.encode()] == value.encode(), counter


def logged_replica(kord_factory, address, mode, *extra, name, workdir=None, env=None):
    args = ("--port", "0", "--noart", "--nosave", "--writelog", mode, "--replicaof", address)
    return kord_factory(*args, *extra, name=name, workdir=workdir, env=env)


def resumed_from(server, after=0):
    line = server.wait_for_log("Resuming from the primary at", after=after)
    return int(re.search(r"from record (\d+)$", line.message).group(1))


class TestReplicaWithItsOwnLog:
    @pytest.mark.parametrize("mode", ["everysec", "always"])
    def test_killed_under_load_it_replays_its_log_and_resumes(self, kord_factory, tmp_path, mode):
        """A replica that saves nothing but keeps a write log, killed with kill -9 while the
        primary takes writes and restarted while they go on, finds every record it had applied
        in its log, resumes from the record after the last one (no full copy), and ends equal
        to the primary and to what the primary's clients were told."""
        primary, address = start_primary(kord_factory)
        workdir = tmp_path / "replica"
        replica = logged_replica(kord_factory, address, mode, name="replica", workdir=workdir)
        replica.wait_for_log("Full copy received")
        with Writer(primary, "k") as writer:
            writer.wait_done(300)
            with replica.client() as c:
                wait_until(lambda: c.value("DBSIZE") >= 200, timeout=20, what="records applied")
                applied = c.value("DBSIZE")
            time.sleep(0.1)  # well past the log's write of what was applied
            crash(replica)
            writer.wait_done(writer.done + 200)
            again = logged_replica(kord_factory, address, mode, name="again", workdir=workdir)
            replayed = again.wait_for_log("Replayed the write log").message
            assert re.search(r", [1-9]\d* records in", replayed), replayed
            # Every key counts at least one record: the log held at least what the table showed.
            assert resumed_from(again) > applied
            writer.wait_done(writer.done + 200)
        settled(primary, again, writer.model)
        assert not any("Full copy received" in m for m in again.messages())

    def test_a_full_copy_starts_the_log_again(self, kord_factory, tmp_path):
        """A replica whose log holds records of an earlier primary takes a full copy of a new
        one: the copy is saved and the old records go, so a restart after kill -9 replays
        exactly the new primary's table, not a mix of both."""
        old, old_address = start_primary(kord_factory, name="old")
        workdir = tmp_path / "replica"
        replica = logged_replica(kord_factory, old_address, "always", name="replica",
                                 workdir=workdir)
        with old.client() as c:
            for i in range(200):
                assert c.query("SET", f"old{i}", "x") == OKAY
        wait_same(old, replica)
        time.sleep(0.1)
        crash(replica)
        new, new_address = start_primary(kord_factory, name="new")
        with new.client() as c:
            for i in range(50):
                assert c.query("SET", f"new{i}", "y") == OKAY
        moved = logged_replica(kord_factory, new_address, "always", name="moved", workdir=workdir)
        moved.wait_for_log("Full copy received")
        with new.client() as c:
            for i in range(50, 80):
                assert c.query("SET", f"new{i}", "y") == OKAY
        expected = wait_same(new, moved)
        crash(moved)
        again = logged_replica(kord_factory, new_address, "always", name="again",
                               workdir=workdir)
        resumed_from(again)
        with again.client() as c:
            assert table(c) == expected
        assert not any("Full copy received" in m for m in again.messages())

    def test_syncreplicas_waits_for_an_always_replica_to_sync(self, kord_factory, tmp_path):
        """With the replica's log `always`, its confirmation means its disk holds the write:
        while its log cannot sync, the primary's writes are answered err-sync-timeout (they
        took effect on the primary only); once the log syncs again, the replica catches up
        from its log's last record and writes are answered success again."""
        primary, address = start_primary(kord_factory, "--syncreplicas", "1",
                                         "--synctimeout", "400")
        flag = tmp_path / "fail-sync"
        replica = logged_replica(kord_factory, address, "always", name="replica",
                                 env=failing_sync_env(flag, only="writelog"))
        replica.wait_for_log("Full copy received")
        with primary.client() as c:
            wait_until(lambda: c.query("SET", "before", "1") == OKAY, timeout=10,
                       what="the replica counted")
            flag.touch()
            assert c.query("SET", "during", "2") == TIMED_OUT
            replica.wait_for_log("the write log lost records")
            flag.unlink()
            wait_until(lambda: c.query("SET", "after", "3") == OKAY, timeout=15,
                       what="the replica synced again")
        got = wait_same(primary, replica)
        assert {b"before", b"during", b"after"} <= got.keys()


class TestPrimaryWithAnAlwaysLog:
    @pytest.mark.parametrize("sync", [0, 1])
    def test_writes_answered_with_an_error_are_on_neither_side(self, kord_factory, tmp_path,
                                                               sync):
        """A primary whose answers wait for its log's sync, under pipelined writers, while the
        sync fails three times: every write answered with the server error is on neither the
        primary nor its replicas (one connected from the start, one taking its full copy while
        the faults go on), every write answered OK is on both, and the replicas end equal to the
        primary. With `syncreplicas 1` the answers wait for the sync and for a replica, and
        the numbers of the writes taken back do not stall the stream."""
        flag = tmp_path / "failing"
        extra = ("--syncreplicas", "1", "--synctimeout", "10000") if sync else ()
        primary = kord_factory(*ALWAYS, "--replicalisten", "127.0.0.1:0", *extra, name="primary",
                               env=failing_sync_env(flag, calls=("fdatasync",),
                                                    only="/writelog/segment-"))
        address = replication_address(primary)
        replicas = [start_replica(kord_factory, address, name="replica")]
        replicas[0].wait_for_log("Full copy received")
        with Writers(primary) as load:
            for cycle in range(3):
                ok_before = load.answered(OKAY)
                wait_until(lambda: load.answered(OKAY) > ok_before + 300, timeout=20,
                           what="acknowledged writes")
                errors_before = load.answered(SERVER_ERR)
                mark = len(primary.log())
                flag.touch()
                wait_until(lambda: load.answered(SERVER_ERR) > errors_before, timeout=20,
                           what="writes answered with the server error")
                if cycle == 0:
                    replicas.append(start_replica(kord_factory, address, name="late"))
                flag.unlink()
                primary.wait_for_log("writes are accepted", timeout=10, after=mark)
            ok_before = load.answered(OKAY)
            wait_until(lambda: load.answered(OKAY) > ok_before + 300, timeout=20,
                       what="acknowledged writes after the faults")
        with primary.client() as c:
            got = table(c)
        assert_as_answered(got, load)
        for replica in replicas:
            assert wait_same(primary, replica) == got


class TestBothLogsAlways:
    def test_acknowledged_writes_survive_the_primary_and_then_the_replica(self, kord_factory,
                                                                         tmp_path):
        """Both sides log `always` and writes wait for one replica: kill -9 of the primary
        under load, then kill -9 of the replica, which saves nothing but its log. Restarted
        alone, the replica replays its log and still holds every write answered OK."""
        primary, address = start_primary(kord_factory, "--writelog", "always",
                                         "--syncreplicas", "1", "--synctimeout", "5000")
        workdir = tmp_path / "replica"
        replica = logged_replica(kord_factory, address, "always", name="replica",
                                 workdir=workdir)
        wait_accepting(primary)
        writers = [SyncWriter(primary, f"w{k}") for k in range(4)]
        for w in writers:
            w.thread.start()
        wait_until(lambda: sum(len(w.acked) for w in writers) > 1000, timeout=30,
                   what="writes answered")
        crash(primary)
        for w in writers:
            w.thread.join(timeout=10)
            assert not w.thread.is_alive()
        acked = [k for w in writers for k in w.acked]
        crash(replica)
        again = logged_replica(kord_factory, address, "always", name="again", workdir=workdir)
        again.wait_for_log("Replayed the write log")
        with again.client() as r:
            for i in range(0, len(acked), 500):
                keys = acked[i:i + 500]
                for key, value in zip(keys, r.value("MGET", *keys)):
                    assert value == b"v" + key.split(":")[1].encode(), key
