"""Replication under faults: replicas killed and restarted under load, the link stopped and
resumed, a replica whose disk refuses writes, the primary restarting while replicas are
connected, and garbage, torn frames and wrong sequence numbers from either side of the link.

Every case checks what the clients were told (each write's answer, kept in a model of the
table) and the final tables: once quiet, the replica holds the primary's keys, values and count.
"""

import ctypes
import itertools
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from kord_harness import (IO_TIMEOUT, NIL, OKAY, START_TIMEOUT, Background, Client, KordServer,
                          binary, decode_table, failing_sync_env, n, s, wait_until)
from test_replication import (QUICK, READONLY, crash, start_primary, start_replica, table,
                              wait_same)

IO = 10.0  # every raw socket's timeout


# -- a writer that checks every answer -----------------------------------------------------


class Writer(Background):
    """One client writing new keys, overwrites of one hot key and deletes, checking every
    answer; `model` is the table those answers imply. Runs in a thread (`with`) or in steps."""

    def __init__(self, server, tag):
        super().__init__(())
        self.server = server
        self.tag = tag
        self.model = {}
        self.done = 0
        self.failure = None

    def step(self, c):
        i = self.done
        key, value = f"{self.tag}{i}".encode(), f"v{i}".encode()
        assert c.query("SET", key, value) == OKAY
        self.model[key] = value
        if i % 3 == 0:
            assert c.query("USET", "hot", f"h{i}") == n(1)
            self.model[b"hot"] = f"h{i}".encode()
        if i % 7 == 0:
            gone = f"{self.tag}{i // 2}".encode()
            assert c.query("DEL", gone) == n(1)
            del self.model[gone]
        self.done += 1

    def steps(self, count):
        with self.server.client() as c:
            for _ in range(count):
                self.step(c)

    def _run(self):
        try:
            with self.server.client() as c:
                while not self.stop.is_set():
                    self.step(c)
        except BaseException as e:  # reported by __exit__
            self.failure = e

    def __exit__(self, *exc):
        super().__exit__(*exc)
        assert not self.hung(), "the writer hung"
        if self.failure is not None and exc[0] is None:
            raise self.failure

    def wait_done(self, count, timeout=30):
        wait_until(lambda: self.done >= count or self.failure, timeout=timeout,
                   what=f"{count} writes")
        if self.failure is not None:
            raise self.failure


def settled(primary, replica, model):
    """The primary holds exactly what its clients were told, and the replica the same."""
    got = wait_same(primary, replica)
    assert got == model
    return got


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# -- the stream's frames, with their real checksums ------------------------------------------

_xxh = ctypes.CDLL("libxxhash.so.0")
_xxh.XXH3_64bits_withSeed.restype = ctypes.c_uint64
_xxh.XXH3_64bits_withSeed.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64]

HELLO, CONFIRM, RESUME, FULL_COPY, CHUNK, COPY_END, RECORDS, HEARTBEAT = range(1, 9)


def framed(payload):
    """A frame (stream message or write-log record): length, XXH3 seeded with it, payload."""
    return struct.pack("<QQ", len(payload), _xxh.XXH3_64bits_withSeed(payload, len(payload),
                                                                     len(payload))) + payload


def message(kind, *numbers, body=b""):
    return framed(bytes([kind]) + b"".join(struct.pack("<Q", v) for v in numbers) + body)


def put(seq, key, value):
    return framed(struct.pack("<BQQ", 1, seq, len(key)) + key + value)


def records(*frames):
    return message(RECORDS, 0, body=b"".join(frames))


def chunk(entries):
    return message(CHUNK, body=b"".join(struct.pack("<Q", len(k)) + k + struct.pack("<Q", len(v))
                                        + v for k, v in entries))


def read_position(workdir):
    text = (workdir / "data" / "replica.pos").read_text()
    fields = dict(line.split(" ") for line in text.splitlines()[1:])
    return int(fields["history"]), int(fields["applied"])


# -- 1. a replica killed under load ------------------------------------------------------------


class TestReplicaKilled:
    @pytest.mark.parametrize("keeps_data", [True, False], ids=["resumes", "data-lost"])
    def test_killed_under_load_and_restarted_ends_identical(self, kord_factory, tmp_path,
                                                            keeps_data):
        """kill -9 of a replica while writes go on; restarted from its data (resume) or with
        its data gone (full copy) while they still go on, it ends equal to the primary, which
        holds exactly what its writer was told."""
        primary, address = start_primary(kord_factory)
        workdir = tmp_path / "replica"
        replica = start_replica(kord_factory, address, name="replica", workdir=workdir, save=True)
        replica.wait_for_log("Full copy received")
        with Writer(primary, "k") as writer:
            writer.wait_done(300)
            replica.wait_for_log("BGSAVE completed successfully", timeout=10)
            writer.wait_done(writer.done + 300)
            crash(replica)
            writer.wait_done(writer.done + 500)
            if not keeps_data:
                for f in (workdir / "data").iterdir():
                    if f.is_file():
                        f.unlink()
            again = start_replica(kord_factory, address, name="again", workdir=workdir,
                                  save=True)
            again.wait_for_log("Resuming from the primary" if keeps_data else "Full copy received")
            writer.wait_done(writer.done + 300)
        settled(primary, again, writer.model)
        with again.client() as r:
            assert r.query("SET", "x", "1") == READONLY


# -- 2. the link stopped and resumed -----------------------------------------------------------


class TestLinkStopped:
    @pytest.mark.parametrize("seconds", [2, 6], ids=["within-silence-limit", "past-it"])
    def test_replica_stopped_under_load_catches_up(self, kord_factory, seconds):
        """SIGSTOP of the replica cuts the link both ways (it neither reads nor confirms) while
        the primary keeps taking writes; after SIGCONT it catches up."""
        primary, address = start_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        replica.wait_for_log("Full copy received")
        with Writer(primary, "k") as writer:
            writer.wait_done(200)
            replica.proc.send_signal(signal.SIGSTOP)
            try:
                time.sleep(seconds)
                done = writer.done
            finally:
                replica.proc.send_signal(signal.SIGCONT)
            assert done > 200, "the primary stopped taking writes while its replica was stopped"
            writer.wait_done(writer.done + 300)
        settled(primary, replica, writer.model)

    def test_replica_stopped_past_the_backlog_takes_a_full_copy(self, kord_factory):
        """While the replica is stopped the primary takes more than its backlog holds: it drops
        the replica rather than keep the records, and the replica comes back by a full copy."""
        primary, address = start_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        replica.wait_for_log("Full copy received")
        mark = len(replica.log())
        big = b"v" * 100_000
        replica.proc.send_signal(signal.SIGSTOP)
        try:
            with primary.client() as c:
                for i in range(800):  # 80 MB: past the 64 MiB backlog
                    assert c.query("USET", f"big{i % 700}", big + str(i).encode()) == n(1)
        finally:
            replica.proc.send_signal(signal.SIGCONT)
        assert "fell behind the backlog" in primary.wait_for_log("Dropped the replica at",
                                                                 timeout=40).message
        replica.wait_for_log("Full copy received", after=mark, timeout=20)
        # Key by key: one MGET of the whole 70 MB would be slow to read here.
        expected = {f"big{i % 700}": big + str(i).encode() for i in range(800)}

        def same(server):
            with server.client() as c:
                return c.query("DBSIZE") == n(700) and all(
                    c.query("GET", k) == s(v) for k, v in expected.items())
        assert same(primary)
        wait_until(lambda: same(replica), timeout=20, what="the replica matching the primary")

    def test_primary_stopped_past_the_silence_limit(self, kord_factory):
        """A primary silent for longer than the replica's limit: the replica gives the link up,
        serves its reads meanwhile, and reconnects once the primary runs again."""
        primary, address = start_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        replica.wait_for_log("Full copy received")
        writer = Writer(primary, "k")
        writer.steps(300)
        wait_same(primary, replica)
        mark = len(replica.log())
        primary.proc.send_signal(signal.SIGSTOP)
        try:
            line = replica.wait_for_log("Dropped the link to the primary", after=mark, timeout=10)
            assert "nothing from the primary for 5 s" in line.message
            with replica.client() as r:
                assert r.query("DBSIZE") == n(len(writer.model))
                assert r.query("GET", "hot") == s(writer.model[b"hot"])
        finally:
            primary.proc.send_signal(signal.SIGCONT)
        writer.steps(300)
        settled(primary, replica, writer.model)


class TestStoppingBesideAFrozenPeer:
    @pytest.mark.parametrize("frozen", ["replica", "primary"])
    def test_a_server_stops_promptly_while_its_peer_is_frozen(self, kord_factory, frozen):
        """SIGTERM of one side while the other is stopped (for a primary: with more queued
        for the replica than the socket holds) ends that server at once: no wait on the link
        outlasts the stop."""
        primary, address = start_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        replica.wait_for_log("Full copy received")
        peer, stopping = (replica, primary) if frozen == "replica" else (primary, replica)
        peer.proc.send_signal(signal.SIGSTOP)
        try:
            if frozen == "replica":
                big = b"x" * 100_000
                with primary.client() as c:
                    for i in range(300):
                        assert c.query("SET", f"big{i}", big) == OKAY
            started = time.monotonic()
            assert stopping.stop(signal.SIGTERM) == 0
            assert time.monotonic() - started < 5
        finally:
            peer.proc.send_signal(signal.SIGCONT)


class Netns:
    """A network namespace of our own, with only its loopback up: servers run in it, the test
    reaches them from threads that enter it, and nftables rules in it cut the link."""

    CLONE_NEWNET = 0x40000000
    _names = itertools.count()

    def __init__(self):
        self.name = f"kordrf{os.getpid()}n{next(self._names)}"
        self.ip, self.nft = shutil.which("ip"), shutil.which("nft")

    def create(self):
        made = subprocess.run([self.ip, "netns", "add", self.name], capture_output=True,
                              timeout=10)
        if made.returncode != 0:
            pytest.skip(f"cannot make a network namespace: {made.stderr.decode().strip()}")
        # `ip netns exec` needs a root that is a mount point (in a plain chroot it is not).
        try:
            self.exec("ip", "link", "set", "lo", "up")
        except subprocess.CalledProcessError as e:
            self.delete()
            pytest.skip(f"cannot enter a network namespace: {e.stderr.decode().strip()}")

    def delete(self):
        subprocess.run([self.ip, "netns", "delete", self.name], capture_output=True, timeout=10)

    def exec(self, *command, stdin=None):
        subprocess.run([self.ip, "netns", "exec", self.name, *command], input=stdin, check=True,
                       capture_output=True, timeout=10)

    def cut(self, port):
        """Drops every packet to or from `port`, both ways, until `restore()`."""
        rules = ("table inet kordcut {\n chain input {\n  type filter hook input priority 0;\n"
                 f"  tcp dport {port} drop\n  tcp sport {port} drop\n }}\n}}\n")
        self.exec(self.nft, "-f", "-", stdin=rules.encode())

    def restore(self):
        self.exec(self.nft, "delete", "table", "inet", "kordcut")

    def connect(self, host, port, timeout):
        """A TCP connection made inside the namespace (setns moves only the calling thread)."""
        got = {}

        def inside():
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                with open(f"/run/netns/{self.name}") as ns:
                    if libc.setns(ns.fileno(), self.CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                got["sock"] = socket.create_connection((host, port), timeout=timeout)
            except BaseException as e:
                got["error"] = e
        thread = threading.Thread(target=inside)
        thread.start()
        thread.join(timeout=timeout + 5)
        if "error" in got:
            raise got["error"]
        return got["sock"]


class NsServer(KordServer):
    """A kord process inside a Netns."""

    def __init__(self, netns, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.netns = netns

    def start(self, wait=True, timeout=START_TIMEOUT):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [self.netns.ip, "netns", "exec", self.netns.name, str(binary("kord")),
                 *self.args], cwd=self.workdir, env=self.env, stdin=subprocess.DEVNULL,
                stdout=out, stderr=err)
        if wait:
            self.wait_started(timeout)
        return self

    def client(self, timeout=IO_TIMEOUT):
        return Client(self.netns.connect(self.host, self.port, timeout), timeout)


@pytest.fixture
def ns_factory(request, tmp_path, korvane_bin):
    """Starts kord servers in a fresh network namespace; skips unless root with ip and nft."""
    netns = Netns()
    if os.geteuid() != 0 or netns.ip is None or netns.nft is None:
        pytest.skip("cutting a link needs root, ip and nft (Debian's iproute2 and nftables)")
    netns.create()
    servers = []
    request.node._kord_servers = servers

    def start(*args, name):
        server = NsServer(netns, tmp_path / name, args, name=name, logdir=tmp_path)
        servers.append(server)
        return server.start()
    start.netns = netns
    try:
        yield start
    finally:
        for server in servers:
            server.kill()
        netns.delete()


class TestLinkCut:
    @pytest.mark.parametrize("seconds", [2, 6], ids=["within-silence-limit", "past-it"])
    def test_link_cut_both_ways_and_restored_under_load(self, ns_factory, seconds):
        """Every packet of the replication link dropped, both ways, while the primary takes
        writes; once the link is back (the same connection, or a new one after the replica gave
        the silent link up) the replica catches up."""
        primary = ns_factory(*QUICK, "--replicalisten", "127.0.0.1:0", name="primary")
        address = primary.wait_for_log("Replication listener started on ").message.rsplit(
            " ", 1)[1]
        replica = ns_factory("--port", "0", "--noart", "--nosave", "--replicaof", address,
                             name="replica")
        replica.wait_for_log("Full copy received")
        with Writer(primary, "k") as writer:
            writer.wait_done(200)
            mark = len(replica.log())
            ns_factory.netns.cut(int(address.rsplit(":", 1)[1]))
            try:
                before = writer.done
                time.sleep(seconds)
                during = writer.done - before
                with replica.client() as r:
                    assert r.query("SET", "x", "1") == READONLY
                    assert r.value("DBSIZE") > 0
            finally:
                ns_factory.netns.restore()
            assert during > 0, "the primary stopped taking writes while the link was cut"
            writer.wait_done(writer.done + 300)
        settled(primary, replica, writer.model)
        given_up = [m for m in replica.messages()[mark:] if "Dropped the link" in m]
        if seconds > 5:
            assert any("nothing from the primary for 5 s" in m for m in given_up)
        else:
            assert given_up == []


# -- 3. a replica whose disk refuses writes ------------------------------------------------


class TestReplicaDiskFails:
    def test_saves_fail_the_stream_goes_on_and_the_position_stays(self, kord_factory,
                                                                 tmp_path):
        """While every fsync of the replica fails, it applies the stream and answers reads, logs
        each failed save, and keeps its data file and position file as the last good save left
        them; once the disk is back it saves again, and a restart resumes from there."""
        flag = tmp_path / "disk-fails"
        primary, address = start_primary(kord_factory)
        workdir = tmp_path / "replica"
        replica = kord_factory("--port", "0", "--noart", "-S", "1", "--replicaof", address,
                               name="replica", workdir=workdir, env=failing_sync_env(flag))
        writer = Writer(primary, "k")
        writer.steps(200)
        first = settled(primary, replica, writer.model)
        mark = len(replica.log())
        replica.wait_for_log("BGSAVE completed successfully", after=mark, timeout=10)
        history, applied = read_position(workdir)
        saved = decode_table(replica.data_file().read_bytes())
        assert saved == first
        flag.touch()
        mark = len(replica.log())
        writer.steps(300)
        settled(primary, replica, writer.model)
        failed = wait_until(
            lambda: [m for m in replica.messages()[mark:] if "BGSAVE failed" in m][1:] and
            [m for m in replica.messages()[mark:] if "BGSAVE failed" in m],
            timeout=10, what="two failed saves")
        assert all("Input/output error" in m for m in failed)
        with replica.client() as r:
            assert r.query("GET", "hot") == s(writer.model[b"hot"])
            assert r.query("SET", "x", "1") == READONLY
        assert read_position(workdir) == (history, applied)
        assert decode_table(replica.data_file().read_bytes()) == saved

        flag.unlink()
        mark = len(replica.log())
        replica.wait_for_log("BGSAVE completed successfully", after=mark, timeout=10)
        got = settled(primary, replica, writer.model)
        new_history, new_applied = read_position(workdir)
        assert new_history == history and new_applied > applied
        assert decode_table(replica.data_file().read_bytes()) == got

        crash(replica)
        writer.steps(50)
        again = start_replica(kord_factory, address, name="again", workdir=workdir, save=True)
        line = again.wait_for_log("Resuming from the primary")
        assert line.message.endswith(f"from record {new_applied + 1}")
        settled(primary, again, writer.model)


    def test_a_position_left_behind_its_data_resumes_right(self, kord_factory, tmp_path):
        """Saves whose data file lands but whose position file cannot be written leave the
        position older than the data; a replica killed then and restarted replays the records
        after that older position over the newer data and still ends equal to the primary."""
        flag = tmp_path / "position-fails"
        primary, address = start_primary(kord_factory)
        workdir = tmp_path / "replica"
        replica = kord_factory("--port", "0", "--noart", "-S", "1", "--replicaof", address,
                               name="replica", workdir=workdir,
                               env=failing_sync_env(flag, only="replica.pos"))
        writer = Writer(primary, "k")
        writer.steps(200)
        settled(primary, replica, writer.model)
        mark = len(replica.log())
        replica.wait_for_log("BGSAVE completed successfully", after=mark, timeout=10)
        history, applied = read_position(workdir)

        flag.touch()
        writer.steps(300)
        got = settled(primary, replica, writer.model)
        mark = len(replica.log())
        replica.wait_for_log("BGSAVE completed successfully", after=mark, timeout=10)
        warning = replica.wait_for_log("Cannot write", after=mark).message
        assert "replica.pos" in warning and "resumes from an earlier save's position" in warning
        assert decode_table(replica.data_file().read_bytes()) == got
        assert read_position(workdir) == (history, applied)

        crash(replica)
        writer.steps(50)
        again = start_replica(kord_factory, address, name="again", workdir=workdir, save=True)
        assert again.wait_for_log("Resuming from the primary").message.endswith(
            f"from record {applied + 1}")
        settled(primary, again, writer.model)


# -- 4. the primary restarting ---------------------------------------------------------------


class TestPrimaryRestarts:
    @pytest.mark.parametrize("how", ["sigterm", "kill-everysec"])
    def test_replicas_reconnect_and_match_the_restarted_primary(self, kord_factory, tmp_path,
                                                                how):
        """Two replicas stay connected while the primary stops (SIGTERM, with its final save;
        or kill -9, with a write log synced every second) and starts again from its files: the
        primary keeps every write it confirmed (with the log, all but those of its last moments,
        which go as a whole tail), and both replicas end equal to it, even where they had
        applied records it lost."""
        port = free_port()
        address = f"127.0.0.1:{port}"
        extra = ("--writelog", "everysec") if how == "kill-everysec" else ()
        args = ("--port", "0", "--noart", "-S", "3600", "--replicalisten", address) + extra
        workdir = tmp_path / "primary"
        primary = kord_factory(*args, name="primary", workdir=workdir)
        replicas = [start_replica(kord_factory, address, name=f"replica{i}") for i in range(2)]
        for r in replicas:
            r.wait_for_log("Full copy received")
        writer = Writer(primary, "k")
        writer.steps(400)
        settled(primary, replicas[0], writer.model)
        time.sleep(1.5)  # the log has synced everything so far
        before = dict(writer.model)
        # The tail: new keys only, so that what survives of it is a prefix.
        tail = []
        with primary.client() as c:
            for i in range(200):
                key = f"tail{i}".encode()
                assert c.query("SET", key, b"t") == OKAY
                tail.append(key)
        marks = [len(r.log()) for r in replicas]
        if how == "sigterm":
            assert primary.stop(signal.SIGTERM) == 0
        else:
            crash(primary)
        for r in replicas:
            with r.client() as c:
                assert c.query("GET", "hot") == s(before[b"hot"])
                assert c.query("SET", "x", "1") == READONLY
        primary = kord_factory(*args, name="primary-again", workdir=workdir)
        with primary.client() as c:
            got = table(c)
        kept = [k for k in tail if k in got]
        assert kept == tail[:len(kept)]
        if how == "sigterm":
            assert len(kept) == len(tail)
        assert {k: v for k, v in got.items() if not k.startswith(b"tail")} == before
        model = dict(got)
        writer.model, writer.server = model, primary
        writer.steps(100)
        for r, mark in zip(replicas, marks):
            r.wait_for_log("Full copy received", after=mark, timeout=15)
            settled(primary, r, writer.model)


# -- 5. garbage, torn frames and wrong numbers on the link ---------------------------------


def raw_to(address):
    host, port = address.rsplit(":", 1)
    return Client.connect(host, int(port), timeout=IO)


class FakePrimary:
    """A listener the replica connects to; each `accept()` gives one connection whose HELLO
    has been read."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(IO)
        self.address = f"127.0.0.1:{self.listener.getsockname()[1]}"

    def accept(self):
        conn, _ = self.listener.accept()
        conn.settimeout(IO)
        hello = b""
        while len(hello) < 41:
            got = conn.recv(41 - len(hello))
            assert got, "the replica closed before its hello"
            hello += got
        assert hello == message(HELLO, *struct.unpack("<QQQ", hello[17:]))
        return conn, struct.unpack("<QQQ", hello[17:])

    def close(self):
        self.listener.close()


def closed_by_peer(conn, timeout=IO):
    """True once the peer closes, False when it keeps the link for `timeout`."""
    conn.settimeout(timeout)
    try:
        while conn.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except (socket.timeout, TimeoutError):
        return False
    return True


@pytest.fixture
def fake_primary():
    fake = FakePrimary()
    yield fake
    fake.close()


class TestGarbageFromThePrimary:
    COPY = [(b"a", b"1"), (b"b", b"2")]

    def _copied(self, fake):
        """The replica's first connection: a full copy of COPY at record 5."""
        conn, hello = fake.accept()
        assert hello == (0, 0, 0)
        conn.sendall(message(FULL_COPY, 0, 77, 5) + chunk(self.COPY) + message(COPY_END, 2, 5))
        return conn

    @pytest.mark.parametrize("bad, cause, applied", [
        (records(put(7, b"d", b"4")), "expected 6, got 7", 5),
        (records(put(6, b"c", b"3"), put(8, b"d", b"4")), "expected 7, got 8", 6),
        (records(put(5, b"d", b"4")), "expected 6, got 5", 5),
        (records(put(6, b"d", b"4"))[:-3], None, 5),  # torn, then closed mid-frame
        (message(HELLO, 0, 0, 0), "an unexpected message", 5),
        (message(RESUME, 0, 77, 6), "an unexpected message", 5),
        (message(CHUNK, body=b"\x01"), "an unexpected message", 5),
        (records(framed(struct.pack("<BQQ", 4, 0, 0))), "expected 6, got 0", 5),
        (records(framed(struct.pack("<BQQ", 4, 6, 0))), "a damaged record", 5),
        (records(framed(struct.pack("<BQ", 9, 6) + b"d")), "a damaged record", 5),
        (records(put(6, b"d", b"4")[:-1] + b"!"), "a damaged record", 5),
        (message(RECORDS, body=b"\x00" * 4), "a damaged record", 5),
    ], ids=["skipped-number", "skipped-within-a-batch", "repeated-number", "torn-then-closed",
            "hello", "second-start", "chunk-after-the-copy", "synced-marker", "numbered-synced-marker", "unknown-kind",
            "damaged-record", "short-records"])
    def test_a_bad_message_ends_the_link_and_the_replica_keeps_its_table(
            self, kord_factory, fake_primary, bad, cause, applied):
        """After a full copy, a record with a skipped or repeated number, a frame cut off by a
        close, or a message out of place: the replica keeps the records before it, serves them,
        refuses writes, and asks again from the last record it applied."""
        replica = start_replica(kord_factory, fake_primary.address)
        conn = self._copied(fake_primary)
        with conn:
            conn.sendall(records(put(5, b"first", b"ok")) + bad)
            if cause is None:
                conn.shutdown(socket.SHUT_WR)
            assert closed_by_peer(conn)
        if cause is None:
            replica.wait_for_log("Disconnected from the primary")
        else:
            assert cause in replica.wait_for_log("Dropped the link to the primary").message
        with replica.client() as r:
            assert r.query("GET", "first") == s("ok")
            assert r.query("GET", "c") == (s("3") if applied == 6 else NIL)
            assert r.query("GET", "d") == NIL
            assert r.query("DBSIZE") == n(applied - 2)
            assert r.query("SET", "d", "4") == READONLY
        conn, hello = fake_primary.accept()
        with conn:
            assert hello == (0, 77, applied)

    @pytest.mark.parametrize("bad, cause", [
        (message(FULL_COPY, 0, 78, 0), "a full copy at record 0"),
        (message(FULL_COPY, 0, 78, 9) + chunk([(b"x", b"1")]) + message(COPY_END, 2, 9),
         "announced 2"),
        (message(FULL_COPY, 0, 78, 9) + chunk([(b"x", b"1")]) + message(COPY_END, 1, 8),
         "ends before it starts"),
        (message(FULL_COPY, 0, 78, 9) + chunk([(b"x", b"1")])[:-1] + b"\x00",
         "damaged"),
        (message(FULL_COPY, 0, 78, 9) + message(HEARTBEAT, 0, 9), "an unexpected message"),
        (records(put(6, b"x", b"1")), "neither a resume nor a full copy"),
    ], ids=["copy-at-zero", "wrong-count", "ends-before-start", "damaged-chunk",
            "heartbeat-in-the-copy", "records-first"])
    def test_a_bad_full_copy_leaves_the_table_as_it_was(self, kord_factory, fake_primary, bad,
                                                         cause):
        """A second full copy that is damaged or inconsistent is never swapped in: the
        replica keeps serving the table and the position it had."""
        replica = start_replica(kord_factory, fake_primary.address)
        with self._copied(fake_primary) as conn:
            conn.sendall(records(put(5, b"first", b"ok")))
            conn.shutdown(socket.SHUT_WR)
            assert closed_by_peer(conn)
        conn, hello = fake_primary.accept()
        with conn:
            assert hello == (0, 77, 5)
            conn.sendall(bad)
            assert closed_by_peer(conn)
        assert cause in replica.wait_for_log("Dropped the link to the primary").message
        with replica.client() as r:
            assert r.query("DBSIZE") == n(3)
            assert r.query("GET", "x") == NIL and r.query("GET", "first") == s("ok")
        conn, hello = fake_primary.accept()
        with conn:
            assert hello == (0, 77, 5)

    def test_a_resume_from_the_wrong_place_is_refused(self, kord_factory, fake_primary):
        replica = start_replica(kord_factory, fake_primary.address)
        with self._copied(fake_primary) as conn:
            conn.sendall(records(put(5, b"c", b"3")))
            conn.shutdown(socket.SHUT_WR)
            assert closed_by_peer(conn)
        for start in (message(RESUME, 0, 77, 9), message(RESUME, 0, 78, 6)):
            conn, hello = fake_primary.accept()
            with conn:
                assert hello == (0, 77, 5)
                conn.sendall(start)
                assert closed_by_peer(conn)
        assert "the primary resumes from record" in replica.wait_for_log(
            "Dropped the link to the primary").message
        with replica.client() as r:
            assert r.query("DBSIZE") == n(3)

    def test_a_trickling_primary_is_given_up(self, kord_factory, fake_primary):
        """A primary that sends a byte now and then but never a whole message holds the link no
        longer than a silent one."""
        replica = start_replica(kord_factory, fake_primary.address)
        conn = self._copied(fake_primary)
        with conn:
            frame = records(put(5, b"c", b"3"))
            started = time.monotonic()
            gone = False
            for byte in frame[:-1]:
                try:
                    conn.sendall(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    gone = True
                    break
                time.sleep(0.25)
                if time.monotonic() - started > 12:
                    break
            if not gone:
                assert closed_by_peer(conn, timeout=2), "the replica kept a trickling link"
        assert time.monotonic() - started < 12
        line = replica.wait_for_log("Dropped the link to the primary")
        assert "5 s" in line.message
        with replica.client() as r:
            assert r.query("DBSIZE") == n(2)


class TestGarbageFromAReplica:
    def test_torn_trickled_and_wrong_messages_each_end_their_own_connection(
            self, kord_factory):
        """A torn hello closed mid-frame, a hello trickled a byte at a time past its deadline, a
        confirmation sent first, a hello followed by garbage: each connection ends with a log
        line; the primary serves on and its real replica follows on."""
        primary, address = start_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        replica.wait_for_log("Full copy received")
        hello = message(HELLO, 0, 0, 0)

        mark = len(primary.log())
        with raw_to(address) as raw:
            raw.send(hello[:30])
        assert "closed by the replica" in primary.wait_for_log(
            "Replica at", after=mark).message

        mark = len(primary.log())
        with raw_to(address) as raw:
            started = time.monotonic()
            try:
                for byte in hello:
                    raw.send(bytes([byte]))
                    time.sleep(0.2)
            except (BrokenPipeError, ConnectionResetError):
                pass
            raw.wait_closed(timeout=IO)
        assert time.monotonic() - started < 7
        assert "no hello within 5 s" in primary.wait_for_log(
            "Dropped the replica at", after=mark).message

        for first, cause in ((message(CONFIRM, 1), "not a hello"),
                             (hello + b"\xff" * 64, "damaged"),
                             (hello + message(HELLO, 0, 0, 0), "not a confirmation")):
            mark = len(primary.log())
            with raw_to(address) as raw:
                raw.send(first)
                raw.wait_closed(timeout=IO)
            assert cause in primary.wait_for_log("Dropped the replica at", after=mark).message

        writer = Writer(primary, "k")
        writer.steps(100)
        settled(primary, replica, writer.model)

    def test_many_idle_connections_leave_the_primary_serving(self, kord_factory):
        """Hundreds of connections that never say hello: the primary's threads stay bounded,
        its clients and its replica are served meanwhile, a replica that comes later gets in,
        and the idle ones are given up."""
        primary, address = start_primary(kord_factory)
        replica = start_replica(kord_factory, address)
        replica.wait_for_log("Full copy received")
        baseline = threads_of(primary)
        host, port = address.rsplit(":", 1)
        idle = []
        mark = len(primary.log())
        try:
            for _ in range(400):
                idle.append(socket.create_connection((host, int(port)), timeout=IO))
                time.sleep(0.002)  # paced, so that the listen queue does not overflow
            # The listener takes them as the kernel hands them over (some only after a
            # retransmission): watch the threads until each was taken in or closed.
            most = 0

            def all_handled():
                nonlocal most
                most = max(most, threads_of(primary))
                taken = sum("Replica connected from" in m for m in primary.messages()[mark:])
                return taken + sum(closed_now(sock) for sock in idle) >= len(idle)
            wait_until(all_handled, timeout=15, interval=0.05, what="every connection handled")
            assert most <= baseline + 80
            assert any("64 replication connections are open already" in m
                       for m in primary.messages("WARN"))
            writer = Writer(primary, "k")
            writer.steps(200)
            settled(primary, replica, writer.model)
            late = start_replica(kord_factory, address)
            late.wait_for_log("Full copy received", timeout=15)
            settled(primary, late, writer.model)
        finally:
            for sock in idle:
                sock.close()
        with primary.client() as c:
            assert c.query("HEYA") == s("HEY!")
        wait_until(lambda: threads_of(primary) <= baseline + 2, timeout=10,
                   what="the idle connections' threads gone")


def closed_now(sock):
    """True when the peer has closed `sock` (without waiting)."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def threads_of(server):
    with open(f"/proc/{server.pid}/status") as status:
        lines = status.read().splitlines()
    for line in lines:
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError("no thread count")
