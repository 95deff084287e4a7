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
        assert during["kord_bytes_written_total"] - before["kord_bytes_written_total"] == answers
    assert eventually(lambda: scrape(port)["kord_connections"] == 0)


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
