"""What the cluster benchmarks share: a real etcd, kord servers (a group in cluster mode or a
primary with replicas set by hand) and haproxy, each on free loopback ports in its own
temporary directory, started in the foreground and stopped by its PID; every wait has a
deadline. It reuses the black-box tests' helpers (tests/cluster_harness.py and
tests/kord_harness.py), so the programs come from $KORVANE_BIN (default build/test/bin)."""

from __future__ import annotations

import re
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))

from cluster_harness import (Etcd, Haproxy, Process, free_port,  # noqa: E402
                             haproxy_config, http_status)
from kord_harness import Client, binary, code, packet  # noqa: E402

OKAY = code(0)


def log(*args) -> None:
    print(*args, file=sys.stderr, flush=True)


def wait_for(predicate, timeout: float, what: str, interval: float = 0.02):
    deadline = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


def metrics(port: int, timeout: float = 1.0) -> dict[str, float]:
    """The samples of the metrics listener on 127.0.0.1:`port` without labels, by name."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=timeout) as r:
        text = r.read().decode()
    out = {}
    for line in text.splitlines():
        m = re.match(r"^([a-z_]+) (\S+)$", line)
        if m:
            out[m.group(1)] = float(m.group(2))
    return out


class Kord(Process):
    """One kord in `workdir` (its .kor_pid and log live there), restartable in place."""

    def __init__(self, workdir: Path, name: str, args: list[str]):
        workdir.mkdir(parents=True, exist_ok=True)
        self.workdir = workdir
        self.name = name
        self.args = args
        self.port = int(args[args.index("--port") + 1])
        self.metrics = (int(args[args.index("--metrics") + 1].rsplit(":", 1)[1])
                        if "--metrics" in args else None)
        self._launch()

    def _launch(self) -> None:
        (self.workdir / ".kor_pid").unlink(missing_ok=True)  # left by a kill -9
        self.log = self.workdir / f"{self.name}.log"
        self._out = open(self.log, "ab")
        self.proc = subprocess.Popen([str(binary("kord")), *self.args], cwd=self.workdir,
                                     stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        wait_for(self._accepts, 15, f"{self.name} to listen")

    def _accepts(self) -> bool:
        if self.proc.poll() is not None:
            raise RuntimeError(f"{self.name} exited:\n{self.output()[-2000:]}")
        try:
            Client.connect("127.0.0.1", self.port, timeout=0.5).close()
            return True
        except OSError:
            return False

    def kill9(self) -> None:
        self.proc.kill()
        self.proc.wait(timeout=10)
        self._out.close()

    def restart(self) -> None:
        self._launch()

    def check(self, path: str) -> bool:
        return http_status(self.metrics, path, timeout=0.5) == 200

    def client(self, timeout: float = 5.0) -> Client:
        return Client.connect("127.0.0.1", self.port, timeout=timeout)

    def dbsize(self) -> int:
        with self.client() as c:
            answer = c.query("DBSIZE")
        return int(answer.split(b"\n")[2])


class Setup:
    """Processes started for one measurement, stopped (by PID, last first) on exit."""

    def __init__(self, workdir: Path):
        self.workdir = workdir
        self.started: list[Process] = []

    def add(self, process: Process) -> Process:
        self.started.append(process)
        return process

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for process in reversed(self.started):
            try:
                process.stop()
            except Exception as e:  # keep stopping the others
                log(f"stopping {process.log.name}: {e}")
        return False


def start_etcd(setup: Setup) -> Etcd:
    return setup.add(Etcd(setup.workdir / "etcd"))


def cluster_members(setup: Setup, etcd: Etcd, ttl: int, syncreplicas: int,
                    count: int = 3, extra: list[str] | None = None) -> list[Kord]:
    members = []
    for i in range(1, count + 1):
        port, metrics_port = free_port(), free_port()
        args = ["--port", str(port), "--noart", "--nosave",
                "--advertise", f"127.0.0.1:{port}",
                "--metrics", f"127.0.0.1:{metrics_port}",
                "--replicalisten", f"127.0.0.1:{free_port()}",
                "--cluster", etcd.url, "--group", "bench", "--clusterttl", str(ttl),
                "--syncreplicas", str(syncreplicas), *(extra or [])]
        members.append(setup.add(Kord(setup.workdir / f"kord{i}", f"kord{i}", args)))
    return members


def plain_group(setup: Setup, syncreplicas: int, replicas: int = 2) -> list[Kord]:
    """A primary and `replicas` replicas of it, set by hand (no cluster mode): the primary
    first."""
    port, repl = free_port(), free_port()
    primary = setup.add(Kord(setup.workdir / "primary", "primary",
                             ["--port", str(port), "--noart", "--nosave",
                              "--metrics", f"127.0.0.1:{free_port()}",
                              "--replicalisten", f"127.0.0.1:{repl}",
                              "--syncreplicas", str(syncreplicas)]))
    out = [primary]
    for i in range(1, replicas + 1):
        out.append(setup.add(Kord(setup.workdir / f"replica{i}", f"replica{i}",
                                  ["--port", str(free_port()), "--noart", "--nosave",
                                   "--metrics", f"127.0.0.1:{free_port()}",
                                   "--replicaof", f"127.0.0.1:{repl}"])))
    wait_for(lambda: metrics(primary.metrics).get("kord_replication_replicas") == replicas,
             15, "the replicas to connect")
    return out


def settled(members: list[Kord], timeout: float = 30.0) -> Kord:
    """The one member answering /primary once exactly one does and the others /replica."""
    def one():
        primaries = [m for m in members if m.check("/primary")]
        replicas = [m for m in members if m.check("/replica")]
        if len(primaries) == 1 and len(replicas) == len(members) - 1:
            return primaries[0]
        return None
    return wait_for(one, timeout, "one primary and ready replicas", interval=0.05)


def start_haproxy(setup: Setup, members: list[Kord]) -> int:
    """haproxy with the README's configuration (examples/haproxy.cfg) in front of `members`;
    returns the port of its primary frontend."""
    front, reads = free_port(), free_port()
    replace = {"127.0.0.1:2000": f"127.0.0.1:{front}", "127.0.0.1:2001": f"127.0.0.1:{reads}"}
    for m, (client, check) in zip(members, [(2003, 9101), (2013, 9111), (2023, 9121)]):
        replace[f"127.0.0.1:{client} "] = f"127.0.0.1:{m.port} "
        replace[f"port {check}"] = f"port {m.metrics}"
    proxy = setup.add(Haproxy(setup.workdir / "haproxy", haproxy_config(replace)))
    wait_for(lambda: proxy.proc.poll() is None and _answers_set(front), 15,
             "haproxy to reach the primary")
    return front


def _answers_set(port: int) -> bool:
    try:
        with Client.connect("127.0.0.1", port, timeout=0.5) as c:
            return c.query("SET", "haproxy-ready", "x") in (OKAY, code(2))
    except (OSError, ConnectionError):
        return False


def load_average() -> str:
    """The machine's load averages over 1, 5 and 15 minutes."""
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def summary(values: list[float]) -> str:
    if not values:
        return "n=0"
    return (f"n={len(values)} median={statistics.median(values):.3f} "
            f"min={min(values):.3f} max={max(values):.3f}")


__all__ = ["Client", "Kord", "OKAY", "Setup", "cluster_members", "free_port", "load_average",
           "log", "metrics", "packet", "plain_group", "settled", "start_etcd", "start_haproxy",
           "summary", "wait_for", "code"]
