"""The memory limit: at the limit, writes that would grow the table are refused with
err-memory-limit and change nothing, while reads, deletions and FLUSHDB go on; a huge request
or answers that pile up close their connection instead of taking the server past the limit;
with no setting, a cgroup's memory limit gives the default."""

import os
import re
import socket
import subprocess
import threading
import time
import uuid
from pathlib import Path

import pytest

from kord_harness import (NIL, OKAY, Code, binary, clean_env, code, decode_response, n, packet,
                          s, wait_until)
from test_metrics import metrics_port, scrape

MIB = 1024 * 1024
REFUSED = code("err-memory-limit")
# Set by scripts/tsan.sh: ThreadSanitizer's shadow memory makes the resident size meaningless.
UNDER_TSAN = os.environ.get("KORVANE_TSAN") == "1"
# What the process may hold beyond its account: the allocator's own state, pages it keeps free
# for reuse and the partly used pages of its size classes.
RESIDENT_MARGIN = 8 * MIB
LIMIT = 48 * MIB
VALUE = b"v" * 1000


def rss_bytes(server) -> int:
    with open(f"/proc/{server.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS line")


def assert_resident_within(server, limit: int) -> None:
    if UNDER_TSAN:
        return
    rss = rss_bytes(server)
    assert rss <= limit + RESIDENT_MARGIN, f"resident {rss >> 20} MiB, limit {limit >> 20} MiB"


def memory_lines(server) -> list[str]:
    return [line.message for line in server.log() if line.target == "kord::memory"]


def fill(client, prefix: str, batch: int = 100) -> int:
    """MSETs batches of 1000-byte values until one is refused; returns the keys stored."""
    stored = 0
    for _ in range(10000):
        args = []
        for i in range(batch):
            args += [f"{prefix}{stored + i:08d}", VALUE]
        answer = client.query("MSET", *args)
        if answer == REFUSED:
            return stored
        assert answer == n(batch)
        stored += batch
    raise AssertionError("never refused")


@pytest.fixture
def full(kord_factory):
    """A server at its limit (48 MiB), with its metrics port and the client that filled it (its
    buffers are part of the account: closing it would make room)."""
    server = kord_factory("--port", "0", "--noart", "--nosave", "--maxmemory", "48M",
                          "--metrics", "127.0.0.1:0")
    port = metrics_port(server)
    with server.client() as c:
        stored = fill(c, "k")
        assert stored > 10000, "refused long before the limit"
        yield server, port, c, stored


def test_writes_at_the_limit_change_nothing_and_room_is_made_by_deleting(full):
    """Every write that could grow the table is refused whole and leaves the table as it was;
    reads, shrinking updates and deletions are served; deleting makes room for writes again,
    and the resident size stays within the limit and a margin."""
    server, port, c, stored = full
    keys = c.value("DBSIZE")
    assert keys == stored
    refused = [("SET", "new", "x"),
               ("MSET", "new1", "x", "new2", "y"),
               ("USET", "k00000000", "x"),
               ("SSET", "new1", "x", "new2", "y"),
               ("UPDATE", "k00000001", VALUE + b"longer"),
               ("MUPDATE", "k00000002", "short", "k00000003", VALUE + b"!"),
               ("SUPDATE", "k00000004", "short", "k00000005", VALUE + b"!")]
    for words in refused:
        assert c.query(*words) == REFUSED, words
    assert c.value("EXISTS", "new", "new1", "new2") == 0
    for key in ("k00000000", "k00000001", "k00000002", "k00000003", "k00000004"):
        assert c.query("GET", key) == s(VALUE), key
    assert c.value("DBSIZE") == keys
    # One line for the crossing, however many writes were refused.
    reached = [m for m in memory_lines(server) if m.startswith("Memory limit reached")]
    assert len(reached) == 1, memory_lines(server)
    metrics = scrape(port)
    assert metrics["kord_memory_limit_bytes"] == LIMIT
    assert metrics["kord_writes_refused_memory_total"] == len(refused) + 1
    assert LIMIT * 0.9 < metrics["kord_memory_used_bytes"] <= LIMIT
    assert metrics["kord_answers_total{code=\"err-memory-limit\"}"] == len(refused) + 1

    # What an operator does to make room: shrink, delete, pop.
    assert c.query("UPDATE", "k00000000", "small") == OKAY
    assert c.query("POP", "k00000001")[:3] == b"*1\n"
    assert c.value("DEL", *[f"k{i:08d}" for i in range(2, 3002)]) == 3000
    assert c.query("SET", "new", "x") == OKAY
    assert c.query("GET", "new") == s("x")
    assert_resident_within(server, LIMIT)

    assert c.query("FLUSHDB") == OKAY
    wait_until(lambda: any(m.startswith("Memory use below the limit again")
                           for m in memory_lines(server)),
               what="the line saying the use is below the limit again")
    assert c.query("SET", "after", "flush") == OKAY
    assert fill(c, "again") > 10000
    assert server.stop() == 0


def test_background_saves_at_the_limit_stay_within_it(kord_factory):
    """A save holds one shard's part of the image at a time, counted in the account, so saves
    of a table at the limit neither take the process past it nor lose entries."""
    server = kord_factory("--port", "0", "--noart", "--saveduration", "1", "--maxmemory", "48M",
                          "--metrics", "127.0.0.1:0")
    port = metrics_port(server)
    with server.client() as c:
        fill(c, "k")
        keys = c.value("DBSIZE")
    saved = scrape(port)["kord_save_last_success_timestamp_seconds"]
    peak = 0
    deadline = time.monotonic() + 10
    while scrape(port)["kord_save_last_success_timestamp_seconds"] <= saved + 1:
        assert time.monotonic() < deadline, "no background save"
        peak = max(peak, rss_bytes(server))
        time.sleep(0.02)
    if not UNDER_TSAN:
        assert peak <= LIMIT + RESIDENT_MARGIN, f"resident {peak >> 20} MiB during saves"
    image = server.data_file().read_bytes()
    assert int.from_bytes(image[:8], "little") == keys
    assert len(image) == 8 + keys * (16 + 9 + len(VALUE))
    assert server.stop() == 0


def test_huge_value_closes_its_connection(kord_factory):
    """A request larger than the room left closes its connection with a log line before its
    buffer passes the limit; the key never appears and other clients are served."""
    server = kord_factory("--port", "0", "--noart", "--nosave", "--maxmemory", "48M")
    value = b"h" * (64 * MIB)
    with server.client(timeout=30) as big, server.client() as other:
        try:
            big.sock.sendall(packet("SET", "huge", value))
        except OSError:
            pass  # closed while the rest was sent
        assert big.wait_closed(timeout=30) == b""
        line = server.wait_for_log("Closing a connection: its request would take the server past "
                                   "its memory limit")
        assert line.level == "WARN"
        assert other.query("EXISTS", "huge") == n(0)
        assert other.query("SET", "small", "fine") == OKAY
        assert_resident_within(server, LIMIT)
    assert server.stop() == 0


def test_clients_that_never_read_cannot_pass_the_limit(kord_factory):
    """Answers that pile up on connections whose clients never read close those connections
    once they would pass the limit; the other clients are served, and once the deaf ones are
    gone the room they held is free again."""
    server = kord_factory("--port", "0", "--noart", "--nosave", "--maxmemory", "64M")
    big = b"b" * (4 * MIB)
    deaf = []
    with server.client() as c:
        assert c.query("SET", "big", big) == OKAY
        assert c.query("SET", "small", "s") == OKAY
        try:
            # Each asks for a 16 MiB answer and never reads it.
            for _ in range(8):
                sock = socket.create_connection((server.host, server.port), timeout=5)
                sock.sendall(packet("MGET", "big", "big", "big", "big"))
                deaf.append(sock)
            wait_until(lambda: any("its answers would take the server past its memory limit" in m
                                   for m in server.messages()),
                       what="a deaf client closed at the limit", timeout=15)
            assert_resident_within(server, 64 * MIB)
            assert c.query("GET", "small") == s("s")
        finally:
            for sock in deaf:
                sock.close()
    # The room the deaf connections held comes back once the server has seen them go (until
    # then a large answer may still close its own connection).
    def big_answer_served() -> bool:
        with server.client() as fresh:
            try:
                return fresh.query("GET", "big") == s(big)
            except ConnectionError:
                return False

    wait_until(big_answer_served, what="a large answer served again")
    with server.client() as c:
        assert c.query("SET", "other", "x") == OKAY
    assert server.stop() == 0


# -- the cgroup default --------------------------------------------------------------


CGROUP_ROOT = Path("/sys/fs/cgroup")
CGROUP_LIMIT = 256 * MIB


def wait_started(proc: subprocess.Popen) -> list[str]:
    """The log lines up to the start line; the process is then stopped."""
    lines = []
    deadline = time.monotonic() + 10
    try:
        while time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line:
                break
            lines.append(line.rstrip("\n"))
            if "Server started on: " in line:
                return lines
        raise AssertionError(f"no start line: {lines}")
    finally:
        proc.terminate()
        proc.wait(timeout=15)


def start_kord(tmp_path: Path, wrapper: list[str], *args) -> subprocess.Popen:
    workdir = tmp_path / uuid.uuid4().hex[:8]
    workdir.mkdir()
    return subprocess.Popen(
        [*wrapper, str(binary("kord")), "--port", "0", "--noart", "--nosave", *args],
        cwd=workdir, env=clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True)


def check_cgroup_default(tmp_path: Path, wrapper: list[str]) -> None:
    lines = wait_started(start_kord(tmp_path, wrapper))
    expected = (f"Memory limit: {CGROUP_LIMIT // 10 * 9} bytes, 90 % of the cgroup's limit of "
                f"{CGROUP_LIMIT} bytes (maxmemory not set)")
    assert any(line.endswith("kord::memory] " + expected) for line in lines), lines
    lines = wait_started(start_kord(tmp_path, wrapper, "--maxmemory", "0"))
    assert any(line.endswith("kord::memory] No memory limit (maxmemory is 0)") for line in lines)
    assert not any("cgroup" in line for line in lines), lines
    lines = wait_started(start_kord(tmp_path, wrapper, "--maxmemory", "100M"))
    assert any(line.endswith("kord::memory] Memory limit: 104857600 bytes") for line in lines)


# Lays out, in a mount namespace of its own, a cgroup file system that gives this process's
# groups (unified and older memory hierarchy alike) the test's limit, then runs the command.
FAKE_CGROUPS = r"""
mount -t tmpfs kord-test "$ROOT" || exit 97
while IFS=: read -r id controllers path; do
  if [ "$id" = 0 ] && [ -z "$controllers" ]; then
    mkdir -p "$ROOT$path" && echo "$LIMIT" > "$ROOT$path/memory.max"
  fi
  case ",$controllers," in
    *,memory,*) mkdir -p "$ROOT/memory$path" &&
                echo "$LIMIT" > "$ROOT/memory$path/memory.limit_in_bytes" ;;
  esac
done < /proc/self/cgroup
exec "$@"
"""


def test_cgroup_limit_gives_the_default(tmp_path):
    """Without maxmemory, 90 % of the memory limit of the server's cgroup is its limit, with a
    log line saying so; maxmemory (0 included) wins over it. The cgroup files are laid out in a
    private mount namespace, so no real group is touched."""
    if os.geteuid() != 0 or subprocess.run(
            ["unshare", "-m", "true"], capture_output=True, timeout=10).returncode != 0:
        pytest.skip("needs root and mount namespaces to lay out a cgroup file system")
    wrapper = ["env", f"ROOT={CGROUP_ROOT}", f"LIMIT={CGROUP_LIMIT}", "unshare", "-m",
               "--propagation", "private", "sh", "-c", FAKE_CGROUPS, "sh"]
    check_cgroup_default(tmp_path, wrapper)


def delegated_cgroup() -> Path | None:
    """This process's unified cgroup when it may make child groups with a memory limit of its
    own (the memory controller is delegated to its children); None otherwise."""
    if os.geteuid() != 0:
        return None
    try:
        lines = Path("/proc/self/cgroup").read_text().splitlines()
        path = next((line[3:] for line in lines if line.startswith("0::")), None)
        if path is None or not (CGROUP_ROOT / "cgroup.controllers").exists():
            return None
        group = CGROUP_ROOT / path.lstrip("/")
        if "memory" not in (group / "cgroup.subtree_control").read_text().split():
            return None
    except OSError:
        return None
    return group


def test_a_real_cgroup_limit_gives_the_default(tmp_path):
    """The same in a real child cgroup with memory.max set, where one can be made without
    moving processes out of groups that others manage."""
    group = delegated_cgroup()
    if group is None:
        pytest.skip("needs root in a cgroup v2 group whose memory controller is delegated")
    child = group / f"kord-test-{uuid.uuid4().hex[:8]}"
    try:
        child.mkdir()
        (child / "memory.max").write_text(str(CGROUP_LIMIT))
    except OSError as e:
        pytest.skip(f"cannot make a cgroup with a memory limit here: {e}")
    try:
        check_cgroup_default(tmp_path, ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"',
                                        str(child)])
    finally:
        for _ in range(100):
            try:
                child.rmdir()
                break
            except OSError:
                time.sleep(0.05)  # the server's process is still leaving it


def test_no_cgroup_limit_and_no_setting_means_no_limit(kord_factory):
    """Outside a limited cgroup, writes are never refused for memory and nothing is logged."""
    server = kord_factory("--port", "0", "--noart", "--nosave", "--metrics", "127.0.0.1:0")
    if server.messages() and any("cgroup's limit" in m for m in server.messages()):
        pytest.skip("this test runs inside a cgroup with a memory limit")
    assert scrape(metrics_port(server))["kord_memory_limit_bytes"] == 0
    assert memory_lines(server) == []


def test_a_replica_past_its_limit_still_applies_its_primarys_stream(kord_factory):
    """A replica that refused its primary's records would differ from it: past its own limit it
    applies every record, says so once in its log, and still answers writes as a replica."""
    from test_replication import start_primary, start_replica
    primary, address = start_primary(kord_factory, "--maxmemory", "0")
    replica = start_replica(kord_factory, address, "--maxmemory", "24M")
    with primary.client() as p:
        for batch in range(300):
            args = []
            for i in range(100):
                args += [f"k{batch * 100 + i:08d}", VALUE]
            assert p.query("MSET", *args) == n(100)
    with replica.client() as r:
        wait_until(lambda: r.value("DBSIZE") == 30000, what="the replica holding every key",
                   timeout=20)
        assert r.query("GET", "k00029999") == s(VALUE)
        assert r.query("SET", "x", "y") == code("err-readonly-replica")
    line = replica.wait_for_log("a replica still applies every record of its primary")
    assert line.message.startswith("Memory limit reached: ")
