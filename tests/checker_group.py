"""The processes of a cluster checker run (tests/cluster_checker.py), each in its own
directory and stopped by its PID: one etcd with a client port per server, three kord servers
named as in examples/haproxy.cfg, haproxy with that file's layout, and the network namespace
whose nftables rules cut one server off."""

from __future__ import annotations

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

from cluster_harness import Process, free_port, haproxy_config, http_status
from kord_harness import KordServer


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
                self.stop()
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

    def __init__(self, workdir: Path, name: str, etcd_url: str, ttl: int, syncreplicas: int):
        self.name = name
        self.workdir = workdir / name
        self.logdir = workdir
        self.port, self.metrics, self.replication = free_port(), free_port(), free_port()
        self.args = ["--port", str(self.port), "--noart", "--nosave",
                     "--advertise", f"127.0.0.1:{self.port}",
                     "--metrics", f"127.0.0.1:{self.metrics}",
                     "--replicalisten", f"127.0.0.1:{self.replication}",
                     "--cluster", etcd_url, "--group", "checked",
                     "--clusterttl", str(ttl),
                     "--syncreplicas", str(syncreplicas), "--synctimeout", "1000"]
        self.starts = 0
        self.server: KordServer | None = None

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
                self.stop()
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
