"""Acknowledged means copied: with --syncreplicas N a primary answers a write only once N
replicas hold it, refuses writes (changing nothing) while too few replicas confirm in time, and
answers err-sync-timeout for a write that took effect but was not confirmed in time."""

import signal
import threading
import time
from pathlib import Path

from kord_harness import NIL, OKAY, code, n, packet, s, wait_until
from test_replication import crash, start_primary, start_replica

NO_SYNC = code("err-no-sync-replicas")
TIMED_OUT = code("err-sync-timeout")

WRITES = (("SET", "w", "1"), ("UPDATE", "w", "2"), ("DEL", "w"), ("FLUSHDB",), ("POP", "w"),
          ("MSET", "w", "1"), ("MUPDATE", "w", "2"), ("USET", "w", "3"), ("SSET", "w", "1"),
          ("SUPDATE", "w", "2"), ("SDEL", "w"))


def sync_primary(kord_factory, *extra, timeout_ms=1000):
    return start_primary(kord_factory, "--syncreplicas", "1", "--synctimeout", str(timeout_ms),
                         *extra)


def wait_accepting(primary, key="ready", timeout=20.0):
    """Waits until a write is accepted (the replica counts); returns the last answer."""
    with primary.client() as c:
        answers = []

        def accepted():
            answers.append(c.query("SET", key, "1"))
            return answers[-1] == OKAY
        wait_until(accepted, timeout=timeout, interval=0.05, what="the primary taking writes")


def pause(server):
    """Stops the server and returns once the kernel shows it stopped (a signal is delivered
    asynchronously; a loaded machine may let the process run on for a while)."""
    server.proc.send_signal(signal.SIGSTOP)
    stat = Path(f"/proc/{server.proc.pid}/stat")
    wait_until(lambda: stat.read_text().rsplit(")", 1)[1].split()[0] == "T", timeout=5,
               what="the paused server to stop")


def resume(server):
    server.proc.send_signal(signal.SIGCONT)


class TestAnsweredMeansCopied:
    def test_each_answered_write_is_already_on_the_replica(self, kord_factory):
        """Read from the replica right after each answer: the write is there, whatever the
        action (puts, dels, several keys, a clear)."""
        primary, address = sync_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        wait_accepting(primary)
        with primary.client() as p, replica.client() as r:
            for i in range(200):
                assert p.query("SET", f"k{i}", f"v{i}") == OKAY
                assert r.query("GET", f"k{i}") == s(f"v{i}"), i
            assert p.query("UPDATE", "k1", "changed") == OKAY
            assert r.query("GET", "k1") == s("changed")
            assert p.query("DEL", "k2") == n(1)
            assert r.query("GET", "k2") == NIL
            assert p.query("MSET", "m1", "1", "m2", "2") == n(2)
            assert r.query("EXISTS", "m1", "m2") == n(2)
            assert p.query("FLUSHDB") == OKAY
            assert r.query("DBSIZE") == n(0)
            # A write that changes nothing has nothing to wait for.
            assert p.query("DEL", "absent") == n(0)

    def test_pipelined_writes_are_answered_in_order_and_all_copied(self, kord_factory):
        primary, address = sync_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        wait_accepting(primary)
        with primary.client() as p, replica.client() as r:
            batch = b"".join(packet("SET", f"p{i}", f"v{i}") + packet("GET", f"p{i}")
                             for i in range(300))
            p.send(batch)
            for i in range(300):
                assert p.read_packet() == OKAY, i
                assert p.read_packet() == s(f"v{i}"), i
            assert r.query("DBSIZE") == n(301)  # with the key of wait_accepting

    def test_writes_are_refused_without_a_replica_and_change_nothing(self, kord_factory):
        """Every write action is refused before it changes anything; reads still answer."""
        primary, _ = sync_primary(kord_factory, "--metrics", "127.0.0.1:0")
        from test_metrics import metrics_port, scrape
        with primary.client() as c:
            for query in WRITES:
                assert c.query(*query) == NO_SYNC, query
            assert c.query("DBSIZE") == n(0)
            assert c.query("GET", "w") == NIL
            assert c.query("HEYA") == s("HEY!")
        got = scrape(metrics_port(primary))
        assert got['kord_answers_total{code="err-no-sync-replicas"}'] == len(WRITES)


class TestStoppedReplica:
    def test_timeout_then_refusal_then_writes_again(self, kord_factory):
        """A stopped replica: a write takes effect here but is answered err-sync-timeout after
        about the timeout; once the replica's last confirmation is older than the timeout,
        writes are refused and change nothing; once it runs again, writes are copied again.
        Meanwhile other connections are answered at once."""
        primary, address = sync_primary(kord_factory, "--metrics", "127.0.0.1:0",
                                        timeout_ms=1000)
        from test_metrics import metrics_port, scrape
        replica = start_replica(kord_factory, address)
        wait_accepting(primary)
        with primary.client() as p, primary.client() as other:
            assert other.query("SET", "before", "1") == OKAY
            pause(replica)
            try:
                started = time.monotonic()
                # Behind the waiting write, a read on the same connection waits its turn.
                p.send(packet("SET", "during", "x") + packet("GET", "during"))
                time.sleep(0.2)
                # Another connection is not held up by it.
                t = time.monotonic()
                assert other.query("GET", "before") == s("1")
                assert time.monotonic() - t < 0.5
                assert p.read_packet(timeout=10) == TIMED_OUT
                waited = time.monotonic() - started
                assert 0.9 <= waited < 5, waited
                # It took effect here.
                assert p.read_packet(timeout=5) == s("x")
                # The replica has not confirmed for more than the timeout by now.
                assert p.query("SET", "refused", "y") == NO_SYNC
                assert p.query("MSET", "refused", "y", "also", "z") == NO_SYNC
                assert p.query("DEL", "during") == NO_SYNC
                assert p.query("EXISTS", "refused", "also", "during") == n(1)
            finally:
                resume(replica)
            wait_accepting(primary, key="after")
            assert p.query("SET", "later", "z") == OKAY
        with replica.client() as r:
            assert r.query("GET", "during") == s("x")
            assert r.query("GET", "later") == s("z")
            assert r.query("EXISTS", "refused", "also") == n(0)
        got = scrape(metrics_port(primary))
        assert got['kord_answers_total{code="err-sync-timeout"}'] == 1
        assert got["kord_replication_sync_wait_seconds_count"] >= 3
        assert got['kord_replication_sync_wait_seconds_bucket{le="+Inf"}'] == \
            got["kord_replication_sync_wait_seconds_count"]

    def test_a_replica_that_comes_back_counts_again(self, kord_factory):
        """A replica killed and started again (a full copy or a resume) counts once it
        confirms."""
        primary, address = sync_primary(kord_factory)
        replica = start_replica(kord_factory, address, name="first")
        wait_accepting(primary)
        crash(replica)
        with primary.client() as p:
            wait_until(lambda: p.query("SET", "x", "1") == NO_SYNC, timeout=10,
                       what="writes refused after the replica is gone")
        replica = start_replica(kord_factory, address, name="second")
        wait_accepting(primary, key="back")
        with replica.client() as r:
            assert r.query("GET", "back") == s("1")


class Writer:
    """Sends SETs of new keys until the connection fails; keeps the keys answered OK."""

    def __init__(self, server, tag):
        self.server = server
        self.tag = tag
        self.acked = []
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            with self.server.client(timeout=5) as c:
                i = 0
                while True:
                    key = f"{self.tag}:{i}"
                    if c.query("SET", key, f"v{i}") == OKAY:
                        self.acked.append(key)
                    i += 1
        except (OSError, ConnectionError):
            return


class TestPrimaryLoss:
    def test_kill_9_of_the_primary_loses_no_acknowledged_write(self, kord_factory):
        """Under a write load from several connections, the primary killed at once: every key
        whose write was answered OK is on the replica with its value."""
        primary, address = sync_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        wait_accepting(primary)
        writers = [Writer(primary, f"w{k}") for k in range(8)]
        for w in writers:
            w.thread.start()
        wait_until(lambda: sum(len(w.acked) for w in writers) > 3000, timeout=30,
                   what="writes answered")
        crash(primary)
        for w in writers:
            w.thread.join(timeout=10)
            assert not w.thread.is_alive()
        acked = [k for w in writers for k in w.acked]
        with replica.client() as r:
            for i in range(0, len(acked), 500):
                keys = acked[i:i + 500]
                values = r.value("MGET", *keys)
                for key, value in zip(keys, values):
                    assert value == b"v" + key.split(":")[1].encode(), key
