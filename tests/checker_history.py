"""The history of a cluster checker run, and the checks it must pass.

Every request the clients sent is an `Op`: what it was, on which connection, which server
answered it (the proxy's session table names the server behind each client connection), when
it was sent and answered, and how. A monitor polls every server's metrics and keeps `Roles`:
when each one said it was primary, and in which term. From these `check()` finds:

- lost writes: a write answered OK whose value is not on the final primary (for a counter key,
  a final value below the highest one acknowledged);
- reads of a value no request ever tried to write, and any sight (read or final table) of a
  value whose write was refused (err-not-primary, err-readonly-replica mean it did not happen);
- stale reads: a read answered by a server that was primary in one term from before the read
  was sent until after it was answered, returning an older value than one acknowledged before
  the read was sent;
- two servers acknowledging at once: for each (server, term) the stretch in which it certainly
  acknowledged writes runs from its earliest answer to its latest send; two such stretches of
  different servers that meet, or an acknowledgement of one that lies wholly inside the
  other's stretch, can only come from two primaries at the same time;
- answers no correct server gives to these requests.

Writes answered err-sync-timeout or not answered at all are indeterminate: either outcome is
fine.
"""

from __future__ import annotations

import bisect
import statistics
from dataclasses import dataclass, field

OK = "ok"
NIL = "nil"
# Answers that mean the write did not happen anywhere.
REFUSED = ("err-not-primary", "err-readonly-replica", "err-no-sync-replicas")
SYNC_TIMEOUT = "err-sync-timeout"


@dataclass
class Op:
    kind: str  # "set" (a fresh key), "update" (a counter key), "get"
    key: str
    value: str | None  # the value written; for a get, the value read (None: nil)
    client: int
    via: str  # the proxy's frontend: "primary" or "replica"
    server: str | None  # the server behind the connection, None when not known
    sent: float
    answered: float | None = None
    outcome: str | None = None  # OK, NIL, an error code's text; None: no answer

    @property
    def write(self) -> bool:
        return self.kind != "get"

    @property
    def acknowledged(self) -> bool:
        return self.write and self.outcome == OK

    @property
    def indeterminate(self) -> bool:
        return self.write and (self.outcome is None or self.outcome == SYNC_TIMEOUT)

    @property
    def refused(self) -> bool:
        return self.write and self.outcome in REFUSED


def counter(value: str | None) -> int | None:
    """The number in a counter key's value ("c0-1:17" -> 17)."""
    return None if value is None else int(value.rsplit(":", 1)[1])


@dataclass
class Poll:
    sent: float
    answered: float
    primary: bool
    term: int


class Roles:
    """What each server's metrics said about its role, in the order of the polls."""

    def __init__(self):
        self.polls: dict[str, list[Poll]] = {}
        self._answered: dict[str, list[float]] = {}  # each server's answer times, for bisect

    def add(self, server: str, poll: Poll) -> None:
        self.polls.setdefault(server, []).append(poll)
        self._answered.pop(server, None)

    def _index_after(self, server: str, when: float) -> int:
        """The number of `server`'s polls answered at or before `when`."""
        if server not in self._answered:
            self._answered[server] = [p.answered for p in self.polls.get(server, [])]
        return bisect.bisect_right(self._answered[server], when)

    def term_at(self, server: str, when: float) -> int | None:
        """The term of an acknowledgement `server` gave at `when`: that of the last poll
        answered before it when that poll found it primary (a new term of the same server
        takes a lease's expiry, far longer than the time between polls), else that of the next
        poll when that one finds it primary (it became primary in between); None when neither
        tells (a poll missed meanwhile: the server was paused, say)."""
        polls = self.polls.get(server, [])
        i = self._index_after(server, when)
        if i > 0 and polls[i - 1].primary:
            return polls[i - 1].term
        after = next((p for p in polls[i:] if p.sent >= when), None)
        if after is not None and after.primary:
            return after.term
        return None

    def primary_throughout(self, server: str, start: float, end: float) -> bool:
        """True when a poll answered before `start` and one sent after `end` both found
        `server` primary in the same term, and every poll between did too: within one term a
        server that stepped down never becomes primary again."""
        polls = self.polls.get(server, [])
        i = self._index_after(server, start)
        if i == 0:
            return False
        first = polls[i - 1]
        for p in polls[i:]:
            if not (p.primary and p.term == first.term):
                return False
            if p.sent >= end:
                return first.primary
        return False


@dataclass
class Fault:
    kind: str
    started: float
    measure_from: float  # clients must get answers again within the limit from here
    detail: str = ""
    excluded: str | None = None  # the server the fault hit, whose acknowledgements do not count
    ended: float | None = None  # when the group had settled again
    recovery: float | None = None  # seconds to the first write acknowledged after measure_from


@dataclass
class Report:
    violations: list[str] = field(default_factory=list)
    lost: list[Op] = field(default_factory=list)
    lost_per_fault: dict[int, int] = field(default_factory=dict)
    stale_unverified: int = 0  # stale-looking reads from a server not known to be primary
    stale_lost: int = 0  # stale reads of a write that was lost, where losses are allowed
    loose_overlap: float = 0.0  # the most that sent-to-answered spans of two servers overlap


def _ok_answers_for_kind(op: Op) -> tuple[str, ...]:
    if op.kind == "get":
        return (OK, NIL)
    return (OK, SYNC_TIMEOUT, *REFUSED)


def check(ops: list[Op], final: dict[str, str | None], roles: Roles, faults: list[Fault],
          recovery_limit: float, lost_is_violation: bool = True) -> Report:
    """Checks the history against the final primary's table `final` (key -> value or None)."""
    report = Report()
    ops = sorted(ops, key=lambda o: o.sent)
    attempted: dict[str, set[str]] = {}
    refused: dict[str, set[str]] = {}
    acks: dict[str, list[Op]] = {}
    writes: dict[str, list[Op]] = {}
    for op in ops:
        if op.write:
            writes.setdefault(op.key, []).append(op)
            attempted.setdefault(op.key, set()).add(op.value)
            if op.refused:
                refused.setdefault(op.key, set()).add(op.value)
            if op.acknowledged:
                acks.setdefault(op.key, []).append(op)
        if op.outcome is not None and op.outcome not in _ok_answers_for_kind(op):
            # An update of a counter whose first write was lost finds no key.
            if not (op.kind == "update" and op.outcome == NIL and not lost_is_violation):
                report.violations.append(f"unexpected answer {op.outcome!r} to {_show(op)}")

    _check_final(final, attempted, refused, acks, writes, faults, report, lost_is_violation)
    _check_reads(ops, attempted, refused, acks, writes, roles, report, lost_is_violation)
    _check_stretches(ops, roles, report)
    _check_recovery(ops, faults, recovery_limit, report)
    return report


def _show(op: Op) -> str:
    return (f"{op.kind.upper()} {op.key} {op.value!r} by client {op.client} via {op.via} "
            f"to {op.server} sent {op.sent:.3f} answered "
            f"{'-' if op.answered is None else f'{op.answered:.3f}'} ({op.outcome or 'none'})")


def _check_final(final, attempted, refused, acks, writes, faults, report, lost_is_violation):
    for key, values in attempted.items():
        have = final.get(key)
        if have is not None and have not in values:
            report.violations.append(f"final value {have!r} of {key} was never written")
        if have is not None and have in refused.get(key, ()):
            report.violations.append(f"final value {have!r} of {key} was refused when written: "
                                     + "; ".join(_show(o) for o in writes[key] if o.refused))
        for op in acks.get(key, []):
            lost = have is None if op.kind == "set" else (
                have is None or counter(have) < counter(op.value))
            if lost:
                report.lost.append(op)
                index = _fault_of(faults, op.answered)
                report.lost_per_fault[index] = report.lost_per_fault.get(index, 0) + 1
                if lost_is_violation:
                    report.violations.append(f"acknowledged write lost: {_show(op)} (final "
                                             f"{have!r})")
    for key, have in final.items():
        if key not in attempted and have is not None:
            report.violations.append(f"final table holds {key} = {have!r}, never written")


def _fault_of(faults: list[Fault], when: float) -> int:
    """The index of the fault that lost a write acknowledged at `when`: the one going on then
    (a primary cut off may acknowledge until its lease runs out), else the next one."""
    for i, f in enumerate(faults):
        if f.started <= when <= (f.ended or f.started):
            return i
    return bisect.bisect_left([f.started for f in faults], when)


def _check_reads(ops, attempted, refused, acks, writes, roles, report, lost_is_violation):
    lost = {id(o) for o in report.lost}
    for op in ops:
        if op.kind != "get" or op.outcome not in (OK, NIL):
            continue
        if op.value is not None:
            if op.value not in attempted.get(op.key, ()):
                report.violations.append(f"read a value never written: {_show(op)}")
            elif op.value in refused.get(op.key, ()):
                report.violations.append(f"read a value whose write was refused: {_show(op)}; "
                                     + "; ".join(_show(o) for o in writes[op.key]
                                                 if o.refused and o.value == op.value))
        # The newest value acknowledged before this read was sent.
        done = [o for o in acks.get(op.key, []) if o.answered < op.sent]
        if not done:
            continue
        newest = max(done, key=lambda o: counter(o.value) if o.kind == "update" else 0)
        if newest.kind == "set":
            stale = op.value is None
        else:
            stale = op.value is None or counter(op.value) < counter(newest.value)
        if not stale:
            continue
        if not lost_is_violation and any(id(o) in lost for o in done):
            report.stale_lost += 1
            continue
        if (op.via == "primary" and op.server is not None
                and roles.primary_throughout(op.server, op.sent, op.answered)):
            report.violations.append(f"stale read from the primary: {_show(op)}; "
                                     f"acknowledged before: {_show(newest)}")
        else:
            report.stale_unverified += 1


def _check_stretches(ops, roles, report):
    # Acknowledgements grouped by (server, term); one whose term is not known stands alone.
    groups: dict[tuple[str, int | str], list[Op]] = {}
    for i, op in enumerate(ops):
        if op.acknowledged and op.server is not None:
            term = roles.term_at(op.server, op.answered)
            groups.setdefault((op.server, f"unknown #{i}" if term is None else term),
                              []).append(op)
    certain = {g: (min(o.answered for o in v), max(o.sent for o in v))
               for g, v in groups.items()}
    loose = {g: (min(o.sent for o in v), max(o.answered for o in v)) for g, v in groups.items()}
    names = sorted(groups, key=lambda g: loose[g][0])
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            if a[0] == b[0]:
                continue
            overlap = min(loose[a][1], loose[b][1]) - max(loose[a][0], loose[b][0])
            report.loose_overlap = max(report.loose_overlap, overlap)
            ca, cb = certain[a], certain[b]
            meet = ca[0] <= ca[1] and cb[0] <= cb[1] and max(ca[0], cb[0]) <= min(ca[1], cb[1])
            inside = next((o for o in groups[b] if ca[0] < o.sent and o.answered < ca[1]), None)
            inside = inside or next((o for o in groups[a]
                                     if cb[0] < o.sent and o.answered < cb[1]), None)
            if meet or inside:
                report.violations.append(
                    f"{a[0]} (term {a[1]}) acknowledged from {ca[0]:.3f} to {ca[1]:.3f} and "
                    f"{b[0]} (term {b[1]}) from {cb[0]:.3f} to {cb[1]:.3f}"
                    + (f"; inside: {_show(inside)}" if inside else ""))


def _check_recovery(ops, faults, limit, report):
    acked = sorted((o.sent, o.answered, o.server) for o in ops if o.acknowledged)
    for f in faults:
        first = min((answered for sent, answered, server in acked
                     if sent >= f.measure_from and server != f.excluded), default=None)
        f.recovery = None if first is None else first - f.measure_from
        if f.recovery is None or f.recovery > limit:
            shown = "never" if f.recovery is None else f"after {f.recovery:.2f} s"
            report.violations.append(f"clients got no acknowledged write within {limit} s of "
                                     f"{f.kind} {f.detail}: {shown}")


def summary(ops: list[Op], faults: list[Fault], report: Report) -> str:
    writes = [o for o in ops if o.write]
    reads = [o for o in ops if o.kind == "get"]
    times = [f.recovery for f in faults if f.recovery is not None]
    kinds: dict[str, int] = {}
    for f in faults:
        kinds[f.kind] = kinds.get(f.kind, 0) + 1
    lines = [
        f"faults applied: {len(faults)} ({', '.join(f'{k} x{n}' for k, n in kinds.items())})",
        f"requests: {len(ops)} ({len(writes)} writes, {len(reads)} reads)",
        f"acknowledged: {sum(o.acknowledged for o in writes)}",
        f"indeterminate: {sum(o.indeterminate for o in writes)} "
        f"(err-sync-timeout {sum(o.outcome == SYNC_TIMEOUT for o in writes)}, "
        f"no answer {sum(o.outcome is None for o in writes)})",
        f"refused: {sum(o.refused for o in writes)}",
        f"reads: {sum(o.outcome in (OK, NIL) for o in reads)} answered, "
        f"{report.stale_unverified} stale from a server not known to be primary, "
        f"{report.stale_lost} stale as they missed a lost write",
        f"lost: {len(report.lost)}",
        f"widest overlap of two servers' sent-to-answered spans: "
        f"{max(report.loose_overlap, 0.0) * 1000:.0f} ms",
    ]
    if report.lost_per_fault:
        lines.append("lost per fault: " + ", ".join(
            f"{faults[i].kind if i < len(faults) else 'after the last fault'} #{i + 1}: {n}"
            for i, n in sorted(report.lost_per_fault.items())))
    for i, f in enumerate(faults, 1):
        shown = "-" if f.recovery is None else f"{f.recovery:.2f} s"
        lines.append(f"  fault {i}: {f.kind} {f.detail}: answers again after {shown}")
    if times:
        lines.append(f"recovery: max {max(times):.2f} s, median {statistics.median(times):.2f} s")
    lines.append(f"violations: {len(report.violations)}")
    lines += [f"  {v}" for v in report.violations[:50]]
    return "\n".join(lines)
