"""The README's haproxy configuration in front of a group elected through a real etcd: clients
reach whichever member answers /primary, and follow a failover within ttl + 3 s; reads go to the
members that answer /replica. The members run the real election with a fake node (the helper
kord-cluster-fake-node), which greets each connection with its name and role."""

from __future__ import annotations

import signal
import socket
import time

import pytest

from cluster_harness import Etcd, Haproxy, Process, free_port, haproxy_config, http_status, need
from kord_harness import REPO_ROOT, build_dir

TTL = 2
FAILOVER = TTL + 3  # seconds from losing the primary to clients reaching the next one
# haproxy starts every checked server as up and takes it out after `fall` (2) failed checks
# `inter` (500 ms) apart: until then a member may get connections meant for another role.
PROXY_SETTLE = 1.5


def greeting(port: int) -> str | None:
    """The first line a connection to 127.0.0.1:`port` gets; None when it gets none."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0) as s:
            s.settimeout(1.0)
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(100)
                if not chunk:
                    break
                data += chunk
            return data.decode().strip() or None
    except OSError:
        return None


def poll(check, timeout: float, interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(interval)


class Member(Process):
    def __init__(self, workdir, name, etcd_url, group, client_port, health_port):
        helper = build_dir() / "helpers" / "kord-cluster-fake-node"
        if not helper.is_file():
            pytest.fail(f"{helper} not found: build the tests first", pytrace=False)
        workdir.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.client_port = client_port
        self.health_port = health_port
        super().__init__([str(helper), name, etcd_url, group, f"127.0.0.1:{client_port}",
                          f"127.0.0.1:{health_port}", f"127.0.0.1:{free_port()}", str(TTL)],
                         workdir / f"{name}.log")

    def primary(self) -> bool:
        return http_status(self.health_port, "/primary", timeout=0.5) == 200


@pytest.fixture
def group(tmp_path):
    need("etcd")
    need("haproxy")
    started = []
    etcd = Etcd(tmp_path / "etcd")
    started.append(etcd)
    members = []
    replace = {"127.0.0.1:2000": f"127.0.0.1:{free_port()}",
               "127.0.0.1:2001": f"127.0.0.1:{free_port()}"}
    try:
        for i, (client, check) in enumerate([(2003, 9101), (2013, 9111), (2023, 9121)], 1):
            member = Member(tmp_path / "members", f"kord{i}", etcd.url, "shop", free_port(),
                            free_port())
            started.append(member)
            members.append(member)
            replace[f"127.0.0.1:{client} "] = f"127.0.0.1:{member.client_port} "
            replace[f"port {check}"] = f"port {member.health_port}"
        proxy = Haproxy(tmp_path / "haproxy", haproxy_config(replace))
        started.append(proxy)
        primary_port = int(replace["127.0.0.1:2000"].rsplit(":", 1)[1])
        replica_port = int(replace["127.0.0.1:2001"].rsplit(":", 1)[1])
        settled = time.monotonic() + PROXY_SETTLE
        yield members, primary_port, replica_port, settled
    finally:
        for process in reversed(started):
            process.stop()
        # Shown with a failing test's captured output.
        for process in started:
            print(f"--- {process.log.name}\n{process.output()[-4000:]}")


def current_primary(members):
    found = [m for m in members if m.primary()]
    return found[0] if len(found) == 1 else None


def test_clients_follow_the_primary_through_a_failover(group):
    """haproxy sends clients to the one member that answers /primary, and to the next one
    within ttl + 3 s of the primary being killed; reads go to the replicas only."""
    members, primary_port, replica_port, settled = group
    first = poll(lambda: current_primary(members), timeout=10)
    assert first is not None, "no single primary"
    time.sleep(max(0.0, settled - time.monotonic()))
    assert poll(lambda: greeting(primary_port) == f"{first.name} primary", timeout=5)
    # The replica frontend spreads over the two others, never the primary.
    replicas = {m.name for m in members if m is not first}
    seen = set()
    deadline = time.monotonic() + 5
    while seen != replicas and time.monotonic() < deadline:
        got = greeting(replica_port)
        if got:
            name, role = got.split()
            assert name in replicas and role == "replica", got
            seen.add(name)
    assert seen == replicas

    first.signal(signal.SIGKILL)
    killed = time.monotonic()
    rest = [m for m in members if m is not first]

    def routed_to_new_primary():
        got = greeting(primary_port)
        return got if got and got.endswith(" primary") and not got.startswith(first.name) else None

    got = poll(routed_to_new_primary, timeout=FAILOVER + 5)
    took = time.monotonic() - killed
    assert got is not None, "clients never reached a new primary"
    assert took < FAILOVER, f"clients reached the new primary after {took:.1f} s"
    second = current_primary(rest)
    assert second is not None and got == f"{second.name} primary"

    # A planned stop hands over at once (the lease is given back, not left to expire).
    second.signal(signal.SIGTERM)
    stopped = time.monotonic()
    third = [m for m in rest if m is not second][0]
    assert poll(lambda: greeting(primary_port) == f"{third.name} primary", timeout=FAILOVER + 5)
    assert time.monotonic() - stopped < FAILOVER


def test_a_paused_primary_answers_nothing_as_primary_when_it_wakes(group):
    """A primary stopped (SIGSTOP) for 2 x ttl loses the group to another member; a health
    check sent while it was stopped is answered 503 when it wakes, and it rejoins as a
    replica."""
    members, primary_port, _, settled = group
    first = poll(lambda: current_primary(members), timeout=10)
    assert first is not None, "no single primary"
    time.sleep(max(0.0, settled - time.monotonic()))
    assert poll(lambda: greeting(primary_port) == f"{first.name} primary", timeout=5)

    first.pause()
    stopped = time.monotonic()
    rest = [m for m in members if m is not first]
    got = poll(lambda: (g := greeting(primary_port)) and g.endswith(" primary") and g,
               timeout=FAILOVER + 5)
    assert got and not got.startswith(first.name), got
    assert time.monotonic() - stopped < FAILOVER
    second = current_primary(rest)
    assert second is not None

    # Asked while it is still stopped: the kernel takes the connection, the answer waits.
    with socket.create_connection(("127.0.0.1", first.health_port), timeout=5) as s:
        s.sendall(b"GET /primary HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(max(0.0, stopped + 2 * TTL - time.monotonic()))
        first.signal(signal.SIGCONT)
        s.settimeout(5)
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(200)
            if not chunk:
                break
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 503"), answer
    assert poll(lambda: http_status(first.health_port, "/replica") == 200, timeout=5)
    assert current_primary(members) is second
    assert greeting(primary_port) == f"{second.name} primary"


def test_the_readme_shows_the_tested_configuration():
    """The README's haproxy.cfg is the file the tests run, line for line."""
    readme = (REPO_ROOT / "README.md").read_text()
    config = (REPO_ROOT / "examples" / "haproxy.cfg").read_text()
    shown = "".join(f"    {line}\n" if line.strip() else "\n" for line in config.splitlines())
    assert shown in readme
