"""The metrics endpoint: off by default; with --metrics, GET /metrics shows the server's
series in the Prometheus text format, and scrapers cannot hold up clients or each other."""

import http.client
import re
import socket
import time

import pytest

from kord_harness import HEY, packet
from test_persistence import block_data_file

DEFAULT = ("--port", "0", "--noart", "--nosave")
SCRAPE_TIMEOUT = 5


def metrics_port(server) -> int:
    line = server.wait_for_log("Metrics served on: ")
    m = re.search(r"http://127\.0\.0\.1:(\d+)/metrics$", line.message)
    assert m, line.raw
    return int(m[1])


def request(port: int, method: str = "GET", path: str = "/metrics"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=SCRAPE_TIMEOUT)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        conn.close()


def series(text: str) -> dict[str, float]:
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return values


def scrape(port: int) -> dict[str, float]:
    status, content_type, body = request(port)
    assert status == 200
    assert content_type == "text/plain; version=0.0.4; charset=utf-8"
    return series(body)


def eventually(check, timeout: float = 5.0):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(0.05)


@pytest.fixture
def server(kord_factory):
    return kord_factory(*DEFAULT, "--metrics", "127.0.0.1:0")


def test_endpoint_is_absent_by_default(kord_factory):
    server = kord_factory(*DEFAULT)
    assert not any("Metrics" in m for m in server.messages())


def test_series_follow_connections_and_keys(server):
    port = metrics_port(server)
    before = scrape(port)
    assert before["kord_keys"] == 0
    assert before["kord_connections"] == 0
    assert before["process_resident_memory_bytes"] > 0
    assert before["process_open_fds"] > 0
    assert abs(before["process_start_time_seconds"] - time.time()) < 600
    with server.client() as client:
        for key in ("a", "b", "c"):
            client.query("SET", key, "1")
        during = scrape(port)
        assert during["kord_keys"] == 3
        assert during["kord_connections"] == 1
        assert during["kord_connections_accepted_total"] == before[
            "kord_connections_accepted_total"] + 1
        sent = b"".join(packet("SET", k, "1") for k in ("a", "b", "c"))
        answers = len(b"*1\n!1\n0\n") * 3
        assert during["kord_bytes_read_total"] - before["kord_bytes_read_total"] == len(sent)
        # A worker counts what it wrote once its write returns, which may be just after the
        # client has read the last answer.
        assert eventually(lambda: scrape(port)["kord_bytes_written_total"]
                          - before["kord_bytes_written_total"] == answers)
    assert eventually(lambda: scrape(port)["kord_connections"] == 0)


def test_limit_waits_count_each_time_the_server_stops_accepting_at_maxcon(kord_factory):
    """At maxcon the server refuses no one: a client that comes while every permit is taken
    waits until a connection ends. Each such wait is counted, and the client is then served."""
    server = kord_factory(*DEFAULT, "--maxcon", "1", "--metrics", "127.0.0.1:0")
    port = metrics_port(server)
    with server.client() as first:
        assert first.query("HEYA") == HEY
        assert scrape(port)["kord_connections_limit_waits_total"] == 0
        with server.client() as second:
            second.send(packet("HEYA"))
            assert eventually(lambda: scrape(port)["kord_connections_limit_waits_total"] == 1)
            assert scrape(port)["kord_connections_accepted_total"] == 1
            first.close()
            assert second.read_packet() == HEY
            assert scrape(port)["kord_connections_accepted_total"] == 2
            assert scrape(port)["kord_connections_limit_waits_total"] == 1


def test_writes_refused_follows_a_failed_save(kord_factory):
    server = kord_factory("--port", "0", "--noart", "--saveduration", "1", "--metrics",
                          "127.0.0.1:0")
    port = metrics_port(server)
    assert scrape(port)["kord_writes_refused"] == 0
    blocker = server.data_file()
    block_data_file(blocker)  # a directory there makes the rename of every save fail
    server.wait_for_log("BGSAVE failed with error: ")
    assert eventually(lambda: scrape(port)["kord_writes_refused"] == 1)
    assert scrape(port)["kord_save_failures_total"] >= 1
    mark = len(server.log())
    blocker.rmdir()
    server.wait_for_log("BGSAVE completed successfully", after=mark)
    assert eventually(lambda: scrape(port)["kord_writes_refused"] == 0)
    after = scrape(port)
    assert abs(after["kord_save_last_success_timestamp_seconds"] - time.time()) < 60
    assert 0 <= after["kord_save_last_duration_seconds"] < 60


def test_snapshots_are_counted(kord_factory):
    server = kord_factory(*DEFAULT, "--snapevery", "1", "--snapkeep", "2", "--metrics",
                          "127.0.0.1:0")
    port = metrics_port(server)
    assert eventually(lambda: scrape(port)["kord_snapshots_total"] >= 1)
    assert scrape(port)["kord_snapshot_failures_total"] == 0


def test_other_requests_are_not_found(server):
    port = metrics_port(server)
    assert request(port, path="/")[0] == 404
    assert request(port, path="/metrics/x")[0] == 404
    assert request(port, method="POST")[0] == 404


def test_silent_scrapers_hold_up_neither_clients_nor_other_scrapers(server):
    """Two connections that send nothing: queries and a third scraper are answered at once,
    and the silent ones are closed by the server within its time bound."""
    port = metrics_port(server)
    silent = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(2)]
    try:
        started = time.monotonic()
        with server.client() as client:
            assert client.query("HEYA") == HEY
        assert "kord_keys" in scrape(port)
        assert time.monotonic() - started < 2
        for sock in silent:
            assert sock.recv(1) == b""  # closed by the server (the socket timeout is 10 s)
        assert time.monotonic() - started < 9
    finally:
        for sock in silent:
            sock.close()


def test_address_in_use_fails_start_up_and_names_it(kord_factory):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        server = kord_factory(*DEFAULT, "--metrics", f"127.0.0.1:{port}", wait=False)
        assert server.wait_exit() == 1
    finally:
        taken.close()
    errors = [l.message for l in server.log() if l.level == "ERROR"]
    assert errors == [f"Failed to bind the metrics endpoint to 127.0.0.1:{port}: "
                      "Address already in use"]


def labelled(values: dict[str, float], family: str) -> dict[str, float]:
    """The series of one labelled family, keyed by their one label's value."""
    out = {}
    for name, value in values.items():
        m = re.fullmatch(family + r'\{\w+="([^"]*)"\}', name)
        if m:
            out[m[1]] = value
    return out


def moved(before: dict[str, float], after: dict[str, float]) -> dict[str, float]:
    assert before.keys() == after.keys()
    return {k: after[k] - before[k] for k in after if after[k] != before[k]}


def test_queries_and_answers_move_by_exactly_what_was_sent(server):
    """Every action named counts under its upper-case name, every answer under its code;
    values, counts and arrays count as code 0; a query naming no action counts as unknown;
    a pipelined batch counts each element; a packet that does not parse is one unknown query
    with the error it is answered with."""
    port = metrics_port(server)
    before = scrape(port)
    assert set(labelled(before, "kord_queries_total")) >= {"GET", "SET", "MKSNAP", "unknown"}
    assert set(labelled(before, "kord_answers_total")) >= {"0", "1", "7", "Unknown action"}
    with server.client() as client:
        assert client.query("SET", "a", "1") == b"*1\n!1\n0\n"
        assert client.query("SET", "a", "2") == b"*1\n!1\n2\n"    # overwrite error
        assert client.query("get", "a") == b"*1\n+1\n1\n"         # a value: code 0
        assert client.query("GET", "none") == b"*1\n!1\n1\n"      # not found
        assert client.query("DBSIZE", "x") == b"*1\n!1\n3\n"      # action error
        assert client.query("NOPE") == b"*1\n!14\nUnknown action\n"
        assert client.query("MKSNAP", "counted") == b"*1\n!1\n0\n"  # answered later
        assert client.query("MKSNAP") == b"*1\n!21\nerr-snapshot-disabled\n"
        client.send(b"*3\n_1\n+4\nHEYA\n:1\n5\n_0\n")             # a batch of three
        batch_answer = b"*3\n+4\nHEY!\n!1\n7\n!1\n4\n"
        assert client.recv_exact(len(batch_answer)) == batch_answer
    with server.client() as client:
        client.send(b"*1\n?\n")                                  # no such element type
        assert client.read_packet() == b"*1\n!1\n4\n"
    with server.client() as client:
        client.send(b"*1\n_x\n")                                 # not a number
        assert client.read_packet() == b"*1\n!1\n7\n"
    after = scrape(port)
    assert moved(labelled(before, "kord_queries_total"), labelled(after, "kord_queries_total")) \
        == {"SET": 2, "GET": 2, "DBSIZE": 1, "MKSNAP": 2, "HEYA": 1, "unknown": 5}
    assert moved(labelled(before, "kord_answers_total"), labelled(after, "kord_answers_total")) \
        == {"0": 4, "1": 1, "2": 1, "3": 1, "4": 2, "7": 2, "Unknown action": 1,
            "err-snapshot-disabled": 1}


def histogram(values: dict[str, float], name: str) -> tuple[list[tuple[float, float]], float,
                                                             float]:
    """(le, cumulative count) pairs in order, the count and the sum of one histogram."""
    buckets = []
    for key, value in values.items():
        m = re.fullmatch(name + r'_bucket\{le="([^"]+)"\}', key)
        if m:
            buckets.append((float(m[1]), value))
    return sorted(buckets), values[name + "_count"], values[name + "_sum"]


def test_write_log_series_follow_synced_writes(kord_factory):
    """With the log synced before every answer: each write that took effect is one append,
    each answered write needed a sync, and the histogram holds every sync."""
    server = kord_factory(*DEFAULT, "--writelog", "always", "--metrics", "127.0.0.1:0")
    port = metrics_port(server)
    before = scrape(port)
    with server.client() as client:
        for key in ("a", "b", "c"):
            assert client.query("SET", key, "1") == b"*1\n!1\n0\n"
        assert client.query("SET", "a", "2") == b"*1\n!1\n2\n"  # no effect, nothing logged
        assert client.query("DEL", "b") == b"*1\n:1\n1\n"
        assert client.query("GET", "c") == b"*1\n+1\n1\n"
    after = scrape(port)
    assert after["kord_writelog_appends_total"] - before["kord_writelog_appends_total"] == 4
    # One client, one write at a time: no sync can settle two of them.
    assert after["kord_writelog_syncs_total"] - before["kord_writelog_syncs_total"] >= 4
    buckets, count, total = histogram(after, "kord_writelog_sync_duration_seconds")
    assert [le for le, _ in buckets][0] == 0.00005
    assert [le for le, _ in buckets][-2:] == [1.0, float("inf")]
    assert all(a[1] <= b[1] for a, b in zip(buckets, buckets[1:])), buckets
    assert buckets[-1][1] == count == after["kord_writelog_syncs_total"]
    assert total > 0


def test_write_log_series_stay_zero_while_the_log_is_off(server):
    port = metrics_port(server)
    with server.client() as client:
        assert client.query("SET", "a", "1") == b"*1\n!1\n0\n"
    values = scrape(port)
    assert values["kord_writelog_appends_total"] == 0
    assert values["kord_writelog_syncs_total"] == 0
    assert values["kord_writelog_sync_duration_seconds_count"] == 0
