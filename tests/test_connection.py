"""How one connection reads packets: pieces, back-to-back packets, errors, closes, logs."""

import re
import time

import pytest

from kord_harness import HEY, OKAY, PACKET_ERR, WRONGTYPE_ERR, packet, s

DEBUG = {"KOR_LOG": "debug"}


def test_packet_in_pieces_is_answered_once(client):
    """A packet that arrives in pieces is answered once, after its last byte."""
    whole = packet("SET", "piece", "value")
    cuts = [0, 1, 3, 7, 12, len(whole) - 1, len(whole)]
    for start, end in zip(cuts, cuts[1:-1]):
        client.send(whole[start:end])
        assert client.silent_for(0.15), end
    client.send(whole[cuts[-2]:])
    assert client.read_packet() == OKAY
    assert client.silent_for(0.2)
    assert client.query("GET", "piece") == s("value")


def test_size_line_split_before_its_lf(client):
    """A count cut before its LF is not taken early: "_0" may still become "_01"."""
    client.send(b"*1\n_0")
    assert client.silent_for(0.2)
    client.send(b"1\n+4\nHEYA\n")
    assert client.read_packet() == HEY
    assert client.silent_for(0.2)


def test_byte_by_byte(client):
    """Even one byte per read completes the packet exactly once."""
    for byte in packet("HEYA"):
        client.send(bytes([byte]))
        time.sleep(0.005)
    assert client.read_packet() == HEY
    assert client.silent_for(0.2)


def test_large_packet_in_many_pieces(client):
    """A packet much larger than the input buffer's first size grows it and is read whole."""
    value = b"0123456789abcdef" * 12000  # 192000 bytes
    whole = packet("SET", "big", value)
    for start in range(0, len(whole), 30000):
        client.send(whole[start:start + 30000])
    assert client.read_packet() == OKAY
    assert client.query("GET", "big") == s(value)


def test_packets_back_to_back_are_answered_in_order(client):
    """Packets sent in one write are all answered, in order, without further input."""
    client.send(packet("SET", "a", "1") + packet("GET", "a") + packet("HEYA")
                + packet("GET", "b"))
    assert client.read_packet() == OKAY
    assert client.read_packet() == s("1")
    assert client.read_packet() == HEY
    assert client.read_packet() == b"*1\n!1\n1\n"


def test_sixteen_packets_get_sixteen_answers(client):
    """Sixteen queries in one write give sixteen answers, each to its own query."""
    pairs = []
    for i in range(16):
        pairs += ["k%d" % i, "value-%d" % i]
    assert client.query("MSET", *pairs) == b"*1\n:2\n16\n"
    client.send(b"".join(packet("GET", "k%d" % i) for i in range(16)))
    answers = [client.read_packet() for _ in range(16)]
    assert answers == [s("value-%d" % i) for i in range(16)]
    assert client.silent_for(0.2)


MALFORMED = [
    ("bad first byte", b"#1\nabc\n", PACKET_ERR),
    ("empty packet", b"*0\n", PACKET_ERR),
    ("garbage after a packet", packet("SET", "g", "1") + b"junk", PACKET_ERR),
    ("length not a number", b"*1\n_1\n+x\n", WRONGTYPE_ERR),
    ("count above 64 bits", b"*99999999999999999999\n", WRONGTYPE_ERR),
]


@pytest.mark.parametrize("bad,answer", [m[1:] for m in MALFORMED],
                         ids=[m[0] for m in MALFORMED])
def test_connection_usable_after_malformed_packet(client, bad, answer):
    """After answering a malformed packet the server drops it, and the next queries on
    the same connection are answered normally."""
    client.send(bad)
    assert client.recv_exact(len(answer)) == answer
    assert client.query("HEYA") == HEY
    assert client.query("SET", "after", "1") == OKAY
    assert client.query("GET", "after") == s("1")
    assert client.query("GET", "g") == b"*1\n!1\n1\n"


def test_large_answer_after_small_ones(client):
    """Answers larger than the output buffer are written whole, in order with others."""
    value = b"v" * 20000
    client.send(packet("SET", "big", value) + packet("GET", "big") + packet("HEYA"))
    assert client.read_packet() == OKAY
    assert client.read_packet() == s(value)
    assert client.read_packet() == HEY


ERROR_LINE_RE = re.compile(
    r"^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z ERROR kord::dbnet::tcp\] "
    r"Error: connection reset$")


def test_close_mid_packet_logs_connection_reset(kord_factory):
    """A peer that leaves in the middle of a packet is logged once at error level."""
    kord = kord_factory("--port", "0", "--noart", "--nosave", "--maxcon", "1")
    first = kord.client()
    first.send(b"*1\n_1")
    first.close()
    # With one permit, the next client is served only after the first handler is gone.
    with kord.client() as second:
        assert second.query("HEYA") == HEY
    line = kord.wait_for_log("Error: connection reset")
    assert ERROR_LINE_RE.match(line.raw), line.raw
    assert kord.messages("WARN").count("Error: connection reset") == 1


def test_close_without_sending_logs_nothing(kord_factory):
    """A client that connects and leaves silently leaves no log line above debug."""
    kord = kord_factory("--port", "0", "--noart", "--maxcon", "1")
    before = kord.messages("INFO")
    kord.client().close()
    with kord.client() as second:
        assert second.query("HEYA") == HEY
    with kord.client() as third:  # the second one is gone too
        assert third.query("HEYA") == HEY
    assert kord.messages("INFO") == before


def test_debug_log_shows_connection_handler(kord_factory):
    """KOR_LOG=debug shows each connection's start; the default filter hides it."""
    quiet = kord_factory("--port", "0", "--noart", "--nosave")
    loud = kord_factory("--port", "0", "--noart", "--nosave", env=DEBUG)
    for server in (quiet, loud):
        with server.client() as c:
            assert c.query("HEYA") == HEY
    line = loud.wait_for_log("ConnectionHandler initialized to handle a remote client")
    assert line.level == "DEBUG" and line.target == "kord::dbnet::connection"
    assert all(l.level not in ("DEBUG", "TRACE") for l in quiet.log())
    assert "ConnectionHandler initialized to handle a remote client" not in quiet.stderr()


def test_rejected_packet_logged_at_debug(kord_factory):
    """A framing error is answered and noted at debug level only."""
    kord = kord_factory("--port", "0", "--noart", "--nosave", env=DEBUG)
    before = kord.messages("WARN")
    with kord.client() as c:
        c.send(b"*0\n")
        assert c.recv_exact(len(PACKET_ERR)) == PACKET_ERR
    line = kord.wait_for_log("Failed to read query!")
    assert (line.level, line.target) == ("DEBUG", "kord::dbnet::connection")
    assert kord.messages("WARN") == before


def test_many_clients_at_once(kord):
    """Clients are served in parallel; each sees its own answers."""
    clients = [kord.client() for _ in range(20)]
    try:
        for i, c in enumerate(clients):
            c.send(packet("SET", "c%d" % i, "v%d" % i))
        for c in clients:
            assert c.read_packet() == OKAY
        for i, c in enumerate(reversed(clients)):
            j = len(clients) - 1 - i
            assert c.query("GET", "c%d" % j) == s("v%d" % j)
    finally:
        for c in clients:
            c.close()
