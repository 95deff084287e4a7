"""Helpers for the cluster tests: a real etcd and haproxy, each in its own temporary directory
on free loopback ports, started in the foreground and stopped by their PID; every wait has a
deadline."""

from __future__ import annotations

import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from kord_harness import REPO_ROOT

START_TIMEOUT = 15.0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def need(program: str) -> str:
    """The path of `program`, or a skip naming the package that brings it."""
    path = shutil.which(program) or (f"/usr/sbin/{program}" if Path(f"/usr/sbin/{program}").exists()
                                     else None)
    if path is None:
        pytest.skip(f"{program} is not installed (scripts/setup.sh installs it)")
    return path


def http_status(port: int, path: str, timeout: float = 2.0) -> int | None:
    """The status of GET `path` on 127.0.0.1:`port`; None when nothing answers."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        return conn.getresponse().status
    except OSError:
        return None
    finally:
        conn.close()


class Process:
    """One program in the foreground, its output in a file, stopped by its PID."""

    def __init__(self, args: list[str], log: Path):
        self.log = log
        self._out = open(log, "wb")
        self.proc = subprocess.Popen(args, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    @property
    def pid(self) -> int:
        return self.proc.pid

    def signal(self, sig: int) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def pause(self, timeout: float = 5.0) -> None:
        """SIGSTOP, then waits until every thread has stopped (a thread busy at that moment
        may still finish what it was doing)."""
        self.signal(signal.SIGSTOP)
        stat = Path(f"/proc/{self.pid}/stat")
        deadline = time.monotonic() + timeout
        while stat.read_text().rsplit(")", 1)[1].split()[0] != "T":
            assert time.monotonic() < deadline, "the process did not stop"
            time.sleep(0.01)
        # Threads stop one by one: give the last one's current answer time to leave.
        time.sleep(0.1)

    def stop(self, timeout: float = 10.0) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=timeout)
        self._out.close()

    def output(self) -> str:
        return self.log.read_text(errors="replace") if self.log.exists() else ""


class Etcd(Process):
    """A one-member etcd; `url` is its client URL. Its data lives in memory when the machine
    has /dev/shm (etcd syncs at every write, and a slow shared disk would stall it for
    seconds) and goes when it stops; its log stays in `workdir`."""

    def __init__(self, workdir: Path):
        workdir.mkdir(parents=True, exist_ok=True)
        shm = Path("/dev/shm")
        self.data = Path(tempfile.mkdtemp(prefix="kord-etcd-",
                                          dir=shm if os.access(shm, os.W_OK) else workdir))
        self.port = free_port()
        peer = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        peer_url = f"http://127.0.0.1:{peer}"
        super().__init__([need("etcd"), "--data-dir", str(self.data / "data"),
                          "--listen-client-urls", self.url, "--advertise-client-urls", self.url,
                          "--listen-peer-urls", peer_url,
                          "--initial-advertise-peer-urls", peer_url,
                          "--initial-cluster", f"default={peer_url}"], workdir / "etcd.log")
        deadline = time.monotonic() + START_TIMEOUT
        while http_status(self.port, "/health") != 200:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError(f"etcd did not start:\n{self.output()}")
            time.sleep(0.1)

    def stop(self, timeout: float = 10.0) -> None:
        super().stop(timeout)
        shutil.rmtree(self.data, ignore_errors=True)


def haproxy_config(replace: dict[str, str]) -> str:
    """The README's example configuration (examples/haproxy.cfg) with addresses replaced."""
    text = (REPO_ROOT / "examples" / "haproxy.cfg").read_text()
    for old, new in replace.items():
        assert old in text, old
        text = text.replace(old, new)
    return text


class Haproxy(Process):
    def __init__(self, workdir: Path, config: str):
        workdir.mkdir(parents=True, exist_ok=True)
        cfg = workdir / "haproxy.cfg"
        cfg.write_text(config)
        super().__init__([need("haproxy"), "-f", str(cfg), "-db"], workdir / "haproxy.log")
