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
import random
import signal
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
try:
    import pytest  # noqa: F401  (the harness modules take their marks and skips from it)
except ImportError:  # run as a script by an interpreter without pytest: marks do nothing
    import types
    sys.modules["pytest"] = types.SimpleNamespace(
        mark=types.SimpleNamespace(xdist_group=lambda name: None))

from checker_group import Etcd, Member, Namespace, Proxy  # noqa: E402
from checker_history import Fault, Op, Roles, check, summary  # noqa: E402
from checker_load import Load, Monitor  # noqa: E402
from kord_harness import Client, decode_response  # noqa: E402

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
        self.netns = False
        self.etcd: Etcd | None = None
        self.members: list[Member] = []
        self.proxy: Proxy | None = None
        self.paused: list = []
        self.limit = settings.ttl + 3

    def start(self) -> None:
        self.netns = self.ns.enter()
        if not self.netns:
            self.log(f"skipping partition-primary: {self.ns.reason}")
        self.etcd = Etcd(self.workdir / "etcd", 3)
        self.etcd.start()
        for i in range(3):
            self.members.append(Member(self.workdir / "members", f"kord{i + 1}",
                                       self.etcd.urls[i], self.s.ttl, self.s.syncreplicas))
            self.members[-1].start()
        self.proxy = Proxy(self.workdir / "haproxy", self.members)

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
        while not load.acknowledged_since(since):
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
              detail: str = "", hit: Member | None = None) -> Fault:
        f = Fault(kind, started, started if measure_from is None else measure_from, detail,
                  excluded=None if hit is None else hit.name)
        self.faults.append(f)
        return f

    # the faults ------------------------------------------------------------------------------

    def kill_primary(self, load: Load, p: Member) -> None:
        p.kill()
        f = self.fault("kill-primary", time.monotonic(), detail=p.name, hit=p)
        self.new_primary(p, f"after {p.name} was killed")
        self.await_ack(load, f.started, f"after {p.name} was killed")
        time.sleep(self.rng.uniform(0.2, 1.5))
        p.start()

    def pause_primary(self, load: Load, p: Member) -> None:
        p.server.proc.send_signal(signal.SIGSTOP)
        self.paused.append(p)
        f = self.fault("pause-primary", time.monotonic(), detail=p.name, hit=p)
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
            f = self.fault("double-failover", time.monotonic(), detail=f"{turn}/2 {p.name}",
                           hit=p)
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
        f = self.fault("partition-primary", time.monotonic(), detail=p.name, hit=p)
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
                 f"ttl {s.ttl}; logs and history in {self.workdir}")
        if self.settle("at start") is None:
            return self.finish(None, Roles())
        with Monitor(self.members) as monitor, Load(self.proxy, s.ttl, s.clients, s.seed) as load:
            self.await_ack(load, time.monotonic(), "at start")
            begun = time.monotonic()
            for n, kind in enumerate(self.schedule(), 1):
                if s.duration <= 0 and n > len(KINDS) - (not self.netns):
                    break
                if s.duration > 0 and time.monotonic() - begun > s.duration:
                    break
                p = self.settle(f"before fault {n}")
                self.settled()
                if p is None:
                    break
                # A little load on the settled group before the next fault.
                self.await_ack(load, time.monotonic(), f"before fault {n}")
                self.log(f"fault {n}: {kind} (primary {p.name})")
                getattr(self, kind.replace("-", "_"))(load, p)
            self.heal()
            final = self.settle("at the end")
            self.settled()
            since = time.monotonic()
            if final is not None:
                self.await_ack(load, since, "at the end")
        if load.hung():
            self.violations.append("a client thread did not stop (a request hung)")
        return self.finish(final, monitor.roles, load.ops)

    def settled(self) -> None:
        for f in self.faults:
            f.ended = f.ended or time.monotonic()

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
                term = (roles.term_at(o.server, o.answered)
                        if o.server is not None and o.answered is not None else None)
                out.write(f"op {o.sent:.3f} {answered} client {o.client} {o.via} {o.server} "
                          f"{o.kind} {o.key} {o.value} {o.outcome} term {term}\n")

    def stop(self) -> None:
        """Stops every process it started, by its PID."""
        for m in self.members:
            if m.server is not None and m.server.proc is not None:
                m.server.kill()
        if self.proxy is not None:
            self.proxy.stop()
        if self.etcd is not None:
            self.etcd.stop()
            self.etcd.remove()
        if self.netns:
            self.ns.heal()
        self.ns.leave()


def run(settings: Settings) -> int:
    """Runs the checker; returns 0 when the history passes every check, 1 otherwise."""
    workdir = settings.workdir or Path(tempfile.mkdtemp(prefix="kord-checker-"))
    workdir.mkdir(parents=True, exist_ok=True)
    r = Run(settings, workdir)
    try:
        r.start()
        return r.run()
    finally:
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
