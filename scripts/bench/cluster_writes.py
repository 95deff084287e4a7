#!/usr/bin/python3
"""What cluster mode costs the primary's SET rate: the same three servers (one primary, two
replicas, --syncreplicas 1) once as a group elected through etcd and once set up by hand
(--replicalisten on the primary, --replicaof on the replicas), all on this machine.

Both setups run side by side (the idle one costs next to nothing), so that the two runs of a
pair are moments apart on a machine whose load changes: each repetition runs the load generator
against one primary and then the other (the order alternates), at 50 connections, depth 1 and
depth 16, SET of 8-byte keys and values, a new key space each run, emptied (FLUSHDB) after it.
The ratio cluster / plain is taken within each pair; the summary gives the median of those
ratios per depth, and the same for the primary's CPU time per SET (all its threads, from
/proc), which the machine's other load disturbs less than the rate.

usage: scripts/bench/cluster_writes.py --loadgen PATH [--reps 15] [--queries 300000]
  --loadgen   a closed-loop Tarvex load generator taking loadgen's options (-p, -c, -t, -P,
              -q, -s, --phases, --seed, --quiet) and printing one JSON line per phase
The programs come from $KORVANE_BIN.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import tempfile
from pathlib import Path

from benchgroup import (Setup, cluster_members, load_average, log, plain_group, settled,
                        start_etcd)

DEPTHS = (1, 16)


def cpu_seconds(pid: int) -> float:
    """The user and system time of all of a process's threads so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rate(loadgen: str, server, depth: int, queries: int,
         threads: int) -> tuple[float, float] | None:
    """The SET rate and the primary's CPU time per SET in microseconds."""
    cpu = cpu_seconds(server.pid)
    out = subprocess.run([loadgen, "--proto", "tarvex", "-p", str(server.port), "-c", "50",
                          "-t", str(threads), "-P", str(depth), "-q", str(queries), "-s", "8",
                          "--phases", "set", "--seed", str(random.randrange(1, 1 << 30)),
                          "--flush", "--quiet"], capture_output=True, text=True, timeout=300)
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith("{")]
    if not lines:
        log(f"load generator gave nothing (exit {out.returncode}): {out.stderr[-500:]}")
        return None
    row = json.loads(lines[-1])
    if row.get("status") != "ok":
        log(f"load generator: {lines[-1]}")
        return None
    ops = float(row["ops"])
    return ops, (cpu_seconds(server.pid) - cpu) * 1e6 / queries


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--loadgen", required=True)
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--queries", type=int, default=300000)
    ap.add_argument("--threads", type=int, default=7)
    ap.add_argument("--ttl", type=int, default=5)
    args = ap.parse_args()
    ratios = {p: [] for p in DEPTHS}
    cpu_ratios = {p: [] for p in DEPTHS}
    rates = {(k, p): [] for k in ("plain", "cluster") for p in DEPTHS}
    with tempfile.TemporaryDirectory(prefix="kord-writes-") as tmp, Setup(Path(tmp)) as setup:
        primaries = {"plain": plain_group(setup, 1)[0]}
        etcd = start_etcd(setup)
        primaries["cluster"] = settled(cluster_members(setup, etcd, args.ttl, 1))
        log(f"{args.reps} repetitions, load {load_average()}")
        for rep in range(1, args.reps + 1):
            for p in DEPTHS:
                order = ("plain", "cluster") if (rep + p) % 2 else ("cluster", "plain")
                got = {kind: rate(args.loadgen, primaries[kind], p, args.queries,
                                  args.threads) for kind in order}
                if not (got["plain"] and got["cluster"]):
                    print(f"rep={rep} depth={p} failed: {got}", flush=True)
                    continue
                (plain, plain_cpu), (cluster, cluster_cpu) = got["plain"], got["cluster"]
                rates[("plain", p)].append(plain)
                rates[("cluster", p)].append(cluster)
                ratios[p].append(cluster / plain)
                cpu_ratios[p].append(cluster_cpu / plain_cpu)
                print(f"rep={rep} depth={p} first={order[0]} plain={plain:.0f} "
                      f"cluster={cluster:.0f} ratio={cluster / plain:.3f} "
                      f"cpu_us_per_set plain={plain_cpu:.2f} cluster={cluster_cpu:.2f} "
                      f"load={load_average()}", flush=True)
    for p in DEPTHS:
        if not ratios[p]:
            print(f"depth={p}: no pair completed")
            continue
        med = {k: statistics.median(rates[(k, p)]) for k in ("plain", "cluster")}
        print(f"depth={p} plain_median={med['plain']:.0f} cluster_median={med['cluster']:.0f} "
              f"median_of_ratios={statistics.median(ratios[p]):.3f} "
              f"cpu_per_set_median_of_ratios={statistics.median(cpu_ratios[p]):.3f} "
              f"ratios={[round(r, 3) for r in ratios[p]]}")


if __name__ == "__main__":
    main()
