"""`kord switchover` on a group of three real kord servers and one real etcd: the primary
role goes to the named replica under write load with no acknowledged write lost, never two
members acknowledging in the same stretch of time, and the old primary a replica of the new
one; each mistake a user can make fails with its own message and exit status 1 and leaves the
group with its primary."""

from __future__ import annotations

import re
import subprocess
import time

import pytest

from cluster_harness import Etcd, free_port, need
from kord_harness import OKAY, binary, wait_until
from test_cluster_failover import (History, Load, Member, missing_on, the_primary,
                                   wait_rejoined_as_replica)

TTL = 2
COMMAND_TIMEOUT = 30  # seconds; the command itself gives up long before


@pytest.fixture(scope="module")
def etcd(tmp_path_factory):
    need("etcd")
    server = Etcd(tmp_path_factory.mktemp("etcd"))
    yield server
    server.stop()


@pytest.fixture
def group(request, kord_factory, etcd):
    name = "".join(ch if ch.isalnum() else "-" for ch in request.node.name)[:60]
    members = [Member(kord_factory, etcd.url, name, i, 1) for i in range(3)]
    members[0].group = name
    return members


def switchover(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(binary("kord")), "switchover", *args], capture_output=True,
                          text=True, timeout=COMMAND_TIMEOUT, stdin=subprocess.DEVNULL)


def group_args(etcd, group) -> list[str]:
    return ["--cluster", etcd.url, "--group", group[0].group]


def longest_gap_around(history: History, old: int, new: int) -> float:
    """From the last write the old primary acknowledged to the first the new one did."""
    acked = history.acknowledged()
    last_old = max(w.answered for w in acked if w.member == old)
    first_new = min(w.answered for w in acked if w.member == new)
    return first_new - last_old


def test_switchover_hands_the_primary_role_to_the_named_replica(etcd, group):
    """Under a write load with syncreplicas 1: the command exits 0 naming the new term, the
    target answers /primary, every acknowledged write is on it, the acknowledgements of the
    two primaries do not overlap in time, and the old primary is a replica that refuses
    writes and holds them all too."""
    first = the_primary(group)
    target = next(m for m in group if m is not first)
    history = History()
    with Load(group, history) as load:
        wait_until(lambda: len(history.acknowledged()) >= 50, timeout=10,
                   what="writes acknowledged before the switch")
        started = time.monotonic()
        done = switchover(*group_args(etcd, group), "--to", f"127.0.0.1:{target.port}",
                          "--timeout", "3000")
        took = time.monotonic() - started
        wait_until(lambda: any(w.member == target.index for w in history.acknowledged()),
                   timeout=10, what="writes acknowledged by the new primary")
        time.sleep(0.3)
    assert not load.hung()
    assert done.returncode == 0, done.stderr
    match = re.fullmatch(rf"127\.0\.0\.1:{target.port} is the primary of group "
                         rf"{re.escape(group[0].group)} in term (\d+)\n", done.stdout)
    assert match, done.stdout
    assert int(match.group(1)) >= 2

    acked = history.acknowledged()
    assert {w.member for w in acked} == {first.index, target.index}
    assert missing_on(target, acked) == []
    history.check_no_two_primaries_acknowledged_at_once()
    assert target.check("/primary")
    wait_rejoined_as_replica(first)
    assert missing_on(first, acked) == []
    gap = longest_gap_around(history, first.index, target.index)
    print(f"switchover: command {took * 1000:.0f} ms, no write acknowledged for "
          f"{gap * 1000:.0f} ms (last on the old primary to first on the new one)")


def test_switchover_mistakes_fail_with_a_clear_message(etcd, group):
    """Each mistake exits 1 with its own message on stderr, within seconds, and the primary
    stays the primary with its writes open."""
    first = the_primary(group)
    replica = next(m for m in group if m is not first)
    g = group[0].group
    cases = [
        ("unknown target", [*group_args(etcd, group), "--to", "127.0.0.1:9"],
         f"ERROR: 127.0.0.1:9 is not a live member of group {g}\n"),
        ("target is already primary",
         [*group_args(etcd, group), "--to", f"127.0.0.1:{first.port}"],
         rf"ERROR: 127\.0\.0\.1:{first.port} is already the primary of group {g} \(term \d+\)\n"),
        ("group without primary",
         ["--cluster", etcd.url, "--group", "nobody-here", "--to", f"127.0.0.1:{replica.port}"],
         "ERROR: Group nobody-here has no primary: there is nothing to switch over\n"),
        ("etcd unreachable",
         ["--cluster", f"http://127.0.0.1:{free_port()}", "--group", g,
          "--to", f"127.0.0.1:{replica.port}"],
         r"ERROR: etcd: .+\n"),
        ("target not an address", [*group_args(etcd, group), "--to", "replica-two"],
         r".*Invalid value for `--to`\. Expected HOST:PORT.*"),
        ("timeout out of range",
         [*group_args(etcd, group), "--to", f"127.0.0.1:{replica.port}", "--timeout", "0"],
         r".*Invalid value for `--timeout`\. Expected a number of milliseconds from 1 to 60000.*"),
    ]
    for what, args, expected in cases:
        started = time.monotonic()
        done = switchover(*args)
        assert done.returncode == 1, (what, done.stdout, done.stderr)
        assert re.fullmatch(expected, done.stderr, re.DOTALL), (what, done.stderr)
        assert done.stdout == "", what
        assert time.monotonic() - started < 5, what
    assert first.check("/primary")
    with first.client() as c:
        assert c.query("SET", "still-open", "v") == OKAY
