#!/usr/bin/python3
"""What cluster mode costs the primary's SET rate: the same three servers (one primary, two
replicas, --syncreplicas 1) once as a group elected through etcd and once set up by hand
(--replicalisten on the primary, --replicaof on the replicas), all on this machine.

Each repetition starts both setups afresh, one after the other (the order alternates), and runs
the load generator against the primary at 50 connections, depth 1 and depth 16, SET of 8-byte
keys and values (a new key space each run). The ratio cluster / plain is taken within each
repetition; the summary gives the median of those ratios per depth.

usage: scripts/bench/cluster_writes.py --loadgen PATH [--reps 5] [--queries 300000]
  --loadgen   a closed-loop Tarvex load generator taking loadgen's options (-p, -c, -t, -P,
              -q, -s, --phases, --seed, --quiet) and printing one JSON line per phase
The programs come from $KORVANE_BIN.
"""

from __future__ import annotations

import argparse
import json
import random
import statistics
import subprocess
import tempfile
from pathlib import Path

from benchgroup import (Setup, cluster_members, load_average, log, plain_group, settled,
                        start_etcd)

DEPTHS = (1, 16)


def rate(loadgen: str, port: int, depth: int, queries: int, threads: int) -> float | None:
    out = subprocess.run([loadgen, "--proto", "tarvex", "-p", str(port), "-c", "50",
                          "-t", str(threads), "-P", str(depth), "-q", str(queries), "-s", "8",
                          "--phases", "set", "--seed", str(random.randrange(1, 1 << 30)),
                          "--quiet"], capture_output=True, text=True, timeout=300)
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith("{")]
    if not lines:
        log(f"load generator gave nothing (exit {out.returncode}): {out.stderr[-500:]}")
        return None
    row = json.loads(lines[-1])
    if row.get("status") != "ok":
        log(f"load generator: {lines[-1]}")
        return None
    return float(row["ops"])


def run_setup(kind: str, args, workdir: Path) -> dict[int, float | None]:
    with Setup(workdir) as setup:
        if kind == "cluster":
            etcd = start_etcd(setup)
            members = cluster_members(setup, etcd, args.ttl, 1)
            primary = settled(members)
        else:
            primary = plain_group(setup, 1)[0]
        return {p: rate(args.loadgen, primary.port, p, args.queries, args.threads)
                for p in DEPTHS}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--loadgen", required=True)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--queries", type=int, default=300000)
    ap.add_argument("--threads", type=int, default=7)
    ap.add_argument("--ttl", type=int, default=5)
    args = ap.parse_args()
    ratios = {p: [] for p in DEPTHS}
    rates = {(k, p): [] for k in ("plain", "cluster") for p in DEPTHS}
    for rep in range(1, args.reps + 1):
        order = ("plain", "cluster") if rep % 2 else ("cluster", "plain")
        got = {}
        for kind in order:
            with tempfile.TemporaryDirectory(prefix=f"kord-writes-{kind}-") as tmp:
                got[kind] = run_setup(kind, args, Path(tmp))
        for p in DEPTHS:
            plain, cluster = got["plain"][p], got["cluster"][p]
            rates[("plain", p)].append(plain)
            rates[("cluster", p)].append(cluster)
            ratio = cluster / plain if plain and cluster else None
            if ratio is not None:
                ratios[p].append(ratio)
            print(f"rep={rep} depth={p} plain={plain} cluster={cluster} "
                  f"ratio={ratio if ratio is None else round(ratio, 3)} "
                  f"load={load_average()}", flush=True)
    for p in DEPTHS:
        med = {k: statistics.median([r for r in rates[(k, p)] if r] or [0]) for k in
               ("plain", "cluster")}
        ratio = statistics.median(ratios[p]) if ratios[p] else float("nan")
        print(f"depth={p} plain_median={med['plain']:.0f} cluster_median={med['cluster']:.0f} "
              f"median_of_ratios={ratio:.3f} ratios={[round(r, 3) for r in ratios[p]]}")


if __name__ == "__main__":
    main()
