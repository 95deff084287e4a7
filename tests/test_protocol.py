"""Tarvex framing as the server reads and answers it, byte for byte, over a raw socket."""

import pytest

from kord_harness import (HEY, NIL, OKAY, PACKET_ERR, UNKNOWN_ACTION, WRONGTYPE_ERR, n,
                          packet, s)

U64_MAX = 18446744073709551615

# (request bytes, the exact answer)
FRAMING_CASES = [
    ("heya", b"*1\n_1\n+4\nHEYA\n", HEY),
    ("heya lower case", b"*1\n_1\n+4\nheya\n", HEY),
    ("heya mixed case", b"*1\n_1\n+4\nhEyA\n", HEY),
    ("heya leading zeros", b"*0001\n_01\n+0004\nHEYA\n", HEY),
    ("heya ignores arguments", packet("HEYA", "a", "b", "c"), HEY),
    ("unknown action", b"*1\n_1\n+3\nFOO\n", b"*1\n!14\nUnknown action\n"),
    ("action with extra letter", packet("GETX", "k"), UNKNOWN_ACTION),
    ("action cut short", packet("GE", "k"), UNKNOWN_ACTION),
    ("empty action name", packet(""), UNKNOWN_ACTION),
    ("eight letters", packet("FLUSHDBX"), UNKNOWN_ACTION),
    ("non-ascii letter not upper-cased", packet("g\xe9t".encode(), "k"), UNKNOWN_ACTION),
    ("empty packet", b"*0\n", PACKET_ERR),
    ("first byte not star", b"#1\n", PACKET_ERR),
    ("starts with empty lines", b"\n\n\n", PACKET_ERR),
    ("string without its terminator", b"*1\n_1\n+4\nHEYAX", PACKET_ERR),
    ("garbage after a complete packet", packet("HEYA") + b"X", PACKET_ERR),
    ("empty flat array", b"*1\n_0\n", PACKET_ERR),
    ("empty length line", b"*1\n_1\n+\n\n", PACKET_ERR),
    ("empty count line", b"*1\n_\n", PACKET_ERR),
    ("count not a number", b"*1x\n", WRONGTYPE_ERR),
    ("string length not a number", b"*1\n_1\n+3x\nGET\n", WRONGTYPE_ERR),
    ("string length is a letter", b"*1\n_1\n+x\n", WRONGTYPE_ERR),
    ("count above 64 bits", b"*" + b"9" * 20 + b"\n", WRONGTYPE_ERR),
    ("length above 64 bits", b"*1\n_1\n+" + b"9" * 20 + b"\nGET\n", WRONGTYPE_ERR),
    ("single string query", b"*1\n+3\nGET\n", WRONGTYPE_ERR),
    ("integer query", b"*1\n:1\n5\n", WRONGTYPE_ERR),
    ("largest integer query", b"*1\n:20\n%d\n" % U64_MAX, WRONGTYPE_ERR),
    ("integer above 64 bits", b"*1\n:20\n%d\n" % (U64_MAX + 1), WRONGTYPE_ERR),
    ("integer with a letter", b"*1\n:2\n4a\n", WRONGTYPE_ERR),
    ("array query", b"*1\n&2\n+1\na\n&0\n", WRONGTYPE_ERR),
    ("get mixed case", packet("gEt", "x"), NIL),
]


@pytest.mark.parametrize("request_bytes,answer", [c[1:] for c in FRAMING_CASES],
                         ids=[c[0] for c in FRAMING_CASES])
def test_packet_is_answered_exactly(client, request_bytes, answer):
    """Every packet, well-formed or not, gets exactly its one answer and nothing more."""
    client.send(request_bytes)
    assert client.recv_exact(len(answer)) == answer
    assert client.silent_for(0.2)


# (what is stored, what the server gives back)
CONTENT_CASES = [
    ("lf inside content", b"a\nb", b"a\nb"),
    ("empty value", b"", b""),
    ("zero bytes", b"\x00\x00x\x00", b"\x00\x00x\x00"),
    ("valid utf-8", "h\xe9llo \u2588".encode(), "h\xe9llo \u2588".encode()),
    ("lone 0xff replaced", b"\xff", b"\xef\xbf\xbd"),
    ("lone 0xc3 replaced", b"\xc3", b"\xef\xbf\xbd"),
    ("ill-formed in the middle", b"a\xe2\x82b", b"a\xef\xbf\xbdb"),
]


@pytest.mark.parametrize("stored,returned", [c[1:] for c in CONTENT_CASES],
                         ids=[c[0] for c in CONTENT_CASES])
def test_string_content_round_trip(client, stored, returned):
    """Content is delimited by its length; ill-formed UTF-8 comes back as EF BF BD."""
    assert client.query("SET", "k", stored) == OKAY
    assert client.query("GET", "k") == s(returned)
    assert client.query("KEYLEN", "k") == n(len(returned))


def test_key_with_invalid_utf8_is_stored_under_the_replaced_key(client):
    """Keys are decoded like values: 0xFF and EF BF BD name the same key."""
    assert client.query("SET", b"k\xff", "v") == OKAY
    assert client.query("GET", b"k\xef\xbf\xbd") == s("v")
    assert client.query("LSKEYS") == b"*1\n_1\n+4\nk\xef\xbf\xbd\n"


# The server's own choices where the format leaves the answer open: an unknown type
# symbol is answered like a framing error, and a batch with one answer per element in
# one packet whose count is the batch's.
CHOSEN_CASES = [
    ("unknown symbol", b"*1\n$1\na\n", PACKET_ERR),
    ("response code in a query", b"*1\n!1\n0\n", PACKET_ERR),
    ("integer inside a flat array", b"*1\n_1\n:1\n5\n", PACKET_ERR),
    ("batch", b"*2\n_1\n+4\nHEYA\n_2\n+3\nGET\n+1\nk\n", b"*2\n+4\nHEY!\n!1\n1\n"),
    ("batch with a bad element", b"*3\n_0\n:1\n5\n_1\n+3\nFOO\n",
     b"*3\n!1\n4\n!1\n7\n!14\nUnknown action\n"),
]


@pytest.mark.parametrize("request_bytes,answer", [c[1:] for c in CHOSEN_CASES],
                         ids=[c[0] for c in CHOSEN_CASES])
def test_open_cases_are_answered_and_the_connection_kept(client, request_bytes, answer):
    """Unknown symbols and batches get one definite answer; the connection goes on."""
    client.send(request_bytes)
    assert client.recv_exact(len(answer)) == answer
    assert client.query("HEYA") == HEY


SURVIVAL_CASES = [
    ("huge flat array count", b"*1\n_%d\n+1\na\n" % U64_MAX),
    ("huge array count", b"*1\n&%d\n+1\na\n" % U64_MAX),
    ("huge packet count", b"*%d\n_1\n+1\na\n" % U64_MAX),
    ("huge string length", b"*1\n_1\n+%d\nab\n" % U64_MAX),
]


@pytest.mark.parametrize("request_bytes", [c[1] for c in SURVIVAL_CASES],
                         ids=[c[0] for c in SURVIVAL_CASES])
def test_odd_packets_do_not_harm_the_server(kord, request_bytes):
    """Packets whose answer is not fixed (unknown symbols, batches, absurd counts) must
    not end the server, exhaust its memory or disturb other clients."""
    with kord.client() as odd, kord.client() as other:
        odd.send(request_bytes)
        odd.silent_for(0.3)  # whatever it answers, if anything
        assert other.query("HEYA") == HEY
        assert other.query("SET", "after", "1") == OKAY
    with kord.client() as fresh:
        assert fresh.query("GET", "after") == s("1")
    assert kord.running()
