"""Replication: a primary streams every change to its replicas, which serve reads and refuse
writes; full copies under write load, resume after a crash, and faults on the link."""

import re
import signal
import socket
import struct
import time

from kord_harness import NIL, OKAY, Background, Client, code, n, s, wait_until

QUICK = ("--port", "0", "--noart", "--nosave")
READONLY = code("err-readonly-replica")
SYNC_TIMEOUT = 20.0


def replication_address(server):
    line = server.wait_for_log("Replication listener started on ")
    return line.message.rsplit(" ", 1)[1]


def start_primary(kord_factory, *extra, name=None):
    primary = kord_factory(*QUICK, "--replicalisten", "127.0.0.1:0", *extra, name=name)
    return primary, replication_address(primary)


def start_replica(kord_factory, address, *extra, name=None, workdir=None, save=False):
    args = ("--port", "0", "--noart") + (("-S", "1") if save else ("--nosave",))
    return kord_factory(*args, "--replicaof", address, *extra, name=name, workdir=workdir)


def table(client):
    """Every key and value, read with LSKEYS and MGET."""
    keys = client.value("LSKEYS", 10_000_000)
    out = {}
    for i in range(0, len(keys), 1000):
        batch = keys[i:i + 1000]
        for k, v in zip(batch, client.value("MGET", *batch)):
            if isinstance(v, bytes):
                out[k] = v
    return out


def wait_same(primary, replica, timeout=SYNC_TIMEOUT):
    """Waits until the replica's table equals the primary's (both quiet); returns it."""
    with primary.client() as p, replica.client() as r:
        expected = table(p)

        def same():
            return r.value("DBSIZE") == len(expected) and table(r) == expected
        wait_until(same, timeout=timeout, interval=0.1, what="the replica matching the primary")
    return expected


def crash(server):
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait(timeout=10)
    server.pid_file().unlink(missing_ok=True)


class Load(Background):
    """One writer sending SETs of new keys and overwrites until stopped."""

    def __init__(self, server, tag):
        super().__init__(())
        self.server = server
        self.tag = tag
        self.sent = 0

    def _run(self):
        with self.server.client() as c:
            while not self.stop.is_set():
                i = self.sent
                c.query("SET", f"{self.tag}{i}", f"v{i}")
                if i % 3 == 0:
                    c.query("USET", "hot", f"h{i}")
                if i % 7 == 0:
                    c.query("DEL", f"{self.tag}{i // 2}")
                self.sent += 1


class TestStream:
    def test_every_kind_of_write_reaches_the_replica(self, kord_factory):
        """After the stream quiesces the replica holds the primary's keys, values and count,
        whatever mix of actions made them."""
        primary, address = start_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        replica.wait_for_log("Full copy received")
        with primary.client() as c:
            for i in range(300):
                assert c.query("SET", f"k{i}", f"v{i}") == OKAY
            for query in (("UPDATE", "k1", "changed"), ("DEL", "k2"), ("MSET", "m1", "1", "m2", "2"),
                          ("MUPDATE", "m1", "one"), ("USET", "u", "x", "k3", "y"),
                          ("SSET", "s1", "1", "s2", "2"), ("SUPDATE", "s1", "uno"),
                          ("SDEL", "s2")):
                c.query(*query)
            c.query("POP", "k4", "k5")
            # Refused and no-op writes change nothing and must not upset the numbering.
            c.query("SET", "k6", "again")
            c.query("DEL", "absent")
        got = wait_same(primary, replica)
        assert got[b"k1"] == b"changed" and b"k2" not in got and got[b"m1"] == b"one"

    def test_flushdb_empties_the_replica_and_later_writes_follow(self, kord_factory):
        primary, address = start_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        with primary.client() as c:
            for i in range(100):
                c.query("SET", f"a{i}", "x")
            assert c.query("FLUSHDB") == OKAY
            c.query("SET", "after", "1")
        assert wait_same(primary, replica) == {b"after": b"1"}

    def test_full_copy_of_a_filled_table_while_writes_go_on(self, kord_factory):
        """A replica that starts after the table was filled gets an image and then every
        change made during and after it: the tables end equal."""
        primary, address = start_primary(kord_factory)
        with primary.client() as c:
            for batch in range(40):
                pairs = []
                for i in range(500):
                    pairs += [f"pre{batch}:{i}", f"value-{batch}-{i}"]
                assert c.query("MSET", *pairs) == n(500)
        with Load(primary, "during") as load:
            wait_until(lambda: load.sent > 200, what="load running")
            replica = start_replica(kord_factory, address)
            line = replica.wait_for_log("Full copy received")
            wait_until(lambda: load.sent > 2000, timeout=30, what="writes after the copy")
        assert re.search(r": \d+ keys, \d+ bytes in [\d.]+ ms", line.message)
        got = wait_same(primary, replica)
        assert len(got) >= 20000
        sent = primary.wait_for_log("Full copy sent to the replica")
        assert re.search(r": \d+ keys, \d+ bytes in [\d.]+ ms, records follow from \d+",
                         sent.message)

    def test_off_by_default(self, kord_factory):
        """Without the settings nothing about replication runs or is logged."""
        server = kord_factory(*QUICK)
        with server.client() as c:
            assert c.query("SET", "a", "1") == OKAY
        assert not any("eplica" in m for m in server.messages())


class TestReplicaRole:
    def test_writes_are_refused_and_reads_answer(self, kord_factory):
        primary, address = start_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        with primary.client() as c:
            c.query("MSET", "a", "1", "b", "22")
        wait_same(primary, replica)
        with replica.client() as r:
            for query in (("SET", "c", "3"), ("UPDATE", "a", "9"), ("DEL", "a"), ("FLUSHDB",),
                          ("POP", "a"), ("MSET", "c", "3"), ("MUPDATE", "a", "9"),
                          ("USET", "a", "9"), ("SSET", "c", "3"), ("SUPDATE", "a", "9"),
                          ("SDEL", "a")):
                assert r.query(*query) == READONLY, query
            assert r.query("GET", "a") == s("1")
            assert r.query("KEYLEN", "b") == n(2)
            assert r.query("EXISTS", "a", "b", "c") == n(2)
            assert r.query("DBSIZE") == n(2)
            assert r.query("GET", "c") == NIL
            assert r.query("HEYA") == s("HEY!")
        assert wait_same(primary, replica) == {b"a": b"1", b"b": b"22"}

    def test_a_replica_started_before_its_primary_connects_when_it_comes(self, kord_factory):
        """The replica retries with a log line until the primary listens."""
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        replica = start_replica(kord_factory, f"127.0.0.1:{port}")
        replica.wait_for_log("Cannot reach the primary at")
        primary = kord_factory(*QUICK, "--replicalisten", f"127.0.0.1:{port}")
        replica.wait_for_log("Full copy received", timeout=10)
        with primary.client() as c:
            c.query("SET", "late", "1")
        assert wait_same(primary, replica) == {b"late": b"1"}


class TestRestart:
    def test_replica_killed_and_restarted_resumes_from_its_saved_position(
            self, kord_factory, tmp_path):
        """A replica restarted from its own data file asks for the records after the position
        that file covers, and gets them without a full copy."""
        primary, address = start_primary(kord_factory)
        workdir = tmp_path / "replica"
        replica = start_replica(kord_factory, address, name="replica", workdir=workdir, save=True)
        with primary.client() as c:
            for i in range(500):
                c.query("SET", f"k{i}", f"v{i}")
        wait_same(primary, replica)
        mark = len(replica.log())
        replica.wait_for_log("BGSAVE completed successfully", after=mark, timeout=10)
        crash(replica)
        with primary.client() as c:
            for i in range(500, 800):
                c.query("SET", f"k{i}", f"v{i}")
            c.query("DEL", "k0")
        again = start_replica(kord_factory, address, name="replica2", workdir=workdir, save=True)
        line = again.wait_for_log("Resuming from the primary at")
        assert re.search(r"from record \d+$", line.message)
        got = wait_same(primary, again)
        assert len(got) == 799
        assert not any("Full copy received" in m for m in again.messages())

    def test_replica_killed_under_load_catches_up_after_restart(self, kord_factory, tmp_path):
        primary, address = start_primary(kord_factory)
        workdir = tmp_path / "replica"
        replica = start_replica(kord_factory, address, name="replica", workdir=workdir, save=True)
        with Load(primary, "load") as load:
            wait_until(lambda: load.sent > 500, what="load running")
            crash(replica)
            wait_until(lambda: load.sent > 1500, timeout=30, what="writes while it is down")
            again = start_replica(kord_factory, address, name="replica2", workdir=workdir,
                                  save=True)
            again.wait_for_log("Connected to the primary")
        wait_same(primary, again)


def frame(payload):
    """One stream frame around `payload` with a wrong checksum (we have no XXH3 here)."""
    return struct.pack("<QQ", len(payload), 0) + payload


class TestFaults:
    def _raw(self, address):
        host, port = address.rsplit(":", 1)
        return Client.connect(host, int(port))

    def test_garbage_on_the_replication_port_drops_that_connection_only(self, kord_factory):
        """Garbage, a damaged frame, an announced length past the limit and a silent peer each
        end their own connection with a log line; the primary serves on and its replica
        follows on."""
        primary, address = start_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        replica.wait_for_log("Full copy received")
        cases = [
            b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
            frame(b"\x01" + b"\x00" * 24),           # a hello with a bad checksum
            struct.pack("<Q", 1 << 40) + b"\x00" * 8,  # a length far past the limit
            b"\xff" * 4096,
        ]
        for i, garbage in enumerate(cases):
            mark = len(primary.log())
            with self._raw(address) as raw:
                raw.send(garbage)
                raw.wait_closed(timeout=10)
            primary.wait_for_log("Dropped the replica at", after=mark)
        with primary.client() as c:
            assert c.query("HEYA") == s("HEY!")
            assert c.query("SET", "still", "here") == OKAY
        assert wait_same(primary, replica) == {b"still": b"here"}

    def test_a_torn_hello_is_given_up_after_its_timeout(self, kord_factory):
        primary, address = start_primary(kord_factory)
        with self._raw(address) as raw:
            raw.send(struct.pack("<Q", 25))  # the start of a hello, then nothing
            raw.wait_closed(timeout=10)
        line = primary.wait_for_log("Dropped the replica at")
        assert "no hello within 5 s" in line.message

    def test_garbage_from_a_primary_drops_the_link_and_the_replica_serves_on(
            self, kord_factory):
        """A fake primary that answers the hello with garbage: the replica logs, keeps its
        table and its clients, and connects again."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(10)
        port = listener.getsockname()[1]
        try:
            replica = start_replica(kord_factory, f"127.0.0.1:{port}")
            for attempt in range(2):
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(10)
                    hello = conn.recv(64)
                    assert len(hello) == 41 and hello[16] == 1  # HELLO
                    conn.sendall(b"\x00" * 8 + b"garbage!" * 64)
                    conn.settimeout(10)
                    assert conn.recv(64) == b""  # the replica hung up
            line = replica.wait_for_log("Dropped the link to the primary at")
            assert "damaged" in line.message
            with replica.client() as r:
                assert r.query("HEYA") == s("HEY!")
                assert r.query("SET", "a", "1") == READONLY
        finally:
            listener.close()


class TestMetrics:
    def test_replication_series_on_both_sides(self, kord_factory):
        """The primary counts its replicas, the numbers it issued and the full copies it sent;
        the replica the records it applied, its lag and the copies it received."""
        from test_metrics import metrics_port, scrape
        primary, address = start_primary(kord_factory, "--metrics", "127.0.0.1:0")
        replica = start_replica(kord_factory, address, "--metrics", "127.0.0.1:0")
        replica.wait_for_log("Full copy received")
        with primary.client() as c:
            for i in range(120):
                c.query("SET", f"k{i}", "v")
            c.query("DEL", "k0")
        wait_same(primary, replica)
        p_port, r_port = metrics_port(primary), metrics_port(replica)

        def settled():
            p, r = scrape(p_port), scrape(r_port)
            return (p["kord_replication_replicas"] == 1 and p["kord_replication_sequence"] == 121
                    and r["kord_replication_sequence"] == 121
                    and r["kord_replication_lag_records"] == 0) and (p, r)
        p, r = wait_until(settled, timeout=10, what="replication series")
        assert p["kord_replication_full_syncs_total"] == 1
        assert r["kord_replication_full_syncs_total"] == 1
        assert r["kord_replication_replicas"] == 0

    def test_series_are_zero_without_replication(self, kord_factory):
        from test_metrics import metrics_port, scrape
        server = kord_factory(*QUICK, "--metrics", "127.0.0.1:0")
        with server.client() as c:
            c.query("SET", "a", "1")
        got = scrape(metrics_port(server))
        for name in ("kord_replication_replicas", "kord_replication_sequence",
                     "kord_replication_lag_records", "kord_replication_full_syncs_total"):
            assert got[name] == 0, name
