"""The TLS listener: TLS 1.2 only, same answers as plain TCP, failed handshakes harmless."""

import signal
import socket
import ssl
import subprocess

import pytest

from kord_harness import DEFAULT_PORTS, HEY, OKAY, Client, packet, s


def tls_config(files, only=None, maxclient=None, chain=None):
    lines = ['[server]', 'host = "127.0.0.1"', 'port = 0', 'noart = true']
    if maxclient is not None:
        lines.append("maxclient = %d" % maxclient)
    lines += ['[bgsave]', 'enabled = true', 'every = 3600',
              '[ssl]', 'key = "%s"' % files.key, 'chain = "%s"' % (chain or files.chain),
              'port = 0']
    if only is not None:
        lines.append("only = %s" % ("true" if only else "false"))
    return "\n".join(lines) + "\n"


@pytest.fixture
def multi(kord_factory, tls_files):
    """A server with a plain and a TLS listener, both on free ports."""
    return kord_factory(config=tls_config(tls_files))


def above_debug(server):
    return [l for l in server.log() if l.level in ("INFO", "WARN", "ERROR")]


def test_start_line_names_both_listeners(multi):
    """With both listeners the one start line names the plain and the TLS address."""
    line = multi.wait_for_log("Server started on: ")
    assert line.message == ("Server started on: tarvex://127.0.0.1:%d and "
                            "tarvex-secure://127.0.0.1:%d" % (multi.port, multi.tls_port))
    assert multi.port != multi.tls_port


def test_tls12_client_gets_the_same_bytes_as_plain(multi, tls_files):
    """Over TLS 1.2 every answer is byte-identical to the plain port's."""
    with multi.client() as plain, multi.tls_client(tls_files.ca) as secure:
        assert secure.sock.version() == "TLSv1.2"
        assert secure.query("HEYA") == plain.query("HEYA") == HEY
        assert secure.query("SET", "k", "over tls") == OKAY
        assert plain.query("GET", "k") == secure.query("GET", "k") == s("over tls")
        secure.send(packet("GET", "k") + packet("HEYA"))
        assert secure.read_packet() == s("over tls")
        assert secure.read_packet() == HEY
        big = b"t" * 40000
        assert secure.query("SET", "big", big) == OKAY
        assert secure.query("GET", "big") == s(big)
        secure.send(b"*0\n")
        assert secure.recv_exact(8) == b"*1\n!1\n4\n"
        assert secure.query("HEYA") == HEY


def test_tls13_only_client_is_refused(multi, tls_files):
    """A client that offers only TLS 1.3 cannot complete the handshake; the listener
    goes on serving TLS 1.2 clients."""
    before = above_debug(multi)
    with pytest.raises((ssl.SSLError, ConnectionError)):
        multi.tls_client(tls_files.ca, min_version=ssl.TLSVersion.TLSv1_3,
                         max_version=ssl.TLSVersion.TLSv1_3).close()
    with multi.tls_client(tls_files.ca) as c:
        assert c.query("HEYA") == HEY
    assert above_debug(multi) == before


def test_plaintext_on_the_tls_port_is_dropped(multi, tls_files):
    """Tarvex in the clear on the TLS port gets no answer and is disconnected, with no
    log line above debug; the next TLS client is served."""
    before = above_debug(multi)
    with Client.connect(multi.host, multi.tls_port) as clear:
        clear.send(packet("HEYA"))
        got = clear.wait_closed()
    assert b"HEY!" not in got and not got.startswith(b"*")
    with multi.tls_client(tls_files.ca) as c:
        assert c.query("HEYA") == HEY
    assert above_debug(multi) == before


def test_stalled_handshake_does_not_block_others(multi, tls_files):
    """A client that connects to the TLS port and says nothing does not hold up the
    handshakes of later TLS clients, nor the plain port."""
    with Client.connect(multi.host, multi.tls_port) as stalled:
        with multi.tls_client(tls_files.ca, timeout=5) as c:
            assert c.query("HEYA") == HEY
        with multi.client() as plain:
            assert plain.query("HEYA") == HEY


def test_failed_handshake_returns_its_permit(kord_factory, tls_files):
    """With one permit shared by both listeners, a failed handshake still leaves room
    for the next client on either port."""
    server = kord_factory(config=tls_config(tls_files, maxclient=1))
    with server.tls_client(tls_files.ca) as c:
        assert c.query("HEYA") == HEY
    with Client.connect(server.host, server.tls_port) as clear:
        clear.send(b"GET / HTTP/1.0\r\n\r\n")
        clear.wait_closed()
    with server.tls_client(tls_files.ca) as c:
        assert c.query("HEYA") == HEY
    with server.client() as plain:
        assert plain.query("HEYA") == HEY


def test_only_serves_tls_alone(kord_factory, tls_files):
    """With only = true there is no plain listener."""
    server = kord_factory(config=tls_config(tls_files, only=True))
    line = server.wait_for_log("Server started on: ")
    assert line.message == "Server started on: tarvex-secure://127.0.0.1:%d" % server.tls_port
    assert server.port is None
    with server.tls_client(tls_files.ca) as c:
        assert c.query("HEYA") == HEY


def test_only_false_keeps_both_listeners(kord_factory, tls_files):
    """only = false means the same as no `only` key: both listeners run."""
    server = kord_factory(config=tls_config(tls_files, only=False))
    assert server.port is not None and server.tls_port is not None
    with server.client() as plain, server.tls_client(tls_files.ca) as secure:
        assert plain.query("HEYA") == secure.query("HEYA") == HEY


def test_missing_chain_file_fails_start_up(kord_factory, tls_files, tmp_path):
    """A chain file that does not exist ends start-up before anything is served."""
    server = kord_factory(config=tls_config(tls_files, chain=tmp_path / "absent.pem"),
                          wait=False)
    assert server.wait_exit() == 1
    errors = [l for l in server.log() if l.level == "ERROR"]
    assert len(errors) == 2, server.stderr()
    assert errors[0].message == ("TLS certificate chain file '%s' does not exist"
                                 % (tmp_path / "absent.pem"))
    assert errors[1].message.startswith("Couldn't bind to secure port: ")
    assert len(errors[1].message) > len("Couldn't bind to secure port: ")
    assert "Server started on" not in server.stderr()
    assert not server.pid_file().exists()


def test_taken_tls_port_fails_start_up_and_names_the_address(kord_factory, tls_files):
    """A TLS port that is taken: a line naming the address, then the fixed bind error."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        # The last "port = 0" is the TLS listener's.
        head, tail = tls_config(tls_files).rsplit("port = 0", 1)
        server = kord_factory(config=head + "port = %d" % port + tail, wait=False)
        assert server.wait_exit() == 1
    errors = [(l.target, l.message) for l in server.log() if l.level == "ERROR"]
    assert errors == [
        ("kord::dbnet", "Could not listen on 127.0.0.1:%d: Address already in use" % port),
        ("kord", "Failed to initialize secure port with error: Address already in use")], \
        server.stderr()
    assert "Server started on" not in server.stderr()


def test_key_not_matching_the_chain_fails_start_up(kord_factory, tls_files, tmp_path):
    """A private key that belongs to another certificate is refused at start-up."""
    config = tls_config(tls_files).replace(str(tls_files.key), str(tls_files.ca_key))
    server = kord_factory(config=config, wait=False)
    assert server.wait_exit() == 1
    errors = [l.message for l in server.log() if l.level == "ERROR"]
    assert len(errors) == 2 and errors[1].startswith("Couldn't bind to secure port: "), \
        server.stderr()
    assert errors[0] == ("TLS private key file '%s' does not match the certificate in '%s' "
                         "(its first one, the server's own)" % (tls_files.ca_key, tls_files.chain))


def _protected_key(tls_files, path):
    subprocess.run(["openssl", "pkey", "-in", str(tls_files.key), "-aes128", "-passout",
                    "pass:secret", "-out", str(path)], check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


# (id, which file is replaced, how the replacement is made, the problem in words)
UNUSABLE_TLS_FILES = [
    ("key missing", "key", lambda f, p: None, "does not exist"),
    ("chain is a directory", "chain", lambda f, p: p.mkdir(), "is a directory, not a file"),
    ("key not PEM", "key", lambda f, p: p.write_bytes(b"\x30\x82\x01\x00 binary"),
     'is not in PEM form (no "-----BEGIN" line; a DER file must be converted to PEM)'),
    ("key holds a certificate", "key", lambda f, p: p.write_bytes(f.cert.read_bytes()),
     'holds no private key (no "-----BEGIN ... PRIVATE KEY-----" block)'),
    ("chain holds a key", "chain", lambda f, p: p.write_bytes(f.key.read_bytes()),
     'holds no certificate (no "-----BEGIN CERTIFICATE-----" block)'),
    ("damaged certificate", "chain",
     lambda f, p: p.write_bytes(f.cert.read_bytes().replace(b"M", b"*", 3)),
     "could not be parsed: a certificate in it is damaged"),
    ("key with a passphrase", "key", _protected_key,
     "holds a key protected by a passphrase, which the server cannot ask for: store the key "
     "without one"),
]


@pytest.mark.parametrize("which,make,problem", [c[1:] for c in UNUSABLE_TLS_FILES],
                         ids=[c[0] for c in UNUSABLE_TLS_FILES])
def test_unusable_tls_file_is_named_with_its_problem(kord_factory, tls_files, tmp_path,
                                                     which, make, problem):
    """A key or chain file the TLS library refuses: a line naming the file and the problem
    in words, then the fixed failure with the library's text; nothing is served."""
    bad = tmp_path / ("bad-" + which + ".pem")
    make(tls_files, bad)
    config = tls_config(tls_files)
    config = config.replace(str(tls_files.key if which == "key" else tls_files.chain), str(bad))
    server = kord_factory(config=config, wait=False)
    assert server.wait_exit() == 1
    errors = [(l.target, l.message) for l in server.log() if l.level == "ERROR"]
    role = "TLS private key file" if which == "key" else "TLS certificate chain file"
    assert len(errors) == 2, server.stderr()
    assert errors[0] == ("kord::dbnet::tls", "%s '%s' %s" % (role, bad, problem))
    assert errors[1][0] == "kord" and errors[1][1].startswith("Couldn't bind to secure port: ")
    assert len(errors[1][1]) > len("Couldn't bind to secure port: ")
    assert "Server started on" not in server.stderr()


def test_shutdown_closes_clients_on_both_ports(multi, tls_files):
    """One idle client on each port: both are closed by SIGTERM and the data is saved."""
    plain = multi.client()
    secure = multi.tls_client(tls_files.ca)
    try:
        assert secure.query("SET", "k", "v") == OKAY
        assert plain.query("HEYA") == HEY
        multi.proc.send_signal(signal.SIGTERM)
        assert plain.wait_closed() == b""
        assert secure.wait_closed() == b""
    finally:
        plain.close()
        secure.close()
    assert multi.wait_exit() == 0
    assert "Successfully saved data to disk" in multi.messages()


@DEFAULT_PORTS
def test_command_line_tls_uses_port_2004(kord_factory, tls_files):
    """-k and -z give both listeners, the TLS one on port 2004."""
    try:
        with socket.socket() as probe:
            # As the server binds: an earlier connection in TIME_WAIT does not hold the port.
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("127.0.0.1", 2004))
    except OSError:
        pytest.skip("port 2004 is taken on this machine")
    server = kord_factory("--port", "0", "--noart", "--nosave",
                          "-k", str(tls_files.key), "-z", str(tls_files.chain))
    assert server.tls_port == 2004 and server.port not in (None, 2004)
    with server.tls_client(tls_files.ca) as c:
        assert c.query("HEYA") == HEY
