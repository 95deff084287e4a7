"""Helpers for driving korsh: one-shot runs, a pty session, and a scripted fake server.

The fake server answers each query packet it receives with the next scripted reply, so the
shell can be shown answers a real kord never sends (malformed packets, nested arrays).
"""

from __future__ import annotations

import os
import socket
import subprocess
import threading
from dataclasses import dataclass
from pathlib import Path

import pexpect

from kord_harness import binary, clean_env

RUN_TIMEOUT = 10.0
PTY_TIMEOUT = 10.0

OKAY_COLOUR = b"\x1b[38;5;14m"
ERROR_COLOUR = b"\x1b[38;5;9m"
RESET = b"\x1b[0m"


def okay_line() -> bytes:
    return OKAY_COLOUR + b"(Okay)\n" + RESET


def error_line(text: str, index: int | None = None) -> bytes:
    prefix = b"" if index is None else b"(%d) " % index
    return ERROR_COLOUR + prefix + b"(" + text.encode() + b")\n" + RESET


@dataclass
class Run:
    status: int
    out: bytes
    err: bytes


def korsh(*args, cwd: Path | None = None, stdin: bytes | None = None,
          timeout: float = RUN_TIMEOUT) -> Run:
    """Runs korsh to completion with the given arguments."""
    proc = subprocess.run([str(binary("korsh")), *map(str, args)], cwd=cwd, env=clean_env(),
                          input=stdin if stdin is not None else b"", capture_output=True,
                          timeout=timeout)
    return Run(proc.returncode, proc.stdout, proc.stderr)


def korsh_eval(port: int, expression: str, *extra, host: str = "127.0.0.1") -> Run:
    return korsh("--host", host, "--port", port, "--eval", expression, *extra)


def connected_line(port: int, host: str = "127.0.0.1", secure: bool = False) -> bytes:
    scheme = b"tarvex-secure" if secure else b"tarvex"
    return b"%s://%s:%d\n" % (b"Connected to " + scheme, host.encode(), port)


def spawn_korsh(*args, cwd: Path, timeout: float = PTY_TIMEOUT) -> pexpect.spawn:
    """korsh in a fresh pty (80x24), its output logged for the failing test's report."""
    env = clean_env({"TERM": "xterm"})
    child = pexpect.spawn(str(binary("korsh")), [str(a) for a in args], cwd=str(cwd), env=env,
                          timeout=timeout, dimensions=(24, 80))
    return child


def tls_config(files) -> str:
    """A kord configuration with a plain and a TLS listener on free loopback ports."""
    return "\n".join([
        "[server]", 'host = "127.0.0.1"', "port = 0", "noart = true",
        "[ssl]", 'key = "%s"' % files.key, 'chain = "%s"' % files.chain, "port = 0",
    ]) + "\n"


def free_port() -> int:
    """A loopback port nothing listens on (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_query(conn: socket.socket, buf: bytearray) -> list[bytes] | None:
    """Reads one whole query packet ("*1\\n_n\\n" and n strings); None once the peer is gone."""
    def need(n: int) -> bool:
        while len(buf) < n:
            chunk = conn.recv(65536)
            if not chunk:
                return False
            buf.extend(chunk)
        return True

    def line(pos: int) -> tuple[bytes, int] | None:
        while b"\n" not in buf[pos:]:
            if not need(len(buf) + 1):
                return None
        end = buf.index(b"\n", pos)
        return bytes(buf[pos:end]), end + 1

    got = line(0)
    if got is None:
        return None
    head, pos = got
    assert head == b"*1", head
    got = line(pos)
    if got is None:
        return None
    count_line, pos = got
    assert count_line[:1] == b"_", count_line
    args = []
    for _ in range(int(count_line[1:])):
        got = line(pos)
        if got is None:
            return None
        size_line, pos = got
        size = int(size_line[1:])
        if not need(pos + size + 1):
            return None
        args.append(bytes(buf[pos:pos + size]))
        pos += size + 1
    del buf[:pos]
    return args


class FakeServer:
    """A loopback server that answers the n-th query with replies[n], then (optionally) hangs
    up. A reply of None closes the connection instead of answering. Records every query."""

    def __init__(self, replies: list[bytes | None], port: int = 0):
        self.replies = list(replies)
        self.queries: list[list[bytes]] = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as servers bind
        try:
            self.sock.bind(("127.0.0.1", port))
        except OSError:
            self.sock.close()
            raise
        self.sock.listen(4)
        self.sock.settimeout(RUN_TIMEOUT)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(RUN_TIMEOUT)
            buf = bytearray()
            for reply in self.replies:
                try:
                    query = read_query(conn, buf)
                except OSError:
                    return
                if query is None:
                    return
                self.queries.append(query)
                if reply is None:
                    return
                conn.sendall(reply)
            # Stay until the client leaves, so that it never sees an early close.
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    def close(self) -> None:
        self.sock.close()
        self.thread.join(RUN_TIMEOUT)

    def __enter__(self) -> "FakeServer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class Shell:
    """An interactive korsh in a pty. Output is read with every wait bounded by PTY_TIMEOUT;
    the pty turns LF into CR LF, which `answer` turns back."""

    PROMPT = b"korsh> "

    def __init__(self, *args, cwd: Path):
        self.child = spawn_korsh(*args, cwd=cwd)
        self.child.delaybeforesend = None
        self.start = self.until_prompt()

    def until_prompt(self) -> bytes:
        self.child.expect_exact(self.PROMPT)
        return self.child.before

    def answer(self, line: str) -> bytes:
        """Sends one line and returns what was printed after its echo, up to the next prompt."""
        self.child.send(line + "\r")
        printed = self.until_prompt()
        _, _, after_echo = printed.partition(b"\r\n")
        return after_echo.replace(b"\r\n", b"\n")

    def finish(self, keys: str) -> tuple[int, bytes]:
        """Sends `keys` (which must end the shell) and returns its status and last output."""
        self.child.send(keys)
        self.child.expect(pexpect.EOF)
        rest = self.child.before.replace(b"\r\n", b"\n")
        self.child.close()
        return self.child.exitstatus, rest

    def kill(self) -> None:
        if self.child.isalive():
            self.child.terminate(force=True)
