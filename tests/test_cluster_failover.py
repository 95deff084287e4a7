"""A group of three real kord servers electing their primary through a real etcd: one primary,
its writes on the replicas; a primary killed under write load is replaced within ttl + 2 s
without losing an acknowledged write and comes back as a replica; a paused primary answers
nothing as a success once it wakes. The clients keep a history of every write (what, to
whom, when sent, when and how answered) and the checks read that history."""

from __future__ import annotations

import itertools
import signal
import socket
import threading
import time
from dataclasses import dataclass

import pytest

from cluster_harness import Etcd, free_port, http_status, need
from kord_harness import OKAY, Background, Client, code, packet, wait_until

TTL = 2
FAILOVER = TTL + 2  # seconds from losing the primary to another member answering /primary
NOT_PRIMARY = code("err-not-primary")
READONLY = code("err-readonly-replica")
# Longer than any pause of a test: an answer that comes late is still seen (and checked).
CLIENT_TIMEOUT = 3 * TTL + 2


@pytest.fixture(scope="module")
def etcd(tmp_path_factory):
    need("etcd")
    server = Etcd(tmp_path_factory.mktemp("etcd"))
    yield server
    server.stop()
    print(f"--- etcd.log\n{server.output()[-3000:]}")


class Member:
    """One kord of the group, on free loopback ports; restartable in the same directory."""

    def __init__(self, kord_factory, etcd_url: str, group: str, index: int, syncreplicas: int):
        self.factory = kord_factory
        self.index = index
        self.port = free_port()
        self.metrics = free_port()
        self.args = ["--port", str(self.port), "--noart", "--nosave",
                     "--advertise", f"127.0.0.1:{self.port}",
                     "--metrics", f"127.0.0.1:{self.metrics}",
                     "--replicalisten", f"127.0.0.1:{free_port()}",
                     "--cluster", etcd_url, "--group", group, "--clusterttl", str(TTL),
                     "--syncreplicas", str(syncreplicas), "--synctimeout", "1000"]
        self.server = kord_factory(*self.args, name=f"member{index}")

    def restart(self):
        self.server.pid_file().unlink(missing_ok=True)  # left by a kill -9
        self.server = self.factory(*self.args, name=f"member{self.index}-again",
                                   workdir=self.server.workdir)

    def check(self, path: str) -> bool:
        return http_status(self.metrics, path, timeout=0.5) == 200

    def client(self, timeout: float = 5.0) -> Client:
        return Client.connect("127.0.0.1", self.port, timeout=timeout)


@pytest.fixture
def syncreplicas():
    """Writes wait for one replica's confirmation unless a test says otherwise."""
    return 1


@pytest.fixture
def group(request, kord_factory, etcd, syncreplicas):
    name = "".join(ch if ch.isalnum() else "-" for ch in request.node.name)[:60]
    return [Member(kord_factory, etcd.url, name, i, syncreplicas) for i in range(3)]


def the_primary(members, timeout: float = 15.0) -> Member:
    """The one member answering /primary once exactly one does (and the others /replica)."""
    def settled():
        primaries = [m for m in members if m.check("/primary")]
        replicas = [m for m in members if m.check("/replica")]
        if len(primaries) == 1 and len(replicas) == len(members) - 1:
            return primaries[0]
        return None
    return wait_until(settled, timeout=timeout, what="one primary and ready replicas")


@dataclass
class Write:
    key: str
    member: int  # the index of the member it was sent to
    sent: float
    answered: float | None = None
    answer: bytes | None = None  # None: no answer (connection lost or timed out)


class History:
    """Every write the clients sent, with its answer; shared by the load's threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.writes: list[Write] = []

    def add(self, w: Write) -> None:
        with self.lock:
            self.writes.append(w)

    def acknowledged(self) -> list[Write]:
        with self.lock:
            return [w for w in self.writes if w.answer == OKAY]

    def check_no_two_primaries_acknowledged_at_once(self) -> None:
        """The stretches in which each member acknowledged writes (from the first send to the
        last answer) do not overlap."""
        spans = {}
        for w in self.acknowledged():
            first, last = spans.get(w.member, (w.sent, w.answered))
            spans[w.member] = (min(first, w.sent), max(last, w.answered))
        ordered = sorted(spans.items(), key=lambda item: item[1][0])
        for (a, (_, a_last)), (b, (b_first, _)) in itertools.pairwise(ordered):
            assert a_last < b_first, (
                f"member{a} acknowledged until {a_last:.3f} and member{b} from {b_first:.3f}")


class Load(Background):
    """Writers of unique keys to whichever member answers /primary, logging into `history`."""

    def __init__(self, members, history: History, writers: int = 2):
        super().__init__(*[(i,) for i in range(writers)])
        self.members = members
        self.history = history

    def _find_primary(self):
        for m in self.members:
            if m.check("/primary"):
                return m
        return None

    def _run(self, writer: int):
        con, member = None, None
        for n in itertools.count():
            if self.stop.is_set():
                break
            if con is None:
                member = self._find_primary()
                if member is None:
                    time.sleep(0.05)
                    continue
                try:
                    con = member.client(timeout=CLIENT_TIMEOUT)
                except OSError:
                    time.sleep(0.05)
                    continue
            w = Write(f"w{writer}-{n}", member.index, time.monotonic())
            try:
                w.answer = con.query("SET", w.key, "v")
                w.answered = time.monotonic()
            except (OSError, ConnectionError):
                con.close()
                con = None
            self.history.add(w)
            if w.answer is not None and w.answer != OKAY:
                con.close()
                con = None
                time.sleep(0.02)
        if con is not None:
            con.close()


def missing_on(member: Member, writes: list[Write]) -> list[str]:
    """The keys of `writes` that `member` does not hold."""
    keys = [w.key for w in writes]
    missing = []
    with member.client() as c:
        for i in range(0, len(keys), 500):
            batch = keys[i:i + 500]
            missing += [k for k, v in zip(batch, c.value("MGET", *batch)) if v != b"v"]
    return missing


def wait_rejoined_as_replica(member: Member) -> None:
    wait_until(lambda: member.check("/replica"), timeout=15, what=f"member{member.index} ready "
               "as a replica")
    with member.client() as c:
        assert c.query("SET", "refused", "x") == READONLY


def test_a_group_elects_one_primary_whose_writes_reach_the_replicas(group):
    """Exactly one member answers /primary (and keeps doing so), the others are ready
    replicas that refuse writes and hold every write the primary acknowledged."""
    primary = the_primary(group)
    replicas = [m for m in group if m is not primary]
    with primary.client() as c:
        for i in range(100):
            assert c.query("SET", f"k{i}", "v") == OKAY, i
    time.sleep(TTL)  # over a few renewals nothing changes
    assert [m.check("/primary") for m in group].count(True) == 1
    assert primary.check("/primary")
    written = [Write(f"k{i}", primary.index, 0.0) for i in range(100)]
    for r in replicas:
        assert r.check("/replica")
        assert missing_on(r, written) == []
        with r.client() as c:
            assert c.query("SET", "k0", "other") == READONLY


def test_a_killed_primary_is_replaced_without_losing_an_acknowledged_write(group):
    """kill -9 of the primary under write load: another member answers /primary within
    ttl + 2 s, every write acknowledged before or after is on the new primary, no two members
    acknowledged in the same stretch of time, and the old primary restarted rejoins as a
    replica."""
    first = the_primary(group)
    history = History()
    with Load(group, history) as load:
        wait_until(lambda: len(history.acknowledged()) >= 50, timeout=10,
                   what="writes acknowledged before the kill")
        first.server.proc.send_signal(signal.SIGKILL)
        killed = time.monotonic()
        first.server.proc.wait(timeout=10)
        rest = [m for m in group if m is not first]
        second = wait_until(lambda: next((m for m in rest if m.check("/primary")), None),
                            timeout=FAILOVER + 5, interval=0.02, what="a new primary")
        took = time.monotonic() - killed
        wait_until(lambda: any(w.member == second.index for w in history.acknowledged()),
                   timeout=10, what="writes acknowledged by the new primary")
        time.sleep(0.3)
    assert not load.hung()
    assert took < FAILOVER, f"the new primary took over after {took:.1f} s"

    acked = history.acknowledged()
    assert {w.member for w in acked} == {first.index, second.index}
    assert missing_on(second, acked) == []
    history.check_no_two_primaries_acknowledged_at_once()

    first.restart()
    wait_rejoined_as_replica(first)
    assert second.check("/primary")
    assert missing_on(first, acked) == []


@pytest.mark.parametrize("syncreplicas", [1, 0])
def test_a_paused_primary_acknowledges_nothing_it_read_while_paused(group, syncreplicas):
    """SIGSTOP of the primary for 2 x ttl, then SIGCONT: no write sent to it while it was
    paused (on connections opened before, some pipelined) is answered as a success, and none
    after it woke, whether its answers wait for a replica or not; with syncreplicas 1 every
    acknowledged write is on the new primary; the old one rejoins as a replica."""
    first = the_primary(group)
    history = History()
    waiting = [first.client(timeout=CLIENT_TIMEOUT) for _ in range(4)]
    for i, con in enumerate(waiting):
        assert con.query("SET", f"warm{i}", "v") == OKAY
    with Load(group, history) as load:
        wait_until(lambda: len(history.acknowledged()) >= 30, timeout=10,
                   what="writes acknowledged before the pause")
        first.server.proc.send_signal(signal.SIGSTOP)
        wait_until(lambda: first.server.proc.poll() is None and _stopped(first.server.proc.pid),
                   timeout=5, what="the primary to stop")
        stopped = time.monotonic()
        # Sent while it is paused: read by it only once it wakes.
        paused_writes = []
        for i, con in enumerate(waiting):
            keys = [f"p{i}-{j}" for j in range(1 + 2 * i)]  # 1, 3, 5, 7 pipelined
            sent = time.monotonic()
            con.send(b"".join(packet("SET", k, "v") for k in keys))
            paused_writes.append((con, [Write(k, first.index, sent) for k in keys]))
        rest = [m for m in group if m is not first]
        second = wait_until(lambda: next((m for m in rest if m.check("/primary")), None),
                            timeout=FAILOVER + 5, interval=0.02, what="a new primary")
        time.sleep(max(0.0, stopped + 2 * TTL - time.monotonic()))
        woke = time.monotonic()
        first.server.proc.send_signal(signal.SIGCONT)
        for con, writes in paused_writes:
            for w in writes:
                try:
                    w.answer = con.read_packet()
                    w.answered = time.monotonic()
                except (OSError, ConnectionError):
                    break
            for w in writes:
                history.add(w)
            con.close()
        wait_until(lambda: any(w.member == second.index for w in history.acknowledged()),
                   timeout=10, what="writes acknowledged by the new primary")
    assert not load.hung()

    sent_while_paused = [w for w in history.writes
                         if w.member == first.index and w.sent > stopped]
    assert [w for w in sent_while_paused if w.answer == OKAY] == []
    # Each one was read after it woke and refused: as by a server that is no longer primary,
    # or (when its election had already told it to follow the new primary) by a replica.
    pipelined = [w for _, writes in paused_writes for w in writes]
    assert [w for w in pipelined if w.answer not in (NOT_PRIMARY, READONLY)] == []
    acked_after_wake = [w for w in history.acknowledged()
                        if w.member == first.index and w.answered > woke]
    assert acked_after_wake == []
    history.check_no_two_primaries_acknowledged_at_once()
    acked = history.acknowledged()
    if syncreplicas > 0:
        assert missing_on(second, acked) == []
    wait_rejoined_as_replica(first)
    if syncreplicas > 0:
        assert missing_on(first, acked) == []


def _stopped(pid: int) -> bool:
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"
