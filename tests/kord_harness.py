"""Helpers for driving the real `kord` binary from pytest.

Everything here is bounded in time: every socket has a timeout, every wait for a
log line or an exit has a deadline, and a server that outlives its test is killed.
"""

from __future__ import annotations

import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent

# Tests that bind the default ports (2003, 2004) run on one worker when the suite runs in
# parallel (pytest-xdist with --dist loadgroup), so that none of them finds another's listener
# on its port.
DEFAULT_PORTS = pytest.mark.xdist_group("default_ports")

START_TIMEOUT = 10.0
STOP_TIMEOUT = 15.0
IO_TIMEOUT = 5.0

# "[2024-05-01T12:00:00Z INFO  kord::dbnet] Server started on: ..."
LOG_LINE_RE = re.compile(
    r"^\[(?P<time>\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z) "
    r"(?P<level>ERROR|WARN |INFO |DEBUG|TRACE) "
    r"(?P<target>[A-Za-z0-9_:]+)\] (?P<message>.*)$"
)
_STARTED_RE = re.compile(
    r"Server started on: (?:tarvex://(?P<plain>\S+?))?"
    r"(?: and )?(?:tarvex-secure://(?P<secure>\S+))?$"
)


def bin_dir() -> Path:
    """The directory holding the built programs: $KORVANE_BIN or build/test/bin."""
    env = os.environ.get("KORVANE_BIN")
    return Path(env) if env else REPO_ROOT / "build" / "test" / "bin"


def binary(name: str) -> Path:
    """Path of one built program; raises with a clear message when it is missing."""
    path = bin_dir() / name
    if not (path.is_file() and os.access(path, os.X_OK)):
        raise FileNotFoundError(
            f"{name} not found at {path}: build it first or set KORVANE_BIN "
            f"to the directory holding it"
        )
    return path


def clean_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    """The caller's environment without KOR_LOG (so the default filter applies) plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k != "KOR_LOG"}
    env.update(extra or {})
    return env


@dataclass(frozen=True)
class LogLine:
    level: str  # "ERROR", "WARN", "INFO", "DEBUG" or "TRACE" (padding stripped)
    target: str
    message: str
    raw: str


def parse_log(text: str) -> list[LogLine]:
    """Every well-formed log record of `text`, in order; other lines are skipped."""
    lines = []
    for raw in text.splitlines():
        m = LOG_LINE_RE.match(raw)
        if m:
            lines.append(LogLine(m["level"].strip(), m["target"], m["message"], raw))
    return lines


def _split_address(addr: str) -> tuple[str, int]:
    host, _, port = addr.rpartition(":")
    return host.strip("[]"), int(port)


class KordServer:
    """One `kord` process in its own working directory.

    The process writes stdout and stderr to files beside the working directory, so
    they survive the test and can be shown when it fails. Not thread-safe.
    """

    def __init__(self, workdir: Path, args=(), config: str | None = None,
                 env: dict[str, str] | None = None, name: str = "kord",
                 logdir: Path | None = None):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.args = [str(a) for a in args]
        self.config_path = None
        if config is not None:
            self.config_path = self.workdir / "kord.toml"
            self.config_path.write_text(config)
            self.args = ["--withconfig", str(self.config_path)] + self.args
        self.env = clean_env(env)
        logdir = Path(logdir) if logdir else self.workdir.parent
        self.stdout_path = logdir / f"{name}.stdout"
        self.stderr_path = logdir / f"{name}.stderr"
        self.proc: subprocess.Popen | None = None
        self.host: str | None = None
        self.port: int | None = None
        self.tls_port: int | None = None

    # -- process -------------------------------------------------------------

    def start(self, wait: bool = True, timeout: float = START_TIMEOUT) -> "KordServer":
        """Starts the process; with `wait`, returns once the listeners are bound."""
        exe = binary("kord")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [str(exe), *self.args], cwd=self.workdir, env=self.env,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        if wait:
            self.wait_started(timeout)
        return self

    def wait_started(self, timeout: float = START_TIMEOUT) -> None:
        line = self.wait_for_log("Server started on: ", timeout)
        m = _STARTED_RE.search(line.message)
        if not m or not (m["plain"] or m["secure"]):
            raise AssertionError(f"unreadable start line: {line.raw!r}")
        if m["plain"]:
            self.host, self.port = _split_address(m["plain"])
        if m["secure"]:
            host, self.tls_port = _split_address(m["secure"])
            self.host = self.host or host

    @property
    def pid(self) -> int:
        assert self.proc is not None
        return self.proc.pid

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout: float = STOP_TIMEOUT) -> int:
        """Waits for the process to end by itself and returns its exit status."""
        assert self.proc is not None
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(
                f"kord did not exit within {timeout}s; stderr:\n{self.stderr()}")

    def stop(self, sig: int = signal.SIGINT, timeout: float = STOP_TIMEOUT) -> int:
        """Sends `sig` and waits (bounded) for the exit; returns the exit status."""
        assert self.proc is not None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass

    @property
    def returncode(self) -> int | None:
        return None if self.proc is None else self.proc.returncode

    # -- output --------------------------------------------------------------

    def stderr(self) -> str:
        try:
            return self.stderr_path.read_bytes().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stdout_bytes(self) -> bytes:
        try:
            return self.stdout_path.read_bytes()
        except FileNotFoundError:
            return b""

    def log(self) -> list[LogLine]:
        return parse_log(self.stderr())

    def messages(self, min_level: str | None = None) -> list[str]:
        """Log messages in order; with `min_level`, only those at that level or above."""
        order = ["TRACE", "DEBUG", "INFO", "WARN", "ERROR"]
        lines = self.log()
        if min_level:
            floor = order.index(min_level)
            lines = [l for l in lines if order.index(l.level) >= floor]
        return [l.message for l in lines]

    def wait_for_log(self, needle: str, timeout: float = START_TIMEOUT,
                     after: int = 0) -> LogLine:
        """Waits until a log record whose message contains `needle` appears at an
        index >= `after`; fails early if the process exits without writing it."""
        deadline = time.monotonic() + timeout
        while True:
            exited = self.proc is not None and self.proc.poll() is not None
            for line in self.log()[after:]:
                if needle in line.message:
                    return line
            if exited or time.monotonic() > deadline:
                status = "exited with status %s" % self.returncode if exited else "still running"
                raise AssertionError(
                    f"log line containing {needle!r} not seen ({status}); "
                    f"stderr:\n{self.stderr()}")
            time.sleep(0.02)

    # -- clients -------------------------------------------------------------

    def client(self, timeout: float = IO_TIMEOUT) -> "Client":
        assert self.port is not None, "no plain listener"
        return Client.connect(self.host, self.port, timeout)

    def tls_client(self, cafile: Path, timeout: float = IO_TIMEOUT,
                   max_version=ssl.TLSVersion.TLSv1_2,
                   min_version=ssl.TLSVersion.TLSv1_2) -> "Client":
        assert self.tls_port is not None, "no TLS listener"
        return Client.connect_tls(self.host, self.tls_port, cafile, timeout,
                                  max_version=max_version, min_version=min_version)

    def data_file(self) -> Path:
        return self.workdir / "data" / "data.bin"

    def pid_file(self) -> Path:
        return self.workdir / ".kor_pid"


# -- wire format -------------------------------------------------------------


def _b(x) -> bytes:
    return x if isinstance(x, bytes) else str(x).encode()


def packet(*args) -> bytes:
    """A simple query packet: *1 LF _n LF then one `+` string per argument."""
    out = [b"*1\n_%d\n" % len(args)]
    for a in args:
        a = _b(a)
        out.append(b"+%d\n%s\n" % (len(a), a))
    return b"".join(out)


def s(x) -> bytes:
    """A whole response packet holding one String element."""
    x = _b(x)
    return b"*1\n+%d\n%s\n" % (len(x), x)


def n(value: int) -> bytes:
    """A whole response packet holding one UnsignedInt element."""
    digits = str(value).encode()
    return b"*1\n:%d\n%s\n" % (len(digits), digits)


def code(text) -> bytes:
    """A whole response packet holding one RespCode element."""
    text = _b(text)
    return b"*1\n!%d\n%s\n" % (len(text), text)


OKAY = code(0)
NIL = code(1)
OVERWRITE_ERR = code(2)
ACTION_ERR = code(3)
PACKET_ERR = code(4)
SERVER_ERR = code(5)
WRONGTYPE_ERR = code(7)
UNKNOWN_ACTION = code("Unknown action")
HEY = s("HEY!")


class Incomplete(Exception):
    """The bytes end before the response packet does."""


@dataclass(frozen=True)
class Code:
    text: str


def _line(buf: bytes, pos: int) -> tuple[int, int]:
    end = buf.find(b"\n", pos)
    if end < 0:
        raise Incomplete()
    digits = buf[pos:end]
    if not digits.isdigit():
        raise ValueError(f"bad size line {digits!r} at {pos}")
    return int(digits), end + 1


def _body(buf: bytes, pos: int, size: int) -> tuple[bytes, int]:
    if pos + size + 1 > len(buf):
        raise Incomplete()
    if buf[pos + size:pos + size + 1] != b"\n":
        raise ValueError(f"missing LF after content at {pos + size}")
    return buf[pos:pos + size], pos + size + 1


def _element(buf: bytes, pos: int):
    if pos >= len(buf):
        raise Incomplete()
    sym = buf[pos:pos + 1]
    size, pos = _line(buf, pos + 1)
    if sym == b"+":
        return _body(buf, pos, size)
    if sym == b":":
        body, pos = _body(buf, pos, size)
        return int(body), pos
    if sym == b"!":
        body, pos = _body(buf, pos, size)
        return Code(body.decode()), pos
    if sym in (b"&", b"_"):
        items = []
        for _ in range(size):
            item, pos = _element(buf, pos)
            if sym == b"_" and not isinstance(item, bytes):
                raise ValueError("flat array item is not a string")
            items.append(item)
        return items, pos
    raise ValueError(f"unknown symbol {sym!r} at {pos - 1}")


def decode_response(buf: bytes):
    """Decodes one response packet at the start of `buf`.

    Returns (element, consumed length). Strings are bytes, integers int, codes
    `Code`, arrays lists. Raises Incomplete or ValueError.
    """
    if not buf:
        raise Incomplete()
    if buf[:1] != b"*":
        raise ValueError(f"response does not start with '*': {buf[:16]!r}")
    count, pos = _line(buf, 1)
    if count != 1:
        raise ValueError(f"response count {count}")
    return _element(buf, pos)


# -- raw client --------------------------------------------------------------


class Client:
    """A blocking client socket with a timeout on every operation."""

    def __init__(self, sock: socket.socket, timeout: float = IO_TIMEOUT):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.timeout = timeout
        self.pending = b""  # bytes read past the last packet returned

    @classmethod
    def connect(cls, host: str, port: int, timeout: float = IO_TIMEOUT) -> "Client":
        return cls(socket.create_connection((host, port), timeout=timeout), timeout)

    @classmethod
    def connect_tls(cls, host: str, port: int, cafile: Path, timeout: float = IO_TIMEOUT,
                    max_version=ssl.TLSVersion.TLSv1_2,
                    min_version=ssl.TLSVersion.TLSv1_2) -> "Client":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(cafile=str(cafile))
        ctx.minimum_version = min_version
        ctx.maximum_version = max_version
        raw = socket.create_connection((host, port), timeout=timeout)
        try:
            tls = ctx.wrap_socket(raw, server_hostname=host)
        except BaseException:
            raw.close()
            raise
        return cls(tls, timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def _recv_some(self, deadline: float) -> bytes:
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("deadline passed")
        self.sock.settimeout(left)
        try:
            return self.sock.recv(65536)
        finally:
            self.sock.settimeout(self.timeout)

    def recv_exact(self, size: int, timeout: float | None = None) -> bytes:
        """Exactly `size` bytes; raises on timeout or if the peer closes first."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while len(self.pending) < size:
            chunk = self._recv_some(deadline)
            if not chunk:
                raise ConnectionError(
                    f"closed after {len(self.pending)} of {size} bytes: {self.pending!r}")
            self.pending += chunk
        out, self.pending = self.pending[:size], self.pending[size:]
        return out

    def read_packet(self, timeout: float | None = None) -> bytes:
        """The raw bytes of the next complete response packet."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            try:
                _, used = decode_response(self.pending)
                out, self.pending = self.pending[:used], self.pending[used:]
                return out
            except Incomplete:
                pass
            chunk = self._recv_some(deadline)
            if not chunk:
                raise ConnectionError(f"closed mid-response: {self.pending!r}")
            self.pending += chunk

    def query(self, *args) -> bytes:
        """Sends one simple query and returns the raw bytes of its answer."""
        self.send(packet(*args))
        return self.read_packet()

    def value(self, *args):
        """Sends one simple query and returns its decoded answer element."""
        return decode_response(self.query(*args))[0]

    def silent_for(self, seconds: float) -> bool:
        """True if nothing arrives (and the peer does not close) for `seconds`."""
        if self.pending:
            return False
        self.sock.settimeout(seconds)
        try:
            chunk = self.sock.recv(65536)
        except (socket.timeout, TimeoutError):
            return True
        finally:
            self.sock.settimeout(self.timeout)
        self.pending += chunk
        return False

    def wait_closed(self, timeout: float | None = None) -> bytes:
        """Reads until the peer closes; returns every byte received meanwhile.

        Raises on timeout, so a server that keeps the connection open fails the test.
        """
        deadline = time.monotonic() + (timeout or self.timeout)
        got = self.pending
        self.pending = b""
        while True:
            try:
                chunk = self._recv_some(deadline)
            except (ConnectionResetError, ssl.SSLError):
                return got
            if not chunk:
                return got
            got += chunk


def wait_until(predicate, timeout: float = START_TIMEOUT, interval: float = 0.05,
               what: str = "condition"):
    """Polls `predicate` until it returns a truthy value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout}s")
        time.sleep(interval)


class Background:
    """Load threads, each running `self._run(*args)` until `self.stop` is set: started on
    entering a `with`, stopped and joined on leaving it. A subclass that must not leave a
    thread behind checks `hung()` in its own `__exit__`."""

    JOIN_TIMEOUT = 15.0

    def __init__(self, *thread_args: tuple):
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=args, daemon=True)
                        for args in thread_args]

    def _run(self, *args):
        raise NotImplementedError

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=self.JOIN_TIMEOUT)

    def hung(self) -> bool:
        return any(t.is_alive() for t in self.threads)


# -- data file ---------------------------------------------------------------


def encode_table(entries) -> bytes:
    """The data-file image of (key, value) pairs, in the given order."""
    out = [len(entries).to_bytes(8, "little")]
    for k, v in entries:
        k, v = _b(k), _b(v)
        out += [len(k).to_bytes(8, "little"), k, len(v).to_bytes(8, "little"), v]
    return b"".join(out)


def decode_table(image: bytes) -> dict[bytes, bytes]:
    """Reads a data-file image strictly: the entry count must match the bytes exactly."""
    count = int.from_bytes(image[:8], "little")
    pos, table = 8, {}
    for _ in range(count):
        klen = int.from_bytes(image[pos:pos + 8], "little")
        key = image[pos + 8:pos + 8 + klen]
        pos += 8 + klen
        vlen = int.from_bytes(image[pos:pos + 8], "little")
        value = image[pos + 8:pos + 8 + vlen]
        pos += 8 + vlen
        assert len(key) == klen and len(value) == vlen, "entry cut short"
        table[key] = value
    assert pos == len(image), f"{len(image) - pos} bytes after the last entry"
    return table


# -- TLS material ------------------------------------------------------------


@dataclass(frozen=True)
class TlsFiles:
    ca: Path      # the authority's certificate (PEM), for clients to trust
    key: Path     # the server's private key (PEM)
    chain: Path   # the server's certificate followed by the authority's (PEM)
    cert: Path    # the server's certificate alone (PEM)
    ca_key: Path  # the authority's private key (PEM): a key that does not match `chain`


def make_tls_files(directory: Path, uses: str = "serverAuth") -> TlsFiles:
    """A fresh CA and a server leaf for 127.0.0.1, ::1 and localhost (RSA-2048, SHA-256);
    `uses` is the leaf's extended key usage ("serverAuth,clientAuth" for a node that also
    presents it as a client, as a replica does)."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    run("req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "2",
        "-subj", "/CN=Korvane Test CA", "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-sha256", "-nodes",
        "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr")
    (d / "leaf.ext").write_text(
        "basicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature,keyEncipherment\n"
        f"extendedKeyUsage={uses}\n"
        "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-sha256", "-days", "2", "-extfile", "leaf.ext",
        "-out", "server.pem")
    (d / "chain.pem").write_bytes((d / "server.pem").read_bytes() + (d / "ca.pem").read_bytes())
    return TlsFiles(ca=d / "ca.pem", key=d / "server.key", chain=d / "chain.pem",
                    cert=d / "server.pem", ca_key=d / "ca.key")


# -- a failing disk ----------------------------------------------------------


def build_dir() -> Path:
    """The CMake build that made the programs under test: $KORVANE_BUILD, else the parent of
    the programs' directory."""
    env = os.environ.get("KORVANE_BUILD")
    return Path(env) if env else bin_dir().parent


def failing_sync_env(flag: Path, calls: tuple[str, ...] = ("fsync", "fdatasync"),
                     only: str | None = None) -> dict[str, str]:
    """The environment that makes a server's `calls` (of fsync and fdatasync) fail with EIO
    while `flag` exists, on every file and directory or, with `only`, on those whose path
    holds it: the preloaded helper tests/helpers/failing_sync.cpp."""
    library = build_dir() / "lib" / "libkord_failing_sync.so"
    if not library.is_file():
        raise FileNotFoundError(f"{library} not found: build the tests first")
    env = {"LD_PRELOAD": str(library), "KORD_FAIL_SYNC": str(flag),
           "KORD_FAIL_SYNC_CALLS": ",".join(calls)}
    if only is not None:
        env["KORD_FAIL_SYNC_PATH"] = only
    return env
