"""Hostile and careless clients: nothing a peer sends may crash, hang or exhaust kord, and
every other client keeps being served while it happens.

Each case runs its abuse beside a well-behaved client, checks that client's answers byte
for byte, and where memory is the point compares the server's resident set (VmRSS) before
and after. Every wait is bounded; nothing here measures speed.
"""

from __future__ import annotations

import os
import random
import resource
import selectors
import signal
import socket
import ssl
import struct
import threading
import time

import pytest

from kord_harness import (HEY, NIL, OKAY, PACKET_ERR, WRONGTYPE_ERR, Client, n, packet, s,
                          wait_until)

QUICK = ("--port", "0", "--noart", "--nosave")
DEBUG = {"KOR_LOG": "debug"}
MIB = 1024 * 1024
CONNECTION_RESET = "Error: connection reset"
# The operating system's text for ECONNRESET, which a read error carries.
PEER_RESET = "Error: " + os.strerror(104)
# What a write to a peer that reset the connection can fail with.
WRITE_ERRORS = {PEER_RESET, "Error: " + os.strerror(32)}
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                   "ThreadSanitizer", "runtime error:")
# Set by scripts/tsan.sh: the programs are built with ThreadSanitizer, whose shadow memory
# grows with every byte the server touches, so what one connection costs means nothing there.
UNDER_TSAN = os.environ.get("KORVANE_TSAN") == "1"


@pytest.fixture(autouse=True)
def small_quarantine(monkeypatch):
    """A sanitizer build keeps freed memory in a quarantine of up to 256 MiB, which would
    hide any growth the RSS checks look for; a small one keeps those checks meaningful
    (the option is ignored by a build without the address sanitizer)."""
    options = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (options + ":" if options else "") +
                       "quarantine_size_mb=8")


# -- helpers -------------------------------------------------------------------


def rss_kib(server) -> int:
    with open(f"/proc/{server.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def open_fds(server) -> int:
    return len(os.listdir(f"/proc/{server.pid}/fd"))


def hard_reset(sock: socket.socket) -> None:
    """Closes with an RST instead of a FIN (SO_LINGER with a zero timeout)."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def recv_exactly(sock: socket.socket, size: int, timeout: float) -> bytes:
    """Exactly `size` bytes into one preallocated buffer (large answers stay cheap)."""
    out = bytearray(size)
    view = memoryview(out)
    got = 0
    deadline = time.monotonic() + timeout
    while got < size:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"only {got} of {size} bytes within {timeout}s")
        sock.settimeout(left)
        k = sock.recv_into(view[got:])
        if k == 0:
            raise AssertionError(f"closed after {got} of {size} bytes")
        got += k
    return bytes(out)


_tags = iter(range(1 << 30))


def well_behaved(c: Client) -> None:
    """One ordinary client's round of queries, each answer checked exactly."""
    key = "well-behaved-%d" % next(_tags)
    assert c.query("HEYA") == HEY
    assert c.query("SET", key, "value of " + key) == OKAY
    assert c.query("GET", key) == s("value of " + key)
    assert c.query("DEL", key) == n(1)
    assert c.query("GET", key) == NIL


def assert_served(server) -> None:
    with server.client() as c:
        well_behaved(c)


def assert_healthy(server) -> None:
    assert server.running(), f"kord ended with status {server.returncode}"
    text = server.stderr()
    for mark in SANITIZER_MARKS:
        assert mark not in text, text


def error_messages(server, target: str = "kord::dbnet::tcp") -> list[str]:
    return [l.message for l in server.log() if l.level == "ERROR" and l.target == target]


def above_debug(server) -> list[str]:
    return [l.raw for l in server.log() if l.level in ("INFO", "WARN", "ERROR")]


def read_error_answers(c: Client, quiet: float = 0.3) -> list[bytes]:
    """Every answer that arrives until the connection has been quiet for `quiet` seconds."""
    answers = []
    while not c.silent_for(quiet):
        answers.append(c.read_packet())
    return answers


def recover(c: Client) -> None:
    """After garbage whose last piece may still sit in the server's buffer, a HEYA gets at
    most one more framing error (which clears that piece) and then its answer."""
    answer = c.query("HEYA")
    if answer == PACKET_ERR:
        answer = c.query("HEYA")
    assert answer == HEY


# -- counts announced far beyond the bytes sent -----------------------------------

ANNOUNCED = [
    ("packet count 2^64-1", b"*18446744073709551615\n"),
    ("flat array count", b"*1\n_99999999999\n"),
    ("array count 2^32", b"*1\n&4294967296\n"),
    ("string length", b"*1\n+99999999999\n"),
    ("flat array item length", b"*1\n_1\n+99999999999\n"),
    ("nested huge counts", b"*1\n&18446744073709551615\n&4294967296\n_99999999999\n"),
]
ABUSERS = 25


@pytest.mark.parametrize("announce", [a[1] for a in ANNOUNCED], ids=[a[0] for a in ANNOUNCED])
def test_announced_counts_beyond_the_bytes_are_waited_for(kord, announce):
    """A count or length far beyond the bytes sent reserves nothing it cannot fill: the
    server waits for the rest without answering, its memory stays flat, others are
    served, and each abuser that leaves mid-packet is logged once."""
    with kord.client() as other:
        well_behaved(other)
        before = rss_kib(kord)
        abusers = [kord.client() for _ in range(ABUSERS)]
        try:
            for a in abusers:
                a.send(announce)
            well_behaved(other)
            assert abusers[0].silent_for(0.3)
            assert all(a.silent_for(0.01) for a in abusers[1:])
            assert rss_kib(kord) - before < 32 * 1024
        finally:
            for a in abusers:
                a.close()
        wait_until(lambda: error_messages(kord).count(CONNECTION_RESET) == ABUSERS,
                   what=f"{ABUSERS} connection reset lines")
        well_behaved(other)
    assert error_messages(kord) == [CONNECTION_RESET] * ABUSERS
    assert_healthy(kord)


# -- deep nesting -------------------------------------------------------------------

DEPTH = 100000
NESTED = b"*1\n" + b"&1\n" * DEPTH + b":1\n1\n"


@pytest.mark.parametrize("pieces", [False, True], ids=["one send", "in pieces"])
def test_arrays_nested_100000_deep(kord, pieces):
    """Arrays nested 100000 deep are refused with framing errors only, without exhausting
    the server's stack or memory; the same connection then works again."""
    with kord.client() as other, kord.client() as deep:
        before = rss_kib(kord)
        if pieces:
            # The first hundred levels trickle in, so the growing packet is parsed again and
            # again until it passes the nesting bound; the pieces after that are garbage.
            head = 3 + 100 * 3
            for start in range(0, head, 30):
                deep.send(NESTED[start:start + 30])
                time.sleep(0.01)
            well_behaved(other)
            deep.send(NESTED[head:])
        else:
            deep.send(NESTED)
        well_behaved(other)
        answers = read_error_answers(deep)
        assert answers and set(answers) == {PACKET_ERR}, answers[:4]
        recover(deep)
        well_behaved(deep)
        assert rss_kib(kord) - before < 32 * 1024
    assert error_messages(kord) == []
    assert_healthy(kord)


# -- one byte at a time ------------------------------------------------------------


def test_trickled_packet_is_answered_once(kord):
    """A SET sent one byte at a time, with pauses, is answered exactly once after its last
    byte, and another client is served between the bytes."""
    value = "trickled-" + "v" * 24
    whole = packet("SET", "trickle", value)
    with kord.client() as slow, kord.client() as other:
        for i, byte in enumerate(whole[:-1]):
            slow.send(bytes([byte]))
            time.sleep(0.005)
            if i % 16 == 0:
                assert other.query("HEYA") == HEY
                assert slow.silent_for(0.02), i
        assert slow.silent_for(0.1)
        slow.send(whole[-1:])
        assert slow.read_packet() == OKAY
        assert slow.silent_for(0.3)
        assert other.query("GET", "trickle") == s(value)
        assert slow.query("GET", "trickle") == s(value)
    assert_healthy(kord)


# -- thousands of idle clients -------------------------------------------------------

IDLE = 3000


@pytest.fixture
def many_descriptors():
    """Room for IDLE client sockets in this process and in the server it starts (which
    inherits the limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = IDLE + 512
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"the hard open-file limit {hard} is below {need}")
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_thousands_of_idle_clients(many_descriptors, kord_factory):
    """3000 clients that connect and say nothing cost little memory (not measured under
    ThreadSanitizer), do not slow anyone else down to a stop, and are all closed (with no
    bytes sent) by a shutdown that still ends at once."""
    kord = kord_factory(*QUICK)
    fds_before = open_fds(kord)
    rss_before = rss_kib(kord)
    idle = []
    try:
        for _ in range(IDLE):
            idle.append(socket.create_connection((kord.host, kord.port), timeout=5))
        # The server has accepted every one of them, not just the kernel's queue.
        wait_until(lambda: open_fds(kord) >= fds_before + IDLE, timeout=20,
                   what=f"{IDLE} accepted connections")
        assert_served(kord)
        if not UNDER_TSAN:
            per_connection = (rss_kib(kord) - rss_before) / IDLE
            assert per_connection < 64, f"{per_connection:.1f} KiB per idle connection"
        for sock in (idle[0], idle[IDLE // 2], idle[-1]):
            c = Client(sock)
            assert c.query("HEYA") == HEY

        kord.proc.send_signal(signal.SIGINT)
        closed = set()
        with selectors.DefaultSelector() as sel:
            for sock in idle:
                sel.register(sock, selectors.EVENT_READ)
            deadline = time.monotonic() + 15
            while len(closed) < IDLE and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=0.5):
                    try:
                        data = key.fileobj.recv(64)
                    except ConnectionResetError:
                        data = b""
                    assert data == b"", f"bytes sent to an idle client: {data!r}"
                    closed.add(key.fileobj)
                    sel.unregister(key.fileobj)
        assert len(closed) == IDLE, f"{IDLE - len(closed)} idle clients not closed"
        assert kord.wait_exit() == 0
    finally:
        for sock in idle:
            sock.close()
    for mark in SANITIZER_MARKS:
        assert mark not in kord.stderr()


# -- clients that vanish -----------------------------------------------------------

VANISHERS = 30
HALF_PACKET = b"*1\n_3\n+3\nSET\n+4\nhalf"


def test_clients_that_close_mid_packet(kord):
    """Clients that close in the middle of a packet are each logged once as
    "Error: connection reset" and change nothing for anyone else."""
    with kord.client() as other:
        for _ in range(VANISHERS):
            c = kord.client()
            c.send(HALF_PACKET)
            c.close()
        wait_until(lambda: len(error_messages(kord)) >= VANISHERS, what="error lines")
        well_behaved(other)
        assert other.query("GET", "half") == NIL
    assert error_messages(kord) == [CONNECTION_RESET] * VANISHERS
    assert_healthy(kord)


def test_clients_that_reset_the_connection(kord):
    """Clients that reset their connection (SO_LINGER 0), idle or mid-packet, end only
    their own connection, each with one error line."""
    with kord.client() as other:
        for i in range(VANISHERS):
            c = kord.client()
            if i % 2:
                c.send(HALF_PACKET)
            else:
                assert c.query("HEYA") == HEY
            hard_reset(c.sock)
        wait_until(lambda: len(error_messages(kord)) >= VANISHERS, what="error lines")
        well_behaved(other)
    # A reset is a read error, logged with the operating system's text, even for a client
    # that left part of a packet behind.
    assert error_messages(kord) == [PEER_RESET] * VANISHERS
    assert_healthy(kord)


def test_client_that_resets_while_answers_are_written(kord):
    """A client that asks for 32 MiB of answers and resets without reading makes the
    server's write fail (no SIGPIPE death): that connection is logged and ends."""
    big = "w" * (64 * 1024)
    with kord.client() as other:
        assert other.query("SET", "wide", big) == OKAY
        greedy = kord.client()
        greedy.send(packet("GET", "wide") * 512)
        assert greedy.recv_exact(64)  # answers are flowing
        time.sleep(0.3)
        hard_reset(greedy.sock)
        lines = wait_until(lambda: error_messages(kord), what="a write error line")
        assert len(lines) == 1 and lines[0] in WRITE_ERRORS, lines
        well_behaved(other)
        assert other.query("GET", "wide") == s(big)
    assert_healthy(kord)


# -- garbage -----------------------------------------------------------------------


def test_garbage_of_every_byte_value(client, kord):
    """Sixteen copies of any one byte are refused at once with the framing error (or the
    number error for '*', whose count is not digits); the connection stays usable."""
    for value in range(256):
        expected = WRONGTYPE_ERR if value == ord("*") else PACKET_ERR
        client.send(bytes([value]) * 16)
        assert client.recv_exact(len(expected)) == expected, f"byte {value:#04x}"
        assert client.query("HEYA") == HEY, f"after byte {value:#04x}"
    client.send(b"+99999999999\n")
    assert client.recv_exact(len(PACKET_ERR)) == PACKET_ERR
    well_behaved(client)
    assert_healthy(kord)


def test_random_garbage_stream(kord):
    """A mebibyte of random bytes of every value gets only error answers, whole ones, while
    another client is served; the abuser's half-close ends its connection."""
    rng = random.Random(20240501)
    garbage = rng.randbytes(MIB)
    with kord.client() as other, kord.client() as noisy:
        before = rss_kib(kord)
        received = bytearray()
        ended = []

        def drain():
            noisy.sock.settimeout(20)
            while True:
                try:
                    chunk = noisy.sock.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                except socket.timeout:
                    return
                if not chunk:
                    ended.append(True)
                    return
                received.extend(chunk)

        reader = threading.Thread(target=drain)
        reader.start()
        for start in range(0, len(garbage), 64 * 1024):
            noisy.send(garbage[start:start + 64 * 1024])
            if start % (256 * 1024) == 0:
                well_behaved(other)
        noisy.sock.shutdown(socket.SHUT_WR)
        reader.join(25)
        assert ended, "the server kept the half-closed connection open"
        assert len(received) % 8 == 0, bytes(received[-16:])
        answers = {bytes(received[i:i + 8]) for i in range(0, len(received), 8)}
        assert answers <= {PACKET_ERR, WRONGTYPE_ERR}, answers
        well_behaved(other)
        assert rss_kib(kord) - before < 64 * 1024
    assert set(error_messages(kord)) <= {CONNECTION_RESET}
    assert_healthy(kord)


# -- large values and long bursts ---------------------------------------------------


def test_64_mib_value_round_trip(kord):
    """A 64 MiB value is stored and read back with its exact length and bytes; another
    client is served while it uploads."""
    alphabet = bytes(range(0x21, 0x7F)) * 3  # printable ASCII, so UTF-8 leaves it alone
    table = bytes(alphabet[i % len(alphabet)] for i in range(256))
    value = os.urandom(64 * MIB).translate(table)
    whole = packet("SET", "huge", value)
    with kord.client(timeout=30) as big, kord.client() as other:
        half = len(whole) // 2
        big.sock.sendall(whole[:half])
        well_behaved(other)
        big.sock.sendall(whole[half:])
        assert big.read_packet(timeout=30) == OKAY
        big.send(packet("GET", "huge"))
        expected = s(value)
        assert len(expected) == 64 * MIB + len(b"*1\n+67108864\n\n")
        got = recv_exactly(big.sock, len(expected), timeout=30)
        assert got[:16] == expected[:16]
        assert got == expected
        assert other.query("KEYLEN", "huge") == n(64 * MIB)
        assert big.silent_for(0.2)
    assert_healthy(kord)


def test_pipelined_burst_answered_in_order(kord):
    """100000 GETs in one write, read back concurrently, are all answered in order, each
    with its own key's value, and nothing more; another client is served meanwhile."""
    keys = 100
    burst_len = 100000
    with kord.client() as setup:
        for i in range(keys):
            assert setup.query("SET", "p%d" % i, "value-%d-" % i + "x" * (i % 7)) == OKAY
    answers = [s("value-%d-" % i + "x" * (i % 7)) for i in range(keys)]
    expected = b"".join(answers[i % keys] for i in range(burst_len))
    burst = b"".join(packet("GET", "p%d" % (i % keys)) for i in range(burst_len))
    with kord.client(timeout=30) as piper, kord.client() as other:
        result = {}

        def read_all():
            try:
                result["got"] = recv_exactly(piper.sock, len(expected), timeout=40)
            except BaseException as e:  # reported by the main thread
                result["error"] = e

        reader = threading.Thread(target=read_all)
        reader.start()
        piper.sock.sendall(burst)
        well_behaved(other)
        reader.join(45)
        assert not reader.is_alive()
        assert "error" not in result, result.get("error")
        got = result["got"]
        if got != expected:
            at = next(i for i in range(len(got)) if got[i] != expected[i])
            raise AssertionError(f"answers differ at byte {at}: {got[at - 40:at + 40]!r}")
        assert piper.silent_for(0.3)
        well_behaved(piper)
    assert_healthy(kord)


def test_client_that_never_reads_its_answers(kord):
    """A client that pipelines 160 MiB worth of answers and never reads them is held back
    by the socket, not buffered in the server's memory; others are served meanwhile."""
    with kord.client() as other:
        assert other.query("SET", "page", "p" * 4096) == OKAY
        before = rss_kib(kord)
        deaf = socket.create_connection((kord.host, kord.port), timeout=5)
        requests = packet("GET", "page") * 40000
        sender = threading.Thread(target=lambda: _send_until_stuck(deaf, requests))
        sender.start()
        peak = 0
        for _ in range(10):
            time.sleep(0.1)
            peak = max(peak, rss_kib(kord))
        well_behaved(other)
        assert peak - before < 32 * 1024, f"RSS grew by {(peak - before) // 1024} MiB"
        hard_reset(deaf)
        sender.join(10)
        assert not sender.is_alive()
        lines = wait_until(lambda: error_messages(kord), what="the deaf client's error line")
        assert len(lines) == 1 and lines[0] in WRITE_ERRORS, lines
        well_behaved(other)
    assert_healthy(kord)


def _send_until_stuck(sock: socket.socket, data: bytes) -> None:
    sock.settimeout(5)
    try:
        sock.sendall(data)
    except OSError:
        pass  # stuck behind the unread answers, or reset by the test


# -- connection limit ----------------------------------------------------------------


def test_abusers_holding_every_permit(kord_factory):
    """With two permits held by abusers, well-behaved clients wait (unanswered) and are
    served on their open connections as soon as the abusers go."""
    kord = kord_factory("--port", "0", "--noart", "--nosave", "--maxcon", "2", env=DEBUG)
    half = kord.client()
    half.send(b"*1\n_1")
    huge = kord.client()
    huge.send(b"*1\n_99999999999\n")
    wait_until(lambda: kord.messages().count(
        "ConnectionHandler initialized to handle a remote client") == 2,
        what="both abusers accepted")
    with kord.client() as first, kord.client() as second:
        first.send(packet("HEYA"))
        second.send(packet("SET", "waited", "1"))
        assert first.silent_for(0.5) and second.silent_for(0.01)
        half.close()
        assert first.read_packet() == HEY
        assert second.silent_for(0.3)
        hard_reset(huge.sock)
        assert second.read_packet() == OKAY
        assert first.query("GET", "waited") == s("1")
        well_behaved(second)
    lines = error_messages(kord)
    assert lines == [CONNECTION_RESET, PEER_RESET]
    assert_healthy(kord)


# -- TLS ---------------------------------------------------------------------------------


def tls_config(files, maxclient=None) -> str:
    lines = ['[server]', 'host = "127.0.0.1"', 'port = 0', 'noart = true']
    if maxclient is not None:
        lines.append("maxclient = %d" % maxclient)
    lines += ['[bgsave]', 'enabled = false',
              '[ssl]', 'key = "%s"' % files.key, 'chain = "%s"' % files.chain, 'port = 0']
    return "\n".join(lines) + "\n"


def client_hello() -> bytes:
    """The first flight of a real TLS 1.2 client."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    conn = ctx.wrap_bio(incoming, outgoing, server_side=False)
    with pytest.raises(ssl.SSLWantReadError):
        conn.do_handshake()
    return outgoing.read()


def tls_served(server, files) -> None:
    with server.tls_client(files.ca) as c:
        well_behaved(c)


@pytest.fixture
def multi(kord_factory, tls_files):
    return kord_factory(config=tls_config(tls_files))


def _half_hello_then_close(sock, hello):
    sock.sendall(hello[:len(hello) // 2])
    sock.close()


def _hello_then_close_after_reply(sock, hello):
    sock.sendall(hello)
    assert sock.recv(5)[:1] == b"\x16"  # the server's handshake flight has begun
    sock.close()


def _hello_then_reset(sock, hello):
    sock.sendall(hello)
    hard_reset(sock)


VANISH = [
    ("half a ClientHello, then close", _half_hello_then_close),
    ("whole ClientHello, close after the reply", _hello_then_close_after_reply),
    ("whole ClientHello, then reset", _hello_then_reset),
]


@pytest.mark.parametrize("vanish", [v[1] for v in VANISH], ids=[v[0] for v in VANISH])
def test_tls_clients_vanishing_mid_handshake(multi, tls_files, vanish):
    """TLS clients that leave in the middle of the handshake are dropped silently; TLS
    and plain clients are served meanwhile and after."""
    hello = client_hello()
    before = above_debug(multi)
    with multi.tls_client(tls_files.ca) as steady:
        for i in range(20):
            sock = socket.create_connection((multi.host, multi.tls_port), timeout=5)
            vanish(sock, hello)
            if i % 5 == 0:
                well_behaved(steady)
        tls_served(multi, tls_files)
        assert_served(multi)
        well_behaved(steady)
    assert above_debug(multi) == before
    assert_healthy(multi)


_rng = random.Random(7)
TLS_GARBAGE = [
    ("Tarvex in the clear", packet("HEYA")),
    ("an HTTP request", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    ("zero bytes", b"\x00" * 64),
    ("0xFF bytes", b"\xff" * 64),
    ("random bytes of every value", b"\x42" + _rng.randbytes(4095)),
    ("handshake record holding garbage", b"\x16\x03\x01\x00\x10" + b"\xee" * 16),
    ("record longer than allowed", b"\x16\x03\x01\xff\xff" + b"\x01" * 64),
    ("unknown record type", b"\x63\x03\x03\x00\x04abcd"),
]


@pytest.mark.parametrize("garbage", [g[1] for g in TLS_GARBAGE],
                         ids=[g[0] for g in TLS_GARBAGE])
def test_garbage_on_the_tls_port(multi, tls_files, garbage):
    """Bytes that are not TLS end that connection at once, answered with nothing but the
    TLS library's alert, and nothing is logged above debug; others are served."""
    before = above_debug(multi)
    with Client.connect(multi.host, multi.tls_port) as bad:
        bad.send(garbage)
        got = bad.wait_closed(timeout=5)
    assert b"*1\n" not in got and (got == b"" or got[:1] == b"\x15"), got[:32]
    tls_served(multi, tls_files)
    assert_served(multi)
    assert above_debug(multi) == before
    assert_healthy(multi)


def test_tls_client_leaving_mid_packet_is_logged(multi, tls_files):
    """After the handshake a TLS client is a connection like any other: leaving in the
    middle of a packet (without a TLS close) is logged once with the TLS target."""
    c = multi.tls_client(tls_files.ca)
    assert c.query("HEYA") == HEY
    c.send(HALF_PACKET)
    c.close()  # closes the socket without a TLS close_notify
    wait_until(lambda: error_messages(multi, "kord::dbnet::tls"), what="the TLS error line")
    assert error_messages(multi, "kord::dbnet::tls") == [CONNECTION_RESET]
    tls_served(multi, tls_files)
    assert_healthy(multi)


def test_stalled_handshakes_are_released_by_the_time_bound(kord_factory, tls_files):
    """Clients that stall in the handshake hold their permits only until the handshake's
    time bound: meanwhile a free permit serves other TLS clients, and once every permit
    is held a waiting TLS client is served after the bound releases the stallers.

    Five permits: the plain listener's pending accept holds one, the stallers take the
    rest but one, which serves a TLS client and then goes to a fourth staller."""
    server = kord_factory(config=tls_config(tls_files, maxclient=5))
    hello = client_hello()
    stallers = []

    def stall(kind: int) -> None:
        sock = socket.create_connection((server.host, server.tls_port), timeout=5)
        if kind == 1:
            sock.sendall(hello[:len(hello) // 2])
        elif kind == 2:
            sock.sendall(hello[:5])  # a record header announcing bytes that never come
        stallers.append(sock)

    try:
        for kind in range(3):
            stall(kind)
        tls_served(server, tls_files)  # the last free permit
        stall(0)
        with server.tls_client(tls_files.ca, timeout=30) as waiting:
            well_behaved(waiting)
        for sock in stallers:
            got = Client(sock).wait_closed(timeout=15)
            assert b"*1\n" not in got, got[:32]
    finally:
        for sock in stallers:
            sock.close()
    assert_served(server)
    assert_healthy(server)
