#!/usr/bin/python3
"""What a failover loses with --syncreplicas 0: a group of three kord servers and one etcd on
this machine; writers load the primary with unique keys as fast as they can (--writers
processes, each one connection keeping --depth SETs in flight) and log every key whose answer was
OK. Over the last second of the load each run samples the replication metrics every 20 ms
(kord_replication_sequence of both replicas, then of the primary) and right after the last
sample kills the primary with SIGKILL; once another member is primary it counts the acknowledged keys that the
new primary does not hold, and compares them with the lag of the replica that won: the primary's
sequence minus the replica's, at the last sample and the largest over that second. It also
reads both replicas' sequences once they have drained the stream (before a new primary can be
elected) and says whether the more advanced one won. The killed server is then started again and rejoins.

usage: scripts/bench/cluster_loss.py [--runs 10] [--ttl 2] [--writers 6] [--depth 16]
Prints one line per run and the median and maximum; the programs come from $KORVANE_BIN.
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import socket
import statistics
import tempfile
import time
from pathlib import Path

from benchgroup import (OKAY, Client, Setup, cluster_members, load_average, log, metrics,
                        packet, settled, start_etcd, wait_for)


def writer(port: int, prefix: str, depth: int, started, results) -> None:
    """Keeps `depth` SETs of unique keys in flight on one connection until it breaks; puts
    the numbers of the keys answered OK."""
    acked: list[int] = []
    try:
        con = Client.connect("127.0.0.1", port, timeout=5)
    except OSError:
        results.put((prefix, acked))
        return
    started.release()
    n = 0
    try:
        while True:
            con.send(b"".join(packet("SET", f"{prefix}-{n + i}", "v") for i in range(depth)))
            for i in range(depth):
                if con.read_packet() == OKAY:
                    acked.append(n + i)
            n += depth
    except (OSError, ConnectionError):
        pass
    finally:
        con.close()
        results.put((prefix, acked))


def missing(member, keys: list[str]) -> int:
    lost = 0
    with member.client(timeout=10) as c:
        for i in range(0, len(keys), 1000):
            batch = keys[i:i + 1000]
            lost += sum(1 for v in c.value("MGET", *batch) if v != b"v")
    return lost


def lag_sample(primary, replicas) -> tuple[float, dict[str, float]]:
    """The primary's sequence minus each replica's: the replicas are read first, so that a
    record the primary issued while they were read counts as lag (never the other way)."""
    applied = {m.name: metrics(m.metrics)["kord_replication_sequence"] for m in replicas}
    issued = metrics(primary.metrics)["kord_replication_sequence"]
    return time.monotonic(), {name: issued - seq for name, seq in applied.items()}


def one_run(run: int, members, args, ctx) -> dict:
    primary = settled(members)
    replicas = [m for m in members if m is not primary]
    results = ctx.Queue()
    started = ctx.Semaphore(0)
    procs = [ctx.Process(target=writer, args=(primary.port, f"r{run}w{i}", args.depth, started,
                                              results)) for i in range(args.writers)]
    for p in procs:
        p.start()
    for _ in procs:
        if not started.acquire(timeout=10):
            raise TimeoutError("a writer did not connect")
    # Sampled over the last second of the load; the kill follows the last sample at once.
    end = time.monotonic() + args.load_seconds
    samples = []
    while time.monotonic() < end:
        if end - time.monotonic() < 1.0:
            samples.append(lag_sample(primary, replicas))
        time.sleep(0.02)
    samples.append(lag_sample(primary, replicas))
    t_kill = time.monotonic()
    primary.kill9()
    acked: dict[str, list[int]] = {}
    for _ in procs:
        prefix, numbers = results.get(timeout=30)
        acked[prefix] = numbers
    for p in procs:
        p.join(timeout=10)
    # What each replica holds once the stream has drained, read before its lease can have
    # expired (ttl / 3 after the kill at the earliest; the check below catches a late read).
    time.sleep(min(0.3, args.ttl / 6))
    final = {m.name: metrics(m.metrics)["kord_replication_sequence"] for m in replicas}
    early = not any(m.check("/primary") for m in replicas)
    new = wait_for(lambda: next((m for m in replicas if m.check("/primary")), None),
                   4 * args.ttl + 10, "a new primary", interval=0.02)
    promoted = time.monotonic() - t_kill
    keys = [f"{prefix}-{n}" for prefix, numbers in acked.items() for n in numbers]
    lost = missing(new, keys)
    last_t, last = samples[-1]
    row = {
        "run": run, "killed": primary.name, "new": new.name,
        "acked": len(keys), "rate": len(keys) / args.load_seconds, "lost": lost,
        # The lag of the most advanced replica and of the one that won, at the last sample
        # (taken (t_kill - last_t) before the kill), and the largest lag of the winner over
        # the last second of samples.
        "lag": min(last.values()), "lag_new": last[new.name],
        "lag_new_max": max(lags[new.name] for _, lags in samples),
        "sample_ms": (t_kill - last_t) * 1000, "samples": len(samples),
        "promoted_s": promoted,
        # Whether the winner held at least as much as the other replica once both had
        # drained the stream (None: a member was already primary when they were read).
        "most_advanced_won": (final[new.name] >= max(final.values())) if early else None,
        "final": final,
    }
    primary.restart()
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--ttl", type=int, default=2)
    ap.add_argument("--writers", type=int, default=6)
    ap.add_argument("--depth", type=int, default=16)
    ap.add_argument("--load-seconds", type=float, default=2.0,
                    help="how long the load runs before each kill")
    args = ap.parse_args()
    socket.setdefaulttimeout(5)
    ctx = mp.get_context("fork")
    rows = []
    with tempfile.TemporaryDirectory(prefix="kord-loss-") as tmp, Setup(Path(tmp)) as setup:
        etcd = start_etcd(setup)
        members = cluster_members(setup, etcd, args.ttl, 0)
        log(f"{args.runs} runs, ttl {args.ttl}, load {load_average()}")
        for run in range(1, args.runs + 1):
            row = one_run(run, members, args, ctx)
            rows.append(row)
            print(f"run={row['run']} killed={row['killed']} new={row['new']} "
                  f"acked={row['acked']} acked_per_s={row['rate']:.0f} lost={row['lost']} "
                  f"lag_best={row['lag']:.0f} lag_new={row['lag_new']:.0f} "
                  f"lag_new_max_1s={row['lag_new_max']:.0f} samples={row['samples']} "
                  f"last_sample_ms_before_kill={row['sample_ms']:.1f} "
                  f"promoted_s={row['promoted_s']:.2f} applied_after_kill={row['final']} "
                  f"most_advanced_won={row['most_advanced_won']} "
                  f"within_lag={row['lost'] <= row['lag_new']} load={load_average()}",
                  flush=True)
    lost = [r["lost"] for r in rows]
    lag = [r["lag_new"] for r in rows]
    print(f"lost: median={statistics.median(lost)} max={max(lost)}; "
          f"lag of the new primary at the last sample: median={statistics.median(lag):.0f} "
          f"max={max(lag):.0f}; runs with lost > that lag: "
          f"{sum(1 for r in rows if r['lost'] > r['lag_new'])} of {len(rows)}; with lost > "
          f"its largest lag in the last second: "
          f"{sum(1 for r in rows if r['lost'] > r['lag_new_max'])} of {len(rows)}; "
          f"runs the less advanced replica won: "
          f"{sum(1 for r in rows if r['most_advanced_won'] is False)} of {len(rows)}")


if __name__ == "__main__":
    main()
