"""Cluster settings beyond the basics, against a real etcd:
- members whose replication listener is a wildcard address publish one the others can connect
  to (the advertised host with the listen port, or --replicaadvertise);
- a group whose members answer a write only once their own write log synced it
  (`--writelog always`) and one replica confirmed it: kill -9 of the primary under write load
  loses no acknowledged write, and neither does a kill -9 of the new primary, which holds every
  one of them on its own disk when it starts again alone."""

from __future__ import annotations

import base64
import json
import signal
import urllib.request

from cluster_harness import free_port, http_status
from kord_harness import OKAY, Client, wait_until
from test_cluster_failover import (FAILOVER, TTL, History, Load, etcd,  # noqa: F401 (fixture)
                                   missing_on, the_primary)


def group_name(request) -> str:
    return "".join(ch if ch.isalnum() else "-" for ch in request.node.name)[:60]


def node_records(etcd_url: str, group: str) -> dict[str, dict]:
    """The group's node entries in etcd, by advertise address (the v3 JSON gateway)."""
    prefix = f"/kord/{group}/nodes/".encode()
    end = prefix[:-1] + bytes([prefix[-1] + 1])
    body = json.dumps({"key": base64.b64encode(prefix).decode(),
                       "range_end": base64.b64encode(end).decode()}).encode()
    with urllib.request.urlopen(urllib.request.Request(f"{etcd_url}/v3/kv/range", data=body),
                                timeout=5) as answer:
        kvs = json.load(answer).get("kvs", [])
    records = [json.loads(base64.b64decode(kv["value"])) for kv in kvs]
    return {r["advertise"]: r for r in records}


class Member:
    """One kord of the group on free loopback ports, restartable from its own directory;
    `extra` options after the common ones."""

    def __init__(self, kord_factory, etcd_url: str, group: str, index: int, *extra: str):
        self.factory = kord_factory
        self.index = index
        self.port = free_port()
        self.metrics = free_port()
        self.replication = free_port()
        self.args = ["--port", str(self.port), "--noart", "--nosave",
                     "--advertise", f"127.0.0.1:{self.port}",
                     "--metrics", f"127.0.0.1:{self.metrics}",
                     "--cluster", etcd_url, "--group", group, "--clusterttl", str(TTL),
                     "--synctimeout", "1000", *extra]
        if "--replicalisten" not in extra:
            self.args += ["--replicalisten", f"127.0.0.1:{self.replication}"]
        self.server = kord_factory(*self.args, name=f"member{index}")

    def kill(self):
        self.server.proc.send_signal(signal.SIGKILL)
        self.server.proc.wait(timeout=10)

    def restart(self):
        self.server.pid_file().unlink(missing_ok=True)  # left by a kill -9
        self.server = self.factory(*self.args, name=f"member{self.index}-again",
                                   workdir=self.server.workdir)

    def check(self, path: str) -> bool:
        return http_status(self.metrics, path, timeout=0.5) == 200

    def client(self, timeout: float = 5.0) -> Client:
        return Client.connect("127.0.0.1", self.port, timeout=timeout)


def test_members_listening_everywhere_publish_addresses_to_connect_to(request, kord_factory,
                                                                    etcd):
    """With --replicalisten 0.0.0.0:PORT the group learns the advertised host with that port,
    or the --replicaadvertise address when one is given; the replica reaches its primary."""
    name = group_name(request)
    ports = [free_port(), free_port()]
    group = [Member(kord_factory, etcd.url, name, 0, "--replicalisten", f"0.0.0.0:{ports[0]}"),
             # Every 127/8 address reaches a wildcard listener on this machine.
             Member(kord_factory, etcd.url, name, 1, "--replicalisten", f"0.0.0.0:{ports[1]}",
                    "--replicaadvertise", f"127.0.0.2:{ports[1]}")]
    primary = the_primary(group)
    def both_entries():
        records = node_records(etcd.url, name)
        return records if len(records) == 2 else None
    records = wait_until(both_entries, timeout=10, what="both members' entries in etcd")
    assert {a: r["replication"] for a, r in records.items()} == {
        f"127.0.0.1:{group[0].port}": f"127.0.0.1:{ports[0]}",
        f"127.0.0.1:{group[1].port}": f"127.0.0.2:{ports[1]}",
    }
    replica = next(m for m in group if m is not primary)
    with primary.client() as c:
        assert c.query("SET", "k", "v") == OKAY
    with replica.client() as c:
        wait_until(lambda: c.value("GET", "k") == b"v", timeout=10, what="the write on the replica")


def test_acknowledged_writes_survive_two_kills_with_synced_logs(request, kord_factory, etcd):
    """kill -9 of the primary under load: the new primary holds every acknowledged write, no
    two members acknowledged at once; kill -9 of the new primary (and of the last member), then
    a restart of it alone from its directory: every acknowledged write is on its disk."""
    group = [Member(kord_factory, etcd.url, group_name(request), i, "--writelog", "always",
                    "--syncreplicas", "1") for i in range(3)]
    first = the_primary(group)
    history = History()
    with Load(group, history) as load:
        wait_until(lambda: len(history.acknowledged()) >= 30, timeout=10,
                   what="writes acknowledged before the kill")
        first.kill()
        rest = [m for m in group if m is not first]
        second = wait_until(lambda: next((m for m in rest if m.check("/primary")), None),
                            timeout=FAILOVER + 5, interval=0.02, what="a new primary")
        wait_until(lambda: sum(w.member == second.index for w in history.acknowledged()) >= 30,
                   timeout=10, what="writes acknowledged by the new primary")
    assert not load.hung()
    acked = history.acknowledged()
    assert {w.member for w in acked} == {first.index, second.index}
    assert missing_on(second, acked) == []
    history.check_no_two_primaries_acknowledged_at_once()

    # Nothing but its own data directory to start from: the other members are gone.
    second.kill()
    for m in rest:
        if m is not second:
            m.kill()
    second.restart()
    assert missing_on(second, acked) == []
