"""The load of a cluster checker run (tests/cluster_checker.py): client threads through
haproxy that log every request (`Load`), and a monitor of every server's role and term
(`Monitor`)."""

from __future__ import annotations

import random
import threading
import time

from checker_group import Member, Proxy
from checker_history import NIL, OK, Op, Poll, Roles
from kord_harness import Client, Code, decode_response


class Load:
    """Client threads through haproxy, each logging every request it sends."""

    def __init__(self, proxy: Proxy, ttl: int, clients: int, seed: int):
        self.proxy = proxy
        # Longer than a pause of the primary: an answer it gives on waking is still seen.
        self.timeout = 2 * ttl + 2
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.ops: list[Op] = []
        self.written: list[str] = []  # keys with an acknowledged write, for the reads
        self.last_acknowledged_sent = 0.0  # when the latest write acknowledged so far was sent
        self.threads = [threading.Thread(target=self._run, args=(i, "primary", seed),
                                         daemon=True) for i in range(clients)]
        # One more reads through the replicas' port.
        self.threads.append(threading.Thread(target=self._run, args=(clients, "replica", seed),
                                             daemon=True))

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=self.timeout + 5)

    def hung(self) -> bool:
        return any(t.is_alive() for t in self.threads)

    def acknowledged_since(self, since: float) -> bool:
        """True once a write sent at or after `since` has been acknowledged."""
        with self.lock:
            return self.last_acknowledged_sent >= since

    def _connect(self, via: str) -> tuple[Client, str | None] | None:
        port = self.proxy.primary_port if via == "primary" else self.proxy.replica_port
        try:
            con = Client.connect("127.0.0.1", port, timeout=self.timeout)
        except OSError:
            return None
        try:
            # A first answer shows that haproxy has picked a server and connected to it.
            if decode_response(con.query("HEYA"))[0] != b"HEY!":
                con.close()
                return None
        except (OSError, ConnectionError, ValueError):
            con.close()
            return None
        return con, self.proxy.server_of(con.sock.getsockname()[1])

    def _run(self, client: int, via: str, seed: int) -> None:
        rng = random.Random(seed * 1000 + client)
        con, server = None, None
        counters: list[list] = []  # [key, last value number] of this client's counter keys
        serial = 0
        while not self.stop.is_set():
            if con is None:
                got = self._connect(via)
                if got is None:
                    time.sleep(0.02)
                    continue
                con, server = got
            serial += 1
            roll = rng.random()
            if via == "replica" or roll < 0.3:
                with self.lock:
                    key = rng.choice(self.written) if self.written else None
                if key is None or via == "replica":
                    time.sleep(0.01)  # the reads of replicas need not crowd out the rest
                if key is None:
                    continue
                op = Op("get", key, None, client, via, server, time.monotonic())
                args = ("GET", key)
            elif roll < 0.5 and counters:
                slot = rng.choice(counters)
                slot[1] += 1
                op = Op("update", slot[0], f"{slot[0]}:{slot[1]}", client, via, server,
                        time.monotonic())
                args = ("UPDATE", op.key, op.value)
            else:
                new_counter = roll > 0.9 and len(counters) < 5
                key = f"{'c' if new_counter else 'k'}{client}-{serial}"
                op = Op("set", key, f"{key}:0", client, via, server, time.monotonic())
                args = ("SET", key, op.value)
            try:
                answer = decode_response(con.query(*args))[0]
                op.answered = time.monotonic()
            except (OSError, ConnectionError, ValueError):
                answer = None
            if answer is None:
                op.outcome = None
            elif isinstance(answer, Code):
                op.outcome = {"0": OK, "1": NIL}.get(answer.text, answer.text)
            elif op.kind == "get" and isinstance(answer, bytes):
                op.outcome, op.value = OK, answer.decode()
            else:
                op.outcome = f"unexpected {answer!r}"
            if op.kind == "get" and op.outcome == NIL:
                op.value = None
            with self.lock:
                self.ops.append(op)
                if op.acknowledged:
                    self.last_acknowledged_sent = max(self.last_acknowledged_sent, op.sent)
                if op.acknowledged and op.kind == "set":
                    self.written.append(op.key)
            if op.acknowledged and op.kind == "set" and op.key.startswith("c"):
                counters.append([op.key, 0])
            if op.outcome not in (OK, NIL):
                con.close()
                con = None
                time.sleep(0.02)
        if con is not None:
            con.close()


class Monitor:
    """Polls every server's role and term from its metrics, every `interval` seconds."""

    def __init__(self, members: list[Member], interval: float = 0.1):
        self.members = members
        self.interval = interval
        self.roles = Roles()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=10)

    def _run(self):
        while not self.stop.is_set():
            for m in self.members:
                sent = time.monotonic()
                got = m.role()
                if got is not None:
                    self.roles.add(m.name, Poll(sent, time.monotonic(), *got))
            self.stop.wait(self.interval)
