"""Binding the plain listener, the reported address and the connection limit."""

import socket

import pytest

from kord_harness import HEY, Client, encode_table


def test_port_zero_reports_the_bound_port(kord_factory):
    """With port 0 the system picks a port, and the start line names the one served."""
    kord = kord_factory("--port", "0", "--noart", "--nosave")
    assert kord.host == "127.0.0.1" and kord.port > 0
    line = kord.wait_for_log("Server started on: ")
    assert line.message == "Server started on: tarvex://127.0.0.1:%d" % kord.port
    assert (line.level, line.target) == ("INFO", "kord::dbnet")
    with kord.client() as c:
        assert c.query("HEYA") == HEY


def _ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_ipv6_host(kord_factory):
    """An IPv6 host is bound and written in brackets in the start line."""
    if not _ipv6_loopback():
        pytest.skip("this machine has no IPv6 loopback")
    kord = kord_factory("--host", "::1", "--port", "0", "--noart", "--nosave")
    line = kord.wait_for_log("Server started on: ")
    assert line.message == "Server started on: tarvex://[::1]:%d" % kord.port
    with Client.connect("::1", kord.port) as c:
        assert c.query("HEYA") == HEY


def test_port_in_use_fails_start_up(kord_factory, tmp_path):
    """A taken port ends start-up with the bind error, a line naming the address, and status
    1; the pid file is removed and the data file is left as it was."""
    workdir = tmp_path / "busy"
    (workdir / "data").mkdir(parents=True)
    image = encode_table([("a", "b")])
    (workdir / "data" / "data.bin").write_bytes(image)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        kord = kord_factory("--port", str(port), "--noart", "--nosave", wait=False,
                            workdir=workdir)
        assert kord.wait_exit() == 1
    errors = [l for l in kord.log() if l.level == "ERROR"]
    assert len(errors) == 2, kord.stderr()
    # First the address, then the fixed text with the reason.
    assert (errors[0].target, errors[0].message) == (
        "kord::dbnet", f"Could not listen on 127.0.0.1:{port}: Address already in use")
    assert errors[1].message.startswith("Failed to bind to TCP port with error: ")
    assert len(errors[1].message) > len("Failed to bind to TCP port with error: ")
    assert errors[1].target == "kord"
    assert not kord.pid_file().exists()
    assert (workdir / "data" / "data.bin").read_bytes() == image
    assert b"Goodbye" not in kord.stdout_bytes()


def test_restart_binds_the_same_port_at_once(kord_factory, tmp_path):
    """A stopped server's port can be bound again straight away by the next one."""
    first = kord_factory("--port", "0", "--noart", "--nosave")
    port = first.port
    with first.client() as c:
        assert c.query("HEYA") == HEY
    assert first.stop() == 0
    second = kord_factory("--port", str(port), "--noart", "--nosave")
    assert second.port == port
    with second.client() as c:
        assert c.query("HEYA") == HEY


def test_maxcon_one_serves_the_second_client_after_the_first_leaves(kord_factory):
    """With one permit a waiting client is not served until the first one disconnects,
    then it is served on the connection it already opened."""
    kord = kord_factory("--port", "0", "--noart", "--nosave", "--maxcon", "1")
    first = kord.client()
    assert first.query("HEYA") == HEY
    with kord.client() as second:
        second.send(b"*1\n_1\n+4\nHEYA\n")
        assert second.silent_for(0.5)
        assert first.query("SET", "k", "v") == b"*1\n!1\n0\n"
        first.close()
        assert second.read_packet() == HEY
        assert second.query("GET", "k") == b"*1\n+1\nv\n"


def test_maxcon_zero_accepts_no_client(kord_factory):
    """With no permit at all, nothing is ever served."""
    kord = kord_factory("--port", "0", "--noart", "--nosave", "--maxcon", "0")
    with kord.client() as c:
        c.send(b"*1\n_1\n+4\nHEYA\n")
        assert c.silent_for(0.5)
    assert kord.stop() == 0


def test_permits_come_back(kord_factory):
    """Permits return when clients leave: many short clients pass a limit of two."""
    kord = kord_factory("--port", "0", "--noart", "--nosave", "--maxcon", "2")
    for _ in range(30):
        with kord.client() as c:
            assert c.query("HEYA") == HEY
    assert kord.running()
