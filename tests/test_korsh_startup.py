"""korsh start-up: the port check, connection failures, the connection line, TLS."""

import pytest

from kord_harness import DEFAULT_PORTS, make_tls_files
from korsh_helpers import (FakeServer, connected_line, free_port, korsh, korsh_eval,
                           tls_config)


@pytest.mark.parametrize("port", ["70000", "65536", "abc", "-1", "", "+", "20 03"])
def test_invalid_port_is_refused_before_connecting(port):
    run = korsh("--port", port, "--eval", "heya")
    assert (run.status, run.out, run.err) == (1, b"", b"ERROR: Invalid port\n")


def test_port_with_plus_sign_is_accepted():
    with FakeServer([b"*1\n+4\nHEY!\n"]) as fake:
        run = korsh("-p", "+%d" % fake.port, "-e", "heya")
    assert run.status == 0
    assert run.out == connected_line(fake.port) + b'"HEY!"\n'


def tried(port, host="127.0.0.1", secure=False):
    """The line after a failed connection's error, naming the address tried."""
    scheme = b"tarvex-secure" if secure else b"tarvex"
    return b"Could not connect to %s://%s:%d (choose another address with --host and --port)\n" % (
        scheme, host.encode(), port)


def test_refused_connection_is_an_error_that_names_the_address():
    port = free_port()
    run = korsh_eval(port, "heya")
    assert (run.status, run.out, run.err) == (
        1, b"", b"ERROR: Connection refused\n" + tried(port))


def test_unresolvable_host_is_named():
    """A host that resolves to nothing: the fixed error, then the host and port as given."""
    run = korsh("-h", "no-such-host.invalid", "-p", "2999", "-e", "heya")
    assert run.status == 1 and run.out == b""
    first, second = run.err.split(b"\n", 1)
    assert first.startswith(b"ERROR: ")
    assert second == tried(2999, host="no-such-host.invalid")


@DEFAULT_PORTS
def test_defaults_are_loopback_and_2003():
    try:
        fake = FakeServer([b"*1\n+4\nHEY!\n"], port=2003)
    except OSError:
        pytest.skip("port 2003 is in use on this machine")
    with fake:
        run = korsh("--eval", "heya")
    assert run.out == b"Connected to tarvex://127.0.0.1:2003\n" + b'"HEY!"\n'


def test_host_is_printed_as_given(kord):
    run = korsh("--host", "localhost", "--port", kord.port, "--eval", "heya")
    assert run.status == 0
    assert run.out == connected_line(kord.port, host="localhost") + b'"HEY!"\n'


@pytest.fixture
def tls_kord(kord_factory, tls_files):
    return kord_factory(config=tls_config(tls_files))


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_tls_connection_verifies_and_answers(tls_kord, tls_files, host):
    run = korsh("-h", host, "-p", tls_kord.tls_port, "-C", tls_files.ca, "-e", "heya")
    assert (run.status, run.err) == (0, b"")
    assert run.out == connected_line(tls_kord.tls_port, host=host, secure=True) + b'"HEY!"\n'


def test_tls_with_a_foreign_authority_fails(tls_kord, tmp_path):
    other = make_tls_files(tmp_path / "other")
    run = korsh("-p", tls_kord.tls_port, "-C", other.ca, "-e", "heya")
    assert run.status == 1
    assert run.out == b""
    assert run.err.startswith(b"ERROR: ")
    assert b"certificate verify failed" in run.err
    assert run.err.endswith(tried(tls_kord.tls_port, secure=True))


@pytest.mark.parametrize("content", [None, b"", b"not a certificate\n"])
def test_tls_with_unusable_authority_file_fails(tls_kord, tmp_path, content):
    ca = tmp_path / "ca.pem"
    if content is not None:
        ca.write_bytes(content)
    run = korsh("-p", tls_kord.tls_port, "-C", ca, "-e", "heya")
    assert run.status == 1
    assert run.out == b""
    assert run.err.startswith(b"ERROR: ") and run.err.endswith(b"\n")


def test_tls_to_a_plain_port_fails(kord, tls_files):
    run = korsh("-p", kord.port, "-C", tls_files.ca, "-e", "heya")
    assert run.status == 1
    assert run.err.startswith(b"ERROR: ")


def test_tls_refused_is_an_io_error(tls_files):
    port = free_port()
    run = korsh("-p", port, "-C", tls_files.ca, "-e", "heya")
    assert (run.status, run.err) == (1, b"ERROR: Connection refused\n" + tried(port, secure=True))
