#!/usr/bin/python3
"""Failover time of a group of three kord servers behind haproxy (the README's configuration),
one etcd, all on this machine.

One client writes unique keys through haproxy without pause (each request and each connect
bounded by --timeout; on any failure it reconnects at once). Each run kills the primary with
SIGKILL and measures, from the kill:
  promoted  until another member answers GET /primary with 200 (polled every 10 ms);
  answered  until the client's first OK on a connection opened after the kill (a connection
            opened after the kill cannot reach the dead server, so that OK is the new
            primary's).
Each kill comes at a random point of the lease's renewal cycle. Then the killed server is
started again in its directory, rejoins as a replica, and the next run
begins once the group has settled (one primary, two ready replicas) and writes flow again.

usage: scripts/bench/cluster_failover.py [--ttl 5 2] [--runs 20] [--syncreplicas 1]
Prints one line per run and a summary per ttl; the programs come from $KORVANE_BIN.
"""

from __future__ import annotations

import argparse
import itertools
import random
import socket
import tempfile
import threading
import time
from pathlib import Path

from benchgroup import (OKAY, Client, Setup, cluster_members, load_average, log, settled,
                        start_etcd, start_haproxy, summary, wait_for)


class Writer(threading.Thread):
    """Writes unique keys through haproxy; remembers when each OK came and when the
    connection that carried it was opened."""

    def __init__(self, port: int, timeout: float):
        super().__init__(daemon=True)
        self.port = port
        self.timeout = timeout
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.oks: list[tuple[float, float]] = []  # (connection opened, answered)

    def run(self):
        con = None
        opened = 0.0
        for n in itertools.count():
            if self.stop.is_set():
                break
            if con is None:
                try:
                    opened = time.monotonic()
                    con = Client.connect("127.0.0.1", self.port, timeout=self.timeout)
                except OSError:
                    con = None
                    time.sleep(0.005)
                    continue
            try:
                answer = con.query("SET", f"f{n}", "v")
            except (OSError, ConnectionError):
                answer = None
            if answer == OKAY:
                with self.lock:
                    self.oks.append((opened, time.monotonic()))
            else:
                # Refused (a server that is not the primary) or lost: a fresh connection lets
                # haproxy pick the server it now believes is the primary.
                con.close()
                con = None
                time.sleep(0.005)
        if con is not None:
            con.close()

    def first_ok_after(self, t: float) -> float | None:
        with self.lock:
            times = [answered for opened, answered in self.oks if opened > t]
        return min(times) if times else None

    def oks_since(self, t: float) -> int:
        with self.lock:
            return sum(1 for _, answered in self.oks if answered > t)


def first_primary_after(members, t: float, deadline: float) -> float | None:
    """Polls the members every 10 ms from `t` until one answers /primary."""
    while time.monotonic() < deadline:
        for m in members:
            if m.check("/primary"):
                return time.monotonic()
        time.sleep(0.01)
    return None


def measure(ttl: int, runs: int, syncreplicas: int, timeout: float, workdir: Path):
    promoted, answered = [], []
    with Setup(workdir) as setup:
        etcd = start_etcd(setup)
        members = cluster_members(setup, etcd, ttl, syncreplicas)
        settled(members)
        front = start_haproxy(setup, members)
        writer = Writer(front, timeout)
        writer.start()
        try:
            for run in range(1, runs + 1):
                primary = settled(members)
                # Writes flow again through haproxy (it may still be moving off the last one).
                mark = time.monotonic()
                wait_for(lambda: writer.oks_since(mark) >= 20, 30, "writes through haproxy")
                # The lease is renewed every ttl / 3 and expires a ttl after the last renewal:
                # a random wait spreads the kills over that cycle (else each run would kill at
                # the same point of it, the loop being paced by the previous failover).
                time.sleep(random.uniform(0, ttl / 3))
                others = [m for m in members if m is not primary]
                t_kill = time.monotonic()
                primary.kill9()
                deadline = t_kill + 4 * ttl + 10
                t_primary = first_primary_after(others, t_kill, deadline)
                t_ok = wait_for(lambda: writer.first_ok_after(t_kill), deadline - time.monotonic(),
                                "the first acknowledged write after the kill", interval=0.01)
                p = (t_primary - t_kill) if t_primary else float("nan")
                a = t_ok - t_kill
                promoted.append(p)
                answered.append(a)
                print(f"ttl={ttl} run={run} killed={primary.name} promoted_s={p:.3f} "
                      f"answered_s={a:.3f} load={load_average()}", flush=True)
                primary.restart()
        finally:
            writer.stop.set()
            writer.join(timeout=5)
    return promoted, answered


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ttl", type=int, nargs="+", default=[5, 2])
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--syncreplicas", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=0.5,
                    help="seconds for each connect and each answer of the client")
    args = ap.parse_args()
    socket.setdefaulttimeout(5)
    results = {}
    for ttl in args.ttl:
        with tempfile.TemporaryDirectory(prefix=f"kord-failover-ttl{ttl}-") as tmp:
            log(f"ttl {ttl}: {args.runs} runs, load {load_average()}")
            results[ttl] = measure(ttl, args.runs, args.syncreplicas, args.timeout, Path(tmp))
    for ttl, (promoted, answered) in results.items():
        print(f"ttl={ttl} promoted_s {summary(promoted)}")
        print(f"ttl={ttl} answered_s {summary(answered)}")


if __name__ == "__main__":
    main()
