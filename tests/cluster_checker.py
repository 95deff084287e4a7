"""A randomised fault checker for a group of three kord servers behind haproxy, with one etcd.

It runs a mixed load through haproxy (writes of fresh keys, increasing updates of counter
keys, reads of keys written before), applies a seeded schedule of faults one at a time with
recovery in between, then heals everything, reads every key from the final primary and checks
the history (see checker_history.py). The schedule is printed as it runs and follows only from
the seed, so a run can be repeated.

Which server answered a request: haproxy's session table (`show sess` on its stats socket)
names the server behind each client connection, and a connection stays with that server for
its life. Its term at the time comes from the server's own metrics (kord_cluster_is_primary,
kord_cluster_term), polled by a monitor thread.

The fault that cuts the primary off from etcd and from the replicas needs a network namespace
and nftables: the whole run then takes place in a namespace of its own (entered by the calling
thread, which starts every process and thread), etcd listens on one client port per server,
and rules drop the primary's etcd port and its replication port, while haproxy still reaches
its client and health ports. Where that is not possible the fault is skipped, with the reason.

Usable from pytest (`run(Settings(...))`) and as a script:
    python3 tests/cluster_checker.py --seed N --duration SECONDS [--syncreplicas 0|1] [--ttl S]
"""

from __future__ import annotations

import argparse
import ctypes
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
try:
    import pytest  # noqa: F401  (the harness modules take their marks and skips from it)
except ImportError:  # run as a script by an interpreter without pytest: marks do nothing
    import types
    sys.modules["pytest"] = types.SimpleNamespace(
        mark=types.SimpleNamespace(xdist_group=lambda name: None))

from checker_history import NIL, OK, Fault, Op, Poll, Roles, check, summary  # noqa: E402
from cluster_harness import Process, free_port, haproxy_config, http_status  # noqa: E402
from kord_harness import Client, Code, KordServer, decode_response, packet  # noqa: E402

KINDS = ("kill-primary", "pause-primary", "kill-replica", "etcd-down", "double-failover",
         "partition-primary")
SETTLE_TIMEOUT = 30.0


@dataclass
class Settings:
    seed: int = 1
    duration: float = 0.0  # 0: each fault kind once
    syncreplicas: int = 1
    ttl: int = 2
    clients: int = 3
    workdir: Path | None = None
    log: object = print  # where the schedule and the summary are written


def which(program: str) -> str | None:
    return shutil.which(program) or (f"/usr/sbin/{program}"
                                     if Path(f"/usr/sbin/{program}").exists() else None)


# -- a network namespace of the run's own ------------------------------------------------------


class Namespace:
    """Moves the calling thread into a fresh network namespace (and back at the end); what it
    starts afterwards, processes and threads, is in it too."""

    CLONE_NEWNET = 0x40000000

    def __init__(self):
        self.reason: str | None = None
        self._home: int | None = None
        self.nft = which("nft")

    def enter(self) -> bool:
        ip = which("ip")
        if os.geteuid() != 0 or ip is None or self.nft is None:
            self.reason = "cutting links needs root, ip and nft (iproute2 and nftables)"
            return False
        libc = ctypes.CDLL(None, use_errno=True)
        self._home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        if libc.unshare(self.CLONE_NEWNET) != 0:
            self.reason = f"cannot make a network namespace: {os.strerror(ctypes.get_errno())}"
            os.close(self._home)
            self._home = None
            return False
        try:
            subprocess.run([ip, "link", "set", "lo", "up"], check=True, capture_output=True,
                           timeout=10)
            self._nft("add table inet kordcheck\ndelete table inet kordcheck\n")
        except (subprocess.SubprocessError, OSError) as e:
            err = getattr(e, "stderr", b"") or b""
            self.reason = f"nftables does not work here: {err.decode(errors='replace').strip()}"
            self.leave()
            return False
        return True

    def leave(self) -> None:
        if self._home is not None:
            libc = ctypes.CDLL(None, use_errno=True)
            libc.setns(self._home, self.CLONE_NEWNET)
            os.close(self._home)
            self._home = None

    def _nft(self, rules: str) -> None:
        subprocess.run([self.nft, "-f", "-"], input=rules.encode(), check=True,
                       capture_output=True, timeout=10)

    def cut(self, ports: list[int]) -> None:
        """Drops every packet to or from any of `ports` until `heal()`."""
        body = "".join(f"  tcp dport {p} drop\n  tcp sport {p} drop\n" for p in ports)
        self._nft("table inet kordcut {\n chain output {\n  type filter hook output priority 0;"
                  f"\n{body} }}\n}}\n")

    def heal(self) -> None:
        subprocess.run([self.nft, "delete", "table", "inet", "kordcut"], capture_output=True,
                       timeout=10)


# -- the processes -------------------------------------------------------------------------------


class Etcd(Process):
    """A one-member etcd listening on one client port per server (so that one server can be cut
    off from it alone); restartable on the same ports and data."""

    def __init__(self, workdir: Path, clients: int):
        self.workdir = workdir
        workdir.mkdir(parents=True, exist_ok=True)
        shm = Path("/dev/shm")
        self.data = Path(tempfile.mkdtemp(prefix="kord-check-etcd-",
                                          dir=shm if os.access(shm, os.W_OK) else workdir))
        self.ports = [free_port() for _ in range(clients)]
        self.peer = f"http://127.0.0.1:{free_port()}"
        self.urls = [f"http://127.0.0.1:{p}" for p in self.ports]
        self.starts = 0
        self.start()

    def start(self) -> None:
        self.starts += 1
        super().__init__([which("etcd"), "--data-dir", str(self.data / "data"),
                          "--listen-client-urls", ",".join(self.urls),
                          "--advertise-client-urls", self.urls[0],
                          "--listen-peer-urls", self.peer,
                          "--initial-advertise-peer-urls", self.peer,
                          "--initial-cluster", f"default={self.peer}"],
                         self.workdir / f"etcd-{self.starts}.log")
        deadline = time.monotonic() + 15
        while http_status(self.ports[0], "/health") != 200:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError(f"etcd did not start:\n{self.output()[-3000:]}")
            time.sleep(0.05)

    def kill(self) -> None:
        self.signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        self._out.close()

    def remove(self) -> None:
        shutil.rmtree(self.data, ignore_errors=True)


class Member:
    """One kord of the group, named as in examples/haproxy.cfg; restartable in its directory."""

    def __init__(self, workdir: Path, name: str, etcd_url: str, settings: Settings):
        self.name = name
        self.workdir = workdir / name
        self.logdir = workdir
        self.port, self.metrics, self.replication = free_port(), free_port(), free_port()
        self.args = ["--port", str(self.port), "--noart", "--nosave",
                     "--advertise", f"127.0.0.1:{self.port}",
                     "--metrics", f"127.0.0.1:{self.metrics}",
                     "--replicalisten", f"127.0.0.1:{self.replication}",
                     "--cluster", etcd_url, "--group", "checked",
                     "--clusterttl", str(settings.ttl),
                     "--syncreplicas", str(settings.syncreplicas), "--synctimeout", "1000"]
        self.starts = 0
        self.server: KordServer | None = None
        self.start()

    def start(self) -> None:
        self.starts += 1
        pid_file = self.workdir / ".kor_pid"
        pid_file.unlink(missing_ok=True)  # left behind by a kill -9
        self.server = KordServer(self.workdir, self.args, name=f"{self.name}-{self.starts}",
                                 logdir=self.logdir)
        self.server.start()

    def signal(self, sig: int) -> None:
        if self.server.running():
            self.server.proc.send_signal(sig)

    def kill(self) -> None:
        self.signal(signal.SIGKILL)
        self.server.proc.wait(timeout=10)

    def alive(self) -> bool:
        return self.server.running()

    def check(self, path: str) -> bool:
        return http_status(self.metrics, path, timeout=0.5) == 200

    def role(self) -> tuple[bool, int] | None:
        """(is primary, term) from the metrics; None when they do not answer."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics}/metrics",
                                        timeout=0.5) as r:
                text = r.read().decode()
        except OSError:
            return None
        values = {}
        for line in text.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] in ("kord_cluster_is_primary", "kord_cluster_term"):
                values[parts[0]] = int(float(parts[1]))
        if len(values) != 2:
            return None
        return values["kord_cluster_is_primary"] == 1, values["kord_cluster_term"]


class Proxy(Process):
    """haproxy with examples/haproxy.cfg's layout on free ports, and a stats socket that tells
    which server is behind each client connection."""

    def __init__(self, workdir: Path, members: list[Member]):
        workdir.mkdir(parents=True, exist_ok=True)
        self.primary_port, self.replica_port = free_port(), free_port()
        self.stats = workdir / "stats.sock"
        replace = {"127.0.0.1:2000": f"127.0.0.1:{self.primary_port}",
                   "127.0.0.1:2001": f"127.0.0.1:{self.replica_port}",
                   "    maxconn 4096\n": f"    maxconn 4096\n    stats socket {self.stats}\n"}
        for member, (client, check_port) in zip(members, [(2003, 9101), (2013, 9111),
                                                          (2023, 9121)]):
            replace[f"127.0.0.1:{client} "] = f"127.0.0.1:{member.port} "
            replace[f"port {check_port}"] = f"port {member.metrics}"
        cfg = workdir / "haproxy.cfg"
        cfg.write_text(haproxy_config(replace))
        super().__init__([which("haproxy"), "-f", str(cfg), "-db"], workdir / "haproxy.log")
        deadline = time.monotonic() + 10
        while not self.stats.exists():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError(f"haproxy did not start:\n{self.output()}")
            time.sleep(0.05)

    def server_of(self, local_port: int) -> str | None:
        """The server behind the client connection from `local_port`, per `show sess`."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(2)
                s.connect(str(self.stats))
                s.sendall(b"show sess\n")
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
        except OSError:
            return None
        needle = f"src=127.0.0.1:{local_port} "
        for line in data.decode(errors="replace").splitlines():
            if needle in line:
                for word in line.split():
                    if word.startswith("srv="):
                        name = word[4:]
                        return None if name in ("", "<none>") else name
        return None


# -- the load ------------------------------------------------------------------------------------


class Load:
    """Client threads through haproxy, each logging every request it sends."""

    def __init__(self, proxy: Proxy, settings: Settings):
        self.proxy = proxy
        self.timeout = 2 * settings.ttl + 2
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.ops: list[Op] = []
        self.written: list[str] = []  # keys with an acknowledged write, for the reads
        self.threads = [threading.Thread(target=self._run, args=(i, "primary", settings.seed),
                                         daemon=True) for i in range(settings.clients)]
        self.threads.append(threading.Thread(target=self._run,
                                             args=(settings.clients, "replica", settings.seed),
                                             daemon=True))

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=self.timeout + 5)

    def hung(self) -> bool:
        return any(t.is_alive() for t in self.threads)

    def acknowledged_since(self, since: float) -> int:
        with self.lock:
            return sum(1 for o in self.ops if o.acknowledged and o.sent >= since)

    def _connect(self, via: str) -> tuple[Client, str | None] | None:
        port = self.proxy.primary_port if via == "primary" else self.proxy.replica_port
        try:
            con = Client.connect("127.0.0.1", port, timeout=self.timeout)
            # A first answer shows that haproxy has picked a server and connected to it.
            if decode_response(con.query("HEYA"))[0] != b"HEY!":
                con.close()
                return None
        except (OSError, ConnectionError, ValueError):
            return None
        return con, self.proxy.server_of(con.sock.getsockname()[1])

    def _run(self, client: int, via: str, seed: int) -> None:
        rng = random.Random(seed * 1000 + client)
        con, server = None, None
        counters: list[list] = []  # [key, last value number] of this client's counter keys
        serial = 0
        while not self.stop.is_set():
            if con is None:
                got = self._connect(via)
                if got is None:
                    time.sleep(0.02)
                    continue
                con, server = got
            serial += 1
            roll = rng.random()
            if via == "replica" or roll < 0.3:
                with self.lock:
                    key = rng.choice(self.written) if self.written else None
                if key is None or via == "replica":
                    time.sleep(0.01)  # the reads of replicas need not crowd out the rest
                if key is None:
                    continue
                op = Op("get", key, None, client, via, server, time.monotonic())
                args = ("GET", key)
            elif roll < 0.5 and counters:
                slot = rng.choice(counters)
                slot[1] += 1
                op = Op("update", slot[0], f"{slot[0]}:{slot[1]}", client, via, server,
                        time.monotonic())
                args = ("UPDATE", op.key, op.value)
            else:
                new_counter = roll > 0.9 and len(counters) < 5
                key = f"{'c' if new_counter else 'k'}{client}-{serial}"
                op = Op("set", key, f"{key}:0", client, via, server, time.monotonic())
                args = ("SET", key, op.value)
            try:
                answer = decode_response(con.query(*args))[0]
                op.answered = time.monotonic()
            except (OSError, ConnectionError, ValueError):
                answer = None
            if answer is None:
                op.outcome = None
            elif isinstance(answer, Code):
                op.outcome = {"0": OK, "1": NIL}.get(answer.text, answer.text)
            elif op.kind == "get" and isinstance(answer, bytes):
                op.outcome, op.value = OK, answer.decode()
            else:
                op.outcome = f"unexpected {answer!r}"
            if op.kind == "get" and op.outcome == NIL:
                op.value = None
            with self.lock:
                self.ops.append(op)
                if op.acknowledged and op.kind == "set":
                    self.written.append(op.key)
            if op.acknowledged and op.kind == "set" and op.key.startswith("c"):
                counters.append([op.key, 0])
            if op.outcome not in (OK, NIL):
                con.close()
                con = None
                time.sleep(0.02)
        if con is not None:
            con.close()


class Monitor:
    """Polls every server's role and term from its metrics, every `interval` seconds."""

    def __init__(self, members: list[Member], interval: float = 0.1):
        self.members = members
        self.interval = interval
        self.roles = Roles()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=10)

    def _run(self):
        while not self.stop.is_set():
            for m in self.members:
                sent = time.monotonic()
                got = m.role()
                if got is not None:
                    self.roles.add(m.name, Poll(sent, time.monotonic(), *got))
            self.stop.wait(self.interval)


# -- the run -------------------------------------------------------------------------------------


class Run:
    def __init__(self, settings: Settings, workdir: Path):
        self.s = settings
        self.workdir = workdir
        self.rng = random.Random(settings.seed)
        self.log = settings.log
        self.violations: list[str] = []
        self.faults: list[Fault] = []
        self.ns = Namespace()
        self.netns = self.ns.enter()
        if not self.netns:
            self.log(f"skipping partition-primary: {self.ns.reason}")
        self.started: list = []
        self.etcd = Etcd(workdir / "etcd", 3)
        self.started.append(self.etcd)
        self.members = [Member(workdir / "members", f"kord{i + 1}", self.etcd.urls[i], settings)
                        for i in range(3)]
        self.proxy = Proxy(workdir / "haproxy", self.members)
        self.paused: list = []
        self.limit = settings.ttl + 3

    # waits ---------------------------------------------------------------------------------

    def primary(self) -> Member | None:
        found = [m for m in self.members if m.alive() and m.check("/primary")]
        return found[0] if len(found) == 1 else None

    def settle(self, what: str) -> Member | None:
        """Waits until one server is primary and the two others are ready replicas."""
        deadline = time.monotonic() + SETTLE_TIMEOUT
        while time.monotonic() < deadline:
            p = self.primary()
            if p is not None and all(m.alive() and m.check("/replica")
                                     for m in self.members if m is not p):
                return p
            time.sleep(0.05)
        self.violations.append(f"the group did not settle within {SETTLE_TIMEOUT} s {what}")
        return None

    def await_ack(self, load: Load, since: float, what: str) -> None:
        deadline = since + self.limit + 10
        while load.acknowledged_since(since) == 0:
            if time.monotonic() > deadline:
                self.violations.append(f"no write acknowledged within {self.limit + 10} s "
                                       f"{what}")
                return
            time.sleep(0.02)

    def new_primary(self, old: Member, what: str) -> Member | None:
        deadline = time.monotonic() + self.limit + 10
        while time.monotonic() < deadline:
            p = self.primary()
            if p is not None and p is not old:
                return p
            time.sleep(0.02)
        self.violations.append(f"no other server became primary {what}")
        return None

    def fault(self, kind: str, started: float, measure_from: float | None = None,
              detail: str = "") -> Fault:
        f = Fault(kind, started, started if measure_from is None else measure_from, detail)
        self.faults.append(f)
        return f

    # the faults ------------------------------------------------------------------------------

    def kill_primary(self, load: Load, p: Member) -> None:
        p.kill()
        f = self.fault("kill-primary", time.monotonic(), detail=p.name)
        self.new_primary(p, f"after {p.name} was killed")
        self.await_ack(load, f.started, f"after {p.name} was killed")
        time.sleep(self.rng.uniform(0.2, 1.5))
        p.start()

    def pause_primary(self, load: Load, p: Member) -> None:
        p.server.proc.send_signal(signal.SIGSTOP)
        self.paused.append(p)
        f = self.fault("pause-primary", time.monotonic(), detail=p.name)
        time.sleep(2 * self.s.ttl)
        p.signal(signal.SIGCONT)
        self.paused.remove(p)
        self.await_ack(load, f.started, f"after {p.name} was paused")

    def kill_replica(self, load: Load, p: Member) -> None:
        r = self.rng.choice([m for m in self.members if m is not p])
        r.kill()
        f = self.fault("kill-replica", time.monotonic(), detail=r.name)
        time.sleep(self.rng.uniform(0.3, 1.5))
        r.start()
        self.await_ack(load, f.started, f"after {r.name} was killed")

    def etcd_down(self, load: Load, p: Member) -> None:
        how = self.rng.choice(["stop", "kill"])
        down = self.rng.uniform(self.s.ttl + 0.5, 2 * self.s.ttl + 1)
        started = time.monotonic()
        if how == "stop":
            self.etcd.signal(signal.SIGSTOP)
            self.paused.append(self.etcd)
        else:
            self.etcd.kill()
        time.sleep(down)
        if how == "stop":
            self.etcd.signal(signal.SIGCONT)
            self.paused.remove(self.etcd)
        else:
            self.etcd.start()
        back = time.monotonic()
        f = self.fault("etcd-down", started, back, f"({how}, {down:.1f} s)")
        self.await_ack(load, f.measure_from, "after etcd came back")

    def double_failover(self, load: Load, p: Member) -> None:
        for turn in (1, 2):
            p.kill()
            f = self.fault("double-failover", time.monotonic(), detail=f"{turn}/2 {p.name}")
            nxt = self.new_primary(p, f"after {p.name} was killed")
            self.await_ack(load, f.started, f"after {p.name} was killed")
            p.start()
            if nxt is None or turn == 2:
                return
            if self.settle(f"after {p.name} came back") is None:
                return
            p = nxt

    def partition_primary(self, load: Load, p: Member) -> None:
        index = self.members.index(p)
        self.ns.cut([self.etcd.ports[index], p.replication])
        f = self.fault("partition-primary", time.monotonic(), detail=p.name)
        try:
            self.new_primary(p, f"after {p.name} was cut off")
            self.await_ack(load, f.started, f"after {p.name} was cut off")
            time.sleep(self.rng.uniform(0.5, self.s.ttl))
        finally:
            self.ns.heal()

    # the schedule ----------------------------------------------------------------------------

    def schedule(self):
        kinds = [k for k in KINDS if self.netns or k != "partition-primary"]
        first = kinds[:]
        self.rng.shuffle(first)
        yield from first
        while True:
            yield self.rng.choice(kinds)

    def run(self) -> int:
        s = self.s
        self.log(f"seed {s.seed}, duration {s.duration} s, syncreplicas {s.syncreplicas}, "
                 f"ttl {s.ttl}")
        if self.settle("at start") is None:
            return self.finish(None, Roles())
        with Monitor(self.members) as monitor, Load(self.proxy, s) as load:
            self.await_ack(load, time.monotonic(), "at start")
            begun = time.monotonic()
            for n, kind in enumerate(self.schedule(), 1):
                if s.duration <= 0 and n > len(KINDS) - (not self.netns):
                    break
                if s.duration > 0 and time.monotonic() - begun > s.duration:
                    break
                p = self.settle(f"before fault {n}")
                if p is None:
                    break
                # A little load on the settled group before the next fault.
                self.await_ack(load, time.monotonic(), f"before fault {n}")
                self.log(f"fault {n}: {kind} (primary {p.name})")
                getattr(self, kind.replace("-", "_"))(load, p)
            self.heal()
            final = self.settle("at the end")
            since = time.monotonic()
            if final is not None:
                self.await_ack(load, since, "at the end")
        if load.hung():
            self.violations.append("a client thread did not stop (a request hung)")
        time.sleep(0.2)
        return self.finish(final, monitor.roles, load.ops)

    def heal(self) -> None:
        if self.netns:
            self.ns.heal()
        for p in list(self.paused):
            p.signal(signal.SIGCONT)
        self.paused.clear()
        if self.etcd.proc.poll() is not None:
            self.etcd.start()
        for m in self.members:
            if not m.alive():
                m.start()

    def finish(self, final_primary: Member | None, roles: Roles, ops=()) -> int:
        ops = list(ops)
        final: dict[str, str | None] = {}
        if final_primary is not None:
            keys = sorted({o.key for o in ops})
            with Client.connect("127.0.0.1", final_primary.port, timeout=10) as c:
                for i in range(0, len(keys), 500):
                    batch = keys[i:i + 500]
                    got = decode_response(c.query("MGET", *batch))[0]
                    final.update({k: v.decode() if isinstance(v, bytes) else None
                                  for k, v in zip(batch, got)})
        else:
            self.violations.append("no final primary: the table could not be checked")
        self.save(ops, roles)
        report = check(ops, final, roles, self.faults, self.limit,
                       lost_is_violation=self.s.syncreplicas > 0)
        report.violations[:0] = self.violations
        self.log(summary(ops, self.faults, report))
        return 1 if report.violations else 0

    def save(self, ops: list[Op], roles: Roles) -> None:
        """The whole history beside the servers' logs, for a look after a failed run."""
        with open(self.workdir / "history.txt", "w") as out:
            for f in self.faults:
                out.write(f"fault {f.kind} {f.detail} at {f.started:.3f} "
                          f"measured from {f.measure_from:.3f}\n")
            for name, polls in sorted(roles.polls.items()):
                for p in polls:
                    out.write(f"poll {name} {p.sent:.3f} {p.answered:.3f} "
                              f"{'primary' if p.primary else 'other'} term {p.term}\n")
            for o in sorted(ops, key=lambda o: o.sent):
                answered = "-" if o.answered is None else f"{o.answered:.3f}"
                out.write(f"op {o.sent:.3f} {answered} client {o.client} {o.via} {o.server} "
                          f"{o.kind} {o.key} {o.value} {o.outcome}\n")

    def stop(self) -> None:
        for m in self.members:
            if m.server is not None:
                m.server.kill()
        self.proxy.stop()
        self.etcd.stop()
        self.etcd.remove()
        if self.netns:
            self.ns.heal()
        self.ns.leave()


def run(settings: Settings) -> int:
    """Runs the checker; returns 0 when the history passes every check, 1 otherwise."""
    workdir = settings.workdir or Path(tempfile.mkdtemp(prefix="kord-checker-"))
    workdir.mkdir(parents=True, exist_ok=True)
    r = None
    try:
        r = Run(settings, workdir)
        return r.run()
    finally:
        if r is not None:
            r.stop()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    parser.add_argument("--duration", type=float, default=0.0,
                        help="seconds of faults (0: each kind once)")
    parser.add_argument("--syncreplicas", type=int, choices=(0, 1), default=1)
    parser.add_argument("--ttl", type=int, default=2)
    parser.add_argument("--clients", type=int, default=3)
    parser.add_argument("--workdir", type=Path, help="where the logs go (default: a temp dir)")
    a = parser.parse_args(argv)
    return run(Settings(seed=a.seed, duration=a.duration, syncreplicas=a.syncreplicas,
                        ttl=a.ttl, clients=a.clients, workdir=a.workdir))


if __name__ == "__main__":
    sys.exit(main())
