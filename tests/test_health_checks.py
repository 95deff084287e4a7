"""The proxy's health checks on the metrics listener, without cluster mode: they answer from
the server's fixed role, and a replica answers /replica only once it holds its primary's data."""

import socket

from kord_harness import OKAY
from test_metrics import eventually, metrics_port, request, scrape
from test_replication import start_primary, start_replica, wait_same

QUICK = ("--port", "0", "--noart", "--nosave", "--metrics", "127.0.0.1:0")
CHECKS = ("/primary", "/replica", "/health")


def answers(port):
    return {path: request(port, path=path)[0] for path in CHECKS}


def test_a_standalone_server_is_a_healthy_primary(kord_factory):
    server = kord_factory(*QUICK)
    port = metrics_port(server)
    assert answers(port) == {"/primary": 200, "/replica": 503, "/health": 200}
    status, content_type, body = request(port, path="/primary")
    assert (content_type, body) == ("text/plain; charset=utf-8", "OK\n")
    status, _, body = request(port, path="/replica")
    assert (status, body) == (503, "Service Unavailable\n")
    # Only GET, and only these paths.
    assert request(port, method="POST", path="/primary")[0] == 404
    assert request(port, path="/primary/x")[0] == 404
    # Without cluster mode its cluster series are all zero.
    values = scrape(port)
    for name in ("kord_cluster_is_primary", "kord_cluster_term", "kord_cluster_failovers_total",
                 "kord_cluster_etcd_errors_total"):
        assert values[name] == 0, name


def test_a_replica_answers_replica_once_it_holds_the_primarys_data(kord_factory):
    primary, address = start_primary(kord_factory, "--metrics", "127.0.0.1:0")
    with primary.client() as c:
        for i in range(100):
            assert c.query("SET", f"k{i}", "v") == OKAY
    replica = start_replica(kord_factory, address, "--metrics", "127.0.0.1:0")
    wait_same(primary, replica)
    replica_port = metrics_port(replica)
    # Ready once it has heard from its primary: the heartbeat comes every 200 ms.
    assert eventually(lambda: answers(replica_port)["/replica"] == 200)
    assert answers(replica_port) == {"/primary": 503, "/replica": 200, "/health": 200}
    assert answers(metrics_port(primary)) == {"/primary": 200, "/replica": 503, "/health": 200}


def test_a_replica_that_never_reached_its_primary_is_not_ready(kord_factory):
    # A port nobody listens on: the replica keeps retrying.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    dead = probe.getsockname()[1]
    probe.close()
    replica = start_replica(kord_factory, f"127.0.0.1:{dead}", "--metrics", "127.0.0.1:0")
    port = metrics_port(replica)
    assert answers(port) == {"/primary": 503, "/replica": 503, "/health": 200}
