"""The randomised cluster fault checker (tests/cluster_checker.py): its history checks catch
each kind of wrong history, and a short fixed-seed schedule with every fault kind once runs
clean against a real group (three kord servers, etcd, haproxy) at ttl 2."""

from __future__ import annotations

import pytest

from checker_history import NIL, OK, Fault, Op, Poll, Roles, check
from cluster_harness import need

LIMIT = 5.0


def roles(*spans):
    """Roles from (server, start, end, term) stretches of being primary, polled every 0.1 s
    from 0 to 20 s."""
    r = Roles()
    for server in sorted({s[0] for s in spans}):
        for i in range(200):
            t = i / 10
            term = next((s[3] for s in spans if s[0] == server and s[1] <= t < s[2]), None)
            r.add(server, Poll(t, t + 0.001, term is not None, term or 0))
    return r


ONE_PRIMARY = roles(("kord1", 0, 20, 1))


def op(kind, key, value, sent, outcome=OK, server="kord1", via="primary", took=0.01):
    return Op(kind, key, value, 0, via, server, sent, sent + took, outcome)


def findings(ops, final, r=ONE_PRIMARY, faults=()):
    return check(ops, final, r, list(faults), LIMIT).violations


CLEAN = [op("set", "k1", "k1:0", 1.0), op("set", "c1", "c1:0", 1.1),
         op("update", "c1", "c1:1", 1.2), op("get", "k1", "k1:0", 1.3),
         op("get", "c1", "c1:1", 1.4),
         op("set", "k2", "k2:0", 1.5, outcome="err-sync-timeout"),
         op("set", "k3", "k3:0", 1.6, outcome=None)]
CLEAN_FINAL = {"k1": "k1:0", "c1": "c1:1", "k2": None, "k3": "k3:0"}

# (what is wrong, extra ops, final table changes, the text of the finding)
CASES = [
    ("an acknowledged fresh key is missing", [], {"k1": None}, "acknowledged write lost"),
    ("an acknowledged update is missing", [], {"c1": "c1:0"}, "acknowledged write lost"),
    ("a read saw a value never written", [op("get", "k1", "k1:9", 2.0)], {},
     "read a value never written"),
    ("a write answered err-not-primary took effect",
     [op("set", "k4", "k4:0", 2.0, outcome="err-not-primary")], {"k4": "k4:0"},
     "was refused when written"),
    ("a read saw a write answered err-readonly-replica",
     [op("update", "c1", "c1:2", 2.0, outcome="err-readonly-replica"),
      op("get", "c1", "c1:2", 2.1, via="replica", server="kord2")], {},
     "read a value whose write was refused"),
    ("the primary returned an older value than one acknowledged",
     [op("update", "c1", "c1:2", 2.0), op("get", "c1", "c1:1", 2.5)], {"c1": "c1:2"},
     "stale read from the primary"),
    ("the primary missed a key acknowledged before the read",
     [op("set", "k5", "k5:0", 2.0), op("get", "k5", None, 2.5, outcome=NIL)], {"k5": "k5:0"},
     "stale read from the primary"),
    ("a fresh key answered as already there",
     [op("set", "k6", "k6:0", 2.0, outcome="2")], {}, "unexpected answer"),
]


@pytest.mark.parametrize("ops, changes, finding", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_the_history_check_finds(ops, changes, finding):
    assert findings(CLEAN, CLEAN_FINAL) == []
    got = findings(CLEAN + ops, {**CLEAN_FINAL, **changes})
    assert any(finding in v for v in got), got


def test_reads_from_a_server_not_known_to_be_primary_are_not_held_to_the_newest_value():
    """A stale value read through the primary's port from a server that was not primary all
    the while (the proxy had not yet moved its connections) is counted, not a violation."""
    r = roles(("kord1", 0, 2.2, 1), ("kord2", 3, 20, 2))
    ops = CLEAN + [op("update", "c1", "c1:2", 3.5, server="kord2"),
                   op("get", "c1", "c1:1", 3.6, server="kord1")]
    report = check(ops, {**CLEAN_FINAL, "c1": "c1:2"}, r, [], LIMIT)
    assert report.violations == [] and report.stale_unverified == 1


@pytest.mark.parametrize("second, overlapping", [
    ((2.5, 4.0), False),  # kord2 starts after kord1's last acknowledgement
    ((1.9, 4.0), True),  # kord2 acknowledges while kord1 still does
    ((1.35, 1.4), True),  # one acknowledgement of kord2 amid kord1's
])
def test_two_servers_acknowledging_at_once_are_found(second, overlapping):
    start, end = second
    r = roles(("kord1", 0, 2.2, 1), ("kord2", start - 0.05, 20, 2))
    ops = [op("set", f"a{i}", f"a{i}:0", 1.0 + i / 10) for i in range(11)]
    ops += [op("set", f"b{i}", f"b{i}:0", start + (end - start) * i / 5, server="kord2")
            for i in range(6)]
    final = {o.key: o.value for o in ops}
    got = findings(ops, final, r)
    assert any("acknowledged from" in v for v in got) == overlapping, got


@pytest.mark.parametrize("back", [5.5, 5.55], ids=["polled-before-its-first-ack",
                                                 "first-ack-before-a-poll"])
def test_the_same_server_in_two_terms_around_another_is_no_overlap(back):
    """kord1 primary in term 1, then kord2 in term 2, then kord1 again in term 3: the
    acknowledgements of kord1's second term, even one given before a poll saw it primary
    again, belong to term 3, not to term 1."""
    r = roles(("kord1", 0, 2, 1), ("kord2", 2.5, 5, 2), ("kord1", back, 20, 3))
    ops = ([op("set", f"a{i}", "x", 1 + i / 10) for i in range(5)]
           + [op("set", f"b{i}", "x", 3 + i / 10, server="kord2") for i in range(5)]
           + [op("set", f"c{i}", "x", back + 0.005 + i / 10, took=0.002) for i in range(5)])
    assert findings(ops, {o.key: "x" for o in ops}, r) == []


def test_without_sync_replicas_lost_writes_are_counted_per_fault_not_failed():
    """With syncreplicas 0 a failover may lose what the old primary acknowledged last: the
    losses are reported against the fault that followed them, and reads or updates that miss
    them are not violations; a value never written still is."""
    r = roles(("kord1", 0, 2, 1), ("kord2", 3, 20, 2))
    ops = CLEAN + [op("set", "c2", "c2:0", 1.9), op("get", "c2", None, 4.0, outcome=NIL,
                                                    server="kord2"),
                   op("update", "c2", "c2:1", 4.1, outcome=NIL, server="kord2")]
    faults = [Fault("kill-primary", 2.0, 2.0), Fault("kill-primary", 10.0, 10.0)]
    ops.append(op("set", "k9", "k9:0", 4.2, server="kord2"))
    ops.append(op("set", "k10", "k10:0", 10.5, server="kord2"))
    final = {**CLEAN_FINAL, "c2": None, "k9": "k9:0", "k10": "k10:0"}
    report = check(ops, final, r, faults, LIMIT, lost_is_violation=False)
    assert report.violations == []
    assert [o.key for o in report.lost] == ["c2"] and report.lost_per_fault == {0: 1}
    assert report.stale_lost == 1
    assert check(ops, final, r, faults, LIMIT, lost_is_violation=True).violations != []
    ops.append(op("get", "k9", "k9:7", 5.0, server="kord2"))
    assert check(ops, final, r, faults, LIMIT, lost_is_violation=False).violations != []


def test_a_fault_after_which_no_write_is_acknowledged_in_time_is_found():
    ops = [op("set", "k1", "k1:0", 1.0), op("set", "k2", "k2:0", 7.0)]
    final = {"k1": "k1:0", "k2": "k2:0"}
    assert findings(ops, final, faults=[Fault("kill-primary", 1.5, 1.5)]) != []
    assert findings(ops, final, faults=[Fault("kill-primary", 3.0, 3.0)]) == []
    # Answers from the server the fault cut off (it may acknowledge until its lease runs out)
    # do not show that clients reach the group again.
    assert findings(ops, final, faults=[Fault("partition-primary", 3.0, 3.0,
                                              excluded="kord1")]) != []


def test_a_fixed_schedule_of_every_fault_kind_keeps_every_acknowledged_write(tmp_path):
    """Seed 1: each fault kind once (kill -9, pause, partition of the primary, a replica
    killed, etcd down, two failovers in a row) at ttl 2 with syncreplicas 1, under load."""
    need("etcd")
    need("haproxy")
    from cluster_checker import Settings, run
    lines = []
    status = run(Settings(seed=1, ttl=2, syncreplicas=1, workdir=tmp_path, log=lines.append))
    print("\n".join(lines))
    assert status == 0, "\n".join(lines)
