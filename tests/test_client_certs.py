"""Client certificates on the TLS listener: with a client CA file only clients holding a
certificate from that authority are served; everyone else fails the handshake quietly and
harms nobody. Every certificate here is made at test time with the openssl command."""

from __future__ import annotations

import socket
import ssl
import subprocess
import threading
from dataclasses import dataclass
from pathlib import Path

import pytest

from kord_harness import DEFAULT_PORTS, HEY, OKAY, Client, packet, s, wait_until
from korsh_helpers import connected_line, korsh

DEBUG = {"KOR_LOG": "debug"}
REFUSAL = "TLS handshake with "


# -- certificates ------------------------------------------------------------------------


@dataclass(frozen=True)
class ClientFiles:
    cert: Path
    key: Path


@dataclass(frozen=True)
class Pki:
    good: ClientFiles          # signed by the server's CA for client use
    foreign: ClientFiles       # signed by another CA
    expired: ClientFiles       # signed by the server's CA, validity over years ago
    server_use: ClientFiles    # the server's own certificate: signed by the CA, not for clients
    other_ca: Path             # the other CA's certificate


# `openssl ca` is the one command of this openssl version that sets both validity dates.
CA_CONFIG = """\
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any_name
unique_subject = no
x509_extensions = client_use
[any_name]
commonName = supplied
[client_use]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
"""


def _openssl(directory: Path, *args) -> None:
    subprocess.run(["openssl", *args], cwd=directory, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _client_cert(directory: Path, name: str, ca: Path, ca_key: Path,
                 dates=("-days", "2")) -> ClientFiles:
    """A key and a client certificate for `name`, signed by `ca` with the given dates."""
    _openssl(directory, "req", "-newkey", "rsa:2048", "-sha256", "-nodes",
             "-subj", "/CN=%s" % name, "-keyout", "%s.key" % name, "-out", "%s.csr" % name)
    (directory / "index.txt").write_text("")
    (directory / "serial").write_text("01\n")
    _openssl(directory, "ca", "-batch", "-notext", "-config", "ca.cnf", "-cert", str(ca),
             "-keyfile", str(ca_key), "-in", "%s.csr" % name, "-out", "%s.pem" % name, *dates)
    return ClientFiles(directory / ("%s.pem" % name), directory / ("%s.key" % name))


@pytest.fixture(scope="module")
def pki(tmp_path_factory, tls_files) -> Pki:
    d = tmp_path_factory.mktemp("client-pki")
    (d / "ca.cnf").write_text(CA_CONFIG)
    _openssl(d, "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "2",
             "-subj", "/CN=Some Other CA", "-keyout", "other-ca.key", "-out", "other-ca.pem")
    return Pki(
        good=_client_cert(d, "good", tls_files.ca, tls_files.ca_key),
        foreign=_client_cert(d, "foreign", d / "other-ca.pem", d / "other-ca.key"),
        expired=_client_cert(d, "expired", tls_files.ca, tls_files.ca_key,
                             dates=("-startdate", "20200101000000Z",
                                    "-enddate", "20200102000000Z")),
        server_use=ClientFiles(tls_files.cert, tls_files.key),
        other_ca=d / "other-ca.pem",
    )


# -- servers and clients -----------------------------------------------------------------


def config(files, clientca=None, only=False, maxclient=None) -> str:
    lines = ['[server]', 'host = "127.0.0.1"', 'port = 0', 'noart = true']
    if maxclient is not None:
        lines.append("maxclient = %d" % maxclient)
    lines += ['[bgsave]', 'enabled = false',
              '[ssl]', 'key = "%s"' % files.key, 'chain = "%s"' % files.chain, 'port = 0']
    if clientca is not None:
        lines.append('clientca = "%s"' % clientca)
    if only:
        lines.append("only = true")
    return "\n".join(lines) + "\n"


@pytest.fixture
def checking(kord_factory, tls_files):
    """Both listeners; the TLS one requires a certificate from the test CA. Debug log."""
    return kord_factory(config=config(tls_files, clientca=tls_files.ca), env=DEBUG)


def client_context(ca: Path, identity: ClientFiles | None = None) -> ssl.SSLContext:
    """TLS 1.2, trusting `ca`, presenting `identity` if any."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cafile=str(ca))
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if identity is not None:
        ctx.load_cert_chain(str(identity.cert), str(identity.key))
    return ctx


def connect(server, ca: Path, identity: ClientFiles | None = None,
            timeout: float = 5.0, ctx: ssl.SSLContext | None = None,
            session: ssl.SSLSession | None = None) -> Client:
    """A TLS 1.2 client that trusts `ca` and presents `identity`, if any."""
    ctx = ctx or client_context(ca, identity)
    raw = socket.create_connection((server.host, server.tls_port), timeout=timeout)
    try:
        return Client(ctx.wrap_socket(raw, server_hostname=server.host, session=session),
                      timeout)
    except BaseException:
        raw.close()
        raise


def refused(server, ca: Path, identity: ClientFiles | None) -> None:
    """The client's handshake (or, at the latest, its first answer) fails and the
    connection ends without a byte of Tarvex."""
    with pytest.raises((ssl.SSLError, ConnectionError)):
        with connect(server, ca, identity) as c:
            # In TLS 1.2 the client may finish its half before the server's verdict arrives.
            c.query("HEYA")


def above_debug(server) -> list[str]:
    return [l.message for l in server.log() if l.level in ("INFO", "WARN", "ERROR")]


def refusals(server) -> list[str]:
    return [l.message for l in server.log()
            if l.level == "DEBUG" and l.message.startswith(REFUSAL)]


# -- who is served -----------------------------------------------------------------------


def test_client_with_a_certificate_from_the_ca_is_served(checking, tls_files, pki):
    """A certificate from the named CA is accepted and the connection serves queries
    exactly as without client checks."""
    with connect(checking, tls_files.ca, pki.good) as c, checking.client() as plain:
        assert c.query("HEYA") == HEY
        assert c.query("SET", "k", "checked") == OKAY
        assert plain.query("GET", "k") == s("checked")
        c.send(packet("GET", "k") + packet("HEYA"))
        assert c.read_packet() == s("checked")
        assert c.read_packet() == HEY
    assert refusals(checking) == []


REFUSED = [
    ("no certificate", None, "peer did not return a certificate"),
    ("another CA", "foreign", "unable to get local issuer certificate"),
    ("expired", "expired", "certificate has expired"),
    ("a certificate not for client use", "server_use", "unsuitable certificate purpose"),
]


@pytest.mark.parametrize("who,reason", [(r[1], r[2]) for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_clients_without_a_good_certificate_are_refused(checking, tls_files, pki, who,
                                                        reason):
    """The handshake fails, the reason is logged at debug level only, and the next
    client with a good certificate is served."""
    before = above_debug(checking)
    refused(checking, tls_files.ca, getattr(pki, who) if who else None)
    line = wait_until(lambda: refusals(checking), what="the refusal line")
    assert len(line) == 1 and reason in line[0], line
    with connect(checking, tls_files.ca, pki.good) as c:
        assert c.query("HEYA") == HEY
    assert above_debug(checking) == before


def test_verified_session_can_be_resumed(checking, tls_files, pki):
    """A client that resumes the session of an earlier verified connection is served:
    the server names its session context, without which resumption fails the handshake."""
    ctx = client_context(tls_files.ca, pki.good)
    with connect(checking, tls_files.ca, ctx=ctx) as first:
        assert first.query("HEYA") == HEY
        session = first.sock.session
    with connect(checking, tls_files.ca, ctx=ctx, session=session) as again:
        assert again.sock.session_reused
        assert again.query("HEYA") == HEY
    assert refusals(checking) == []


def test_without_a_client_ca_no_certificate_is_asked_for(kord_factory, tls_files, pki):
    """Unset, the TLS listener serves clients with and without a certificate alike."""
    server = kord_factory(config=config(tls_files))
    with connect(server, tls_files.ca) as bare, connect(server, tls_files.ca, pki.foreign) as c:
        assert bare.query("HEYA") == c.query("HEYA") == HEY


def test_refused_clients_return_their_permits(kord_factory, tls_files, pki):
    """With two permits (one is always held by the plain listener's pending accept),
    a run of refused clients leaves room for the good one."""
    server = kord_factory(config=config(tls_files, clientca=tls_files.ca, maxclient=2))
    for _ in range(5):
        refused(server, tls_files.ca, None)
        refused(server, tls_files.ca, pki.foreign)
    with connect(server, tls_files.ca, pki.good) as c:
        assert c.query("HEYA") == HEY


def test_good_client_is_served_at_once_under_hostile_handshakes(checking, tls_files, pki):
    """Many clients that stall in the handshake or fail it, all at once, do not hold up
    a client with a good certificate: it is served well inside the handshake's time
    bound (10 s), which is how long a staller could otherwise delay it."""
    stallers = [socket.create_connection((checking.host, checking.tls_port), timeout=5)
                for _ in range(50)]
    for i, sock in enumerate(stallers):
        if i % 2:
            sock.sendall(b"\x16\x03\x01\x00\x80")  # a record header, its body never sent
    stop = threading.Event()
    failures = []

    def fail_handshakes(identity):
        while not stop.is_set():
            try:
                refused(checking, tls_files.ca, identity)
            except BaseException as e:  # reported below, not lost in the thread
                failures.append(e)
                return

    attackers = [threading.Thread(target=fail_handshakes, args=(who,), daemon=True)
                 for who in (None, pki.foreign, pki.expired, None)]
    try:
        for t in attackers:
            t.start()
        wait_until(lambda: len(refusals(checking)) >= 8, what="refusals under way")
        for _ in range(3):
            with connect(checking, tls_files.ca, pki.good, timeout=5) as c:
                assert c.query("HEYA") == HEY
        with checking.client() as plain:
            assert plain.query("HEYA") == HEY
    finally:
        stop.set()
        for t in attackers:
            t.join(timeout=30)
        for sock in stallers:
            sock.close()
    assert not failures, failures


# -- start-up ----------------------------------------------------------------------------


def test_plain_listener_beside_checks_is_warned_about(checking):
    """With client checks and the plain listener on, one warning names the plain port
    and how to turn it off; on loopback there is no other warning."""
    warnings = [l.message for l in checking.log()
                if l.level == "WARN" and l.target == "kord::dbnet"]
    assert warnings == [
        "Client certificates are checked on the TLS port only: clients of the plain port "
        "tarvex://127.0.0.1:%d are not checked. Use --sslonly (only = true in the [ssl] "
        "table) to turn the plain port off" % checking.port]


def test_tls_only_with_checks_warns_nothing(kord_factory, tls_files, pki):
    server = kord_factory(config=config(tls_files, clientca=tls_files.ca, only=True))
    assert server.port is None
    with connect(server, tls_files.ca, pki.good) as c:
        assert c.query("HEYA") == HEY
    assert [l for l in server.log() if l.level == "WARN" and l.target == "kord::dbnet"] == []


@DEFAULT_PORTS
def test_command_line_option_checks_clients(kord_factory, tls_files, pki):
    """--sslclientca does on the command line what clientca does in the file."""
    try:
        with socket.socket() as probe:
            # As the server binds: an earlier connection in TIME_WAIT does not hold the port.
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("127.0.0.1", 2004))
    except OSError:
        pytest.skip("port 2004 is taken on this machine")
    server = kord_factory("--port", "0", "--noart", "--nosave", "--sslonly",
                          "-k", tls_files.key, "-z", tls_files.chain,
                          "--sslclientca", tls_files.ca)
    assert server.tls_port == 2004
    refused(server, tls_files.ca, None)
    with connect(server, tls_files.ca, pki.good) as c:
        assert c.query("HEYA") == HEY


def _empty(tmp_path: Path, _files) -> Path:
    path = tmp_path / "empty.pem"
    path.write_text("")
    return path


def _key_only(tmp_path: Path, files) -> Path:
    path = tmp_path / "key-only.pem"
    path.write_bytes(files.key.read_bytes())
    return path


BAD_CA_FILES = [
    ("missing", lambda tmp, _: tmp / "absent.pem",
     "cannot read the client CA file {}: No such file or directory"),
    ("a directory", lambda tmp, _: tmp,
     "cannot read the client CA file {}: Is a directory"),
    ("empty", _empty, "the client CA file {} holds no certificate"),
    ("a private key only", _key_only, "the client CA file {} holds no certificate"),
]


@pytest.mark.parametrize("make,text", [(b[1], b[2]) for b in BAD_CA_FILES],
                         ids=[b[0] for b in BAD_CA_FILES])
def test_unusable_client_ca_file_fails_start_up(kord_factory, tls_files, tmp_path, make,
                                                text):
    """A CA file that cannot be read or holds no certificate ends start-up with one
    error naming the file; nothing is served."""
    ca = make(tmp_path, tls_files)
    server = kord_factory(config=config(tls_files, clientca=ca), wait=False)
    assert server.wait_exit() == 1
    errors = [l.message for l in server.log() if l.level == "ERROR"]
    assert errors == ["Couldn't bind to secure port: " + text.format(ca)], server.stderr()
    assert "Server started on" not in server.stderr()
    assert not server.pid_file().exists()


def test_damaged_client_ca_file_is_named_with_its_problem(kord_factory, tls_files, tmp_path):
    """A CA file whose certificate block is damaged: the file and the problem in words, with
    the TLS library's text after them."""
    ca = tmp_path / "damaged.pem"
    ca.write_bytes(tls_files.ca.read_bytes().replace(b"M", b"*", 3))
    server = kord_factory(config=config(tls_files, clientca=ca), wait=False)
    assert server.wait_exit() == 1
    errors = [l.message for l in server.log() if l.level == "ERROR"]
    head = ("Couldn't bind to secure port: cannot read the client CA file %s: a certificate in "
            "it is damaged (" % ca)
    assert len(errors) == 1 and errors[0].startswith(head) and errors[0].endswith(")"), \
        server.stderr()
    assert len(errors[0]) > len(head) + 1


# -- korsh -------------------------------------------------------------------------------


def test_korsh_with_its_certificate_is_served(checking, tls_files, pki):
    run = korsh("-p", checking.tls_port, "-C", tls_files.ca, "--clientcert", pki.good.cert,
                "--clientkey", pki.good.key, "-e", "heya")
    assert run.status == 0, run.err
    assert run.out == connected_line(checking.tls_port, secure=True) + b'"HEY!"\n'


def test_korsh_without_a_certificate_is_told_what_is_missing(checking, tls_files):
    run = korsh("-p", checking.tls_port, "-C", tls_files.ca, "-e", "heya")
    assert run.status == 1 and run.out == b""
    first, second = run.err.split(b"\n", 1)
    assert first.startswith(b"ERROR: ") and first.endswith(
        b" (the server asks for a client certificate: pass --clientcert and --clientkey)"), \
        run.err
    assert second == (b"Could not connect to tarvex-secure://127.0.0.1:%d (choose another "
                      b"address with --host and --port)\n" % checking.tls_port)


def test_korsh_with_a_foreign_certificate_is_refused(checking, tls_files, pki):
    run = korsh("-p", checking.tls_port, "-C", tls_files.ca, "--clientcert", pki.foreign.cert,
                "--clientkey", pki.foreign.key, "-e", "heya")
    assert run.status == 1 and run.out == b""
    assert run.err.startswith(b"ERROR: ") and b"unknown ca" in run.err, run.err


def test_korsh_client_certificate_options_are_checked(checking, tls_files, pki):
    """A half pair, a pair without TLS, a key of another certificate and a missing file
    are refused before anything is sent, each with its own message."""
    port = checking.tls_port
    cases = [
        (("-C", tls_files.ca, "--clientcert", pki.good.cert),
         b"ERROR: Pass both --clientcert and --clientkey to present a client certificate\n"),
        (("-C", tls_files.ca, "--clientkey", pki.good.key),
         b"ERROR: Pass both --clientcert and --clientkey to present a client certificate\n"),
        (("--clientcert", pki.good.cert, "--clientkey", pki.good.key),
         b"ERROR: --clientcert and --clientkey need -C/--sslcert: a client certificate is "
         b"only presented over SSL\n"),
        (("-C", tls_files.ca, "--clientcert", pki.good.cert, "--clientkey", pki.foreign.key),
         b"ERROR: The client key %s does not belong to the client certificate %s\n"
         % (str(pki.foreign.key).encode(), str(pki.good.cert).encode())),
    ]
    for args, err in cases:
        run = korsh("-p", port, *args, "-e", "heya")
        assert (run.status, run.out, run.err) == (1, b"", err), args
    missing = pki.good.cert.parent / "absent.pem"
    run = korsh("-p", port, "-C", tls_files.ca, "--clientcert", missing, "--clientkey",
                pki.good.key, "-e", "heya")
    assert run.status == 1
    assert run.err.startswith(b"ERROR: Couldn't load the client certificate %s: "
                              % str(missing).encode()), run.err
    assert refusals(checking) == []
