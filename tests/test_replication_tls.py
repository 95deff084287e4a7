"""Replication over TLS: the primary's replication port takes only replicas whose certificate
comes from the group's authority (the server's `clientca`), and a replica takes only a
primary whose certificate comes from it and names the address it connected to. A peer
without such a certificate gets no byte of the table; the primary serves on. Certificates are
made at test time with the openssl command."""

from __future__ import annotations

import socket
import ssl
import time

import pytest

from kord_harness import NIL, OKAY, make_tls_files, s, wait_until
from test_replication import replication_address, wait_same
from test_replication_faults import HELLO, message

SECRET_KEY = b"secret-key-7c1e"
SECRET_VALUE = b"secret-value-93ab0f"


@pytest.fixture(scope="module")
def group(tmp_path_factory):
    """The group's authority and one node certificate, for server and client use."""
    return make_tls_files(tmp_path_factory.mktemp("group"), uses="serverAuth,clientAuth")


@pytest.fixture(scope="module")
def stranger(tmp_path_factory):
    """Another authority and a node certificate of its own."""
    return make_tls_files(tmp_path_factory.mktemp("stranger"), uses="serverAuth,clientAuth")


def config(files, replication: str, tls: bool = True) -> str:
    lines = ['[server]', 'host = "127.0.0.1"', 'port = 0', 'noart = true',
             '[bgsave]', 'enabled = false',
             '[ssl]', f'key = "{files.key}"', f'chain = "{files.chain}"', 'port = 0',
             f'clientca = "{files.ca}"',
             '[replication]', replication]
    if tls:
        lines.append('tls = true')
    return "\n".join(lines) + "\n"


def start_primary(kord_factory, files, listen="127.0.0.1:0", name=None):
    primary = kord_factory(config=config(files, f'listen = "{listen}"'), name=name)
    return primary, replication_address(primary)


def start_replica(kord_factory, files, address, tls=True, name=None):
    return kord_factory(config=config(files, f'primary = "{address}"', tls=tls), name=name)


def fill_secret(primary):
    with primary.client() as c:
        assert c.query("SET", SECRET_KEY, SECRET_VALUE) == OKAY
        for i in range(50):
            assert c.query("SET", f"k{i}", f"v{i}") == OKAY


def split(address):
    host, port = address.rsplit(":", 1)
    return host, int(port)


def read_until_closed(sock, timeout=10.0) -> bytes:
    """Everything the peer sends until it closes (or `timeout` passes)."""
    got = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            part = sock.recv(65536)
        except (ssl.SSLError, ConnectionError):
            break
        except socket.timeout:
            break
        if not part:
            break
        got += part
    return got


def refusals(primary, after=0):
    return [l for l in primary.log()[after:]
            if l.level == "WARN" and "Refused the replication connection from" in l.message]


def wait_refusal(primary, after, reason=None):
    lines = wait_until(lambda: refusals(primary, after), what="the refusal warning")
    line = lines[0].message
    assert "from 127.0.0.1:" in line and "the TLS handshake failed" in line, line
    if reason is not None:
        assert reason in line, line
    return line


def assert_nothing_of_the_table(data: bytes):
    assert SECRET_KEY not in data and SECRET_VALUE not in data and b"v1" not in data, data[:200]


def test_a_replica_over_tls_copies_the_table_and_follows_writes(kord_factory, group):
    """A full copy and the stream after it both cross the TLS link, and the plain-link
    warnings stay quiet."""
    primary, address = start_primary(kord_factory, group)
    fill_secret(primary)
    replica = start_replica(kord_factory, group, address)
    replica.wait_for_log("Full copy received")
    wait_same(primary, replica)
    with primary.client() as c:
        for i in range(200):
            c.query("SET", f"later{i}", "x" * (i * 37))  # values across many TLS records
        c.query("DEL", "k3")
        c.query("USET", "k4", "changed")
    expected = wait_same(primary, replica)
    assert expected[b"k4"] == b"changed" and b"k3" not in expected
    primary.wait_for_log("The replication listener takes TLS only")
    assert not [m for m in primary.messages("WARN") + replica.messages("WARN")
                if "plain TCP" in m]


def test_peers_without_a_group_certificate_get_nothing(kord_factory, group, stranger):
    """A plain peer that says a good hello, a TLS peer without a certificate and one with a
    certificate from another authority: each fails the handshake with a warning that names
    it and the reason, reads no key or value, and the primary serves on."""
    primary, address = start_primary(kord_factory, group)
    fill_secret(primary)
    host, port = split(address)

    mark = len(primary.log())
    with socket.create_connection((host, port), timeout=10) as raw:
        raw.sendall(message(HELLO, 0, 0, 0))
        assert_nothing_of_the_table(read_until_closed(raw))
    wait_refusal(primary, mark)

    def tls_peer(identity):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(cafile=str(group.ca))
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        if identity is not None:
            ctx.load_cert_chain(str(identity[0]), str(identity[1]))
        raw = socket.create_connection((host, port), timeout=10)
        data = b""
        try:
            with ctx.wrap_socket(raw, server_hostname=host) as tls:
                # In TLS 1.2 the client may finish its half before the server's verdict.
                tls.sendall(message(HELLO, 0, 0, 0))
                data = read_until_closed(tls)
        except (ssl.SSLError, ConnectionError):
            pass
        finally:
            raw.close()
        return data

    for identity, reason in [(None, "peer did not return a certificate"),
                             ((stranger.cert, stranger.key),
                              "unable to get local issuer certificate")]:
        mark = len(primary.log())
        assert_nothing_of_the_table(tls_peer(identity))
        wait_refusal(primary, mark, reason)

    with primary.client() as c:
        assert c.query("HEYA") == s("HEY!")
        assert c.query("SET", "still", "here") == OKAY
    replica = start_replica(kord_factory, group, address)
    assert wait_same(primary, replica)[b"still"] == b"here"


def test_servers_outside_the_group_are_refused_both_ways(kord_factory, group, stranger):
    """A plain replica, and a replica of another authority, get nothing from a TLS primary;
    the stranger replica also refuses the primary's certificate, and says why."""
    primary, address = start_primary(kord_factory, group)
    fill_secret(primary)
    mark = len(primary.log())
    plain = start_replica(kord_factory, group, address, tls=False, name="plain")
    other = start_replica(kord_factory, stranger, address, name="other")
    line = other.wait_for_log("The TLS handshake with the primary at")
    assert "certificate verify failed" in line.message and line.level == "WARN", line
    # Each has tried at least once; neither may hold a key.
    wait_until(lambda: len(refusals(primary, mark)) >= 2, what="two refusals")
    for replica in (plain, other):
        with replica.client() as r:
            assert r.value("DBSIZE") == 0
            assert r.query("GET", SECRET_KEY) == NIL
    assert primary.running


def test_a_replica_refuses_a_primary_whose_certificate_names_another_address(
        kord_factory, group):
    """The node certificate names 127.0.0.1 and ::1; a primary reached at 127.0.0.2 is
    refused by the replica even though its authority is the right one."""
    primary, address = start_primary(kord_factory, group, listen="127.0.0.2:0")
    fill_secret(primary)
    replica = start_replica(kord_factory, group, address)
    line = replica.wait_for_log("The TLS handshake with the primary at 127.0.0.2:")
    assert "IP address mismatch" in line.message, line
    with replica.client() as r:
        assert r.value("DBSIZE") == 0


def test_a_stalled_handshake_holds_neither_the_listener_nor_the_senders(kord_factory, group):
    """A peer that connects and says nothing: a good replica connects and copies meanwhile,
    and the silent one is closed once its handshake time is up."""
    primary, address = start_primary(kord_factory, group)
    fill_secret(primary)
    with socket.create_connection(split(address), timeout=10) as silent:
        replica = start_replica(kord_factory, group, address)
        wait_same(primary, replica)
        assert read_until_closed(silent, timeout=15) == b""
    line = wait_refusal(primary, 0)
    assert "no handshake within 5 s" in line, line


ARGUMENT_ERRORS = [
    (["--port", "0", "--replicatls"],
     "Argument error: `--replicatls` needs `--replicalisten` or `--replicaof`: it secures the "
     "replication link"),
    (["--port", "0", "--replicalisten", "127.0.0.1:0", "--replicatls"],
     "Argument error: `--replicatls` needs `--sslkey` and `--sslchain`: the replication link "
     "uses the server's own certificate"),
    (["--port", "0", "--replicaof", "127.0.0.1:1", "--replicatls", "--sslkey", "k.pem",
      "--sslchain", "c.pem"],
     "Argument error: `--replicatls` needs `--sslclientca`: both ends of the replication link "
     "check the other's certificate against it"),
]


@pytest.mark.parametrize("args,text", ARGUMENT_ERRORS, ids=["no role", "no key", "no ca"])
def test_the_setting_refuses_what_it_cannot_work_with(kord_factory, args, text):
    server = kord_factory(*args, wait=False)
    assert server.wait_exit() == 1
    assert [l.message for l in server.log() if l.level == "ERROR"] == [text]


def test_the_file_setting_needs_the_client_ca(kord_factory, group):
    files = config(group, 'listen = "127.0.0.1:0"').replace(f'clientca = "{group.ca}"\n', "")
    server = kord_factory(config=files, wait=False)
    assert server.wait_exit() == 1
    assert [l.message for l in server.log() if l.level == "ERROR"] == [
        "Configuration error: `replication.tls` needs `ssl.clientca`: both ends of the "
        "replication link check the other's certificate against it"]


def test_an_unreadable_client_ca_stops_start_up(kord_factory, group, tmp_path):
    """The link's contexts are built at start-up: a CA file that cannot be read is an error
    there, not a refusal of every replica later."""
    missing = tmp_path / "missing-ca.pem"
    files = config(group, 'listen = "127.0.0.1:0"').replace(str(group.ca), str(missing))
    server = kord_factory(config=files, wait=False)
    assert server.wait_exit() == 1
    errors = [l.message for l in server.log() if l.level == "ERROR"]
    assert errors == [f"Failed to set up TLS for the replication link: cannot read the client "
                      f"CA file {missing}: No such file or directory"], errors
