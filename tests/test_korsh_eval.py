"""korsh --eval: one expression, its answer printed byte for byte (colours included)."""

import pytest

from korsh_helpers import (FakeServer, connected_line, error_line, korsh, korsh_eval,
                           okay_line)


@pytest.fixture
def server(kord_shared):
    """The module's server with an empty table."""
    with kord_shared.client() as c:
        c.query("FLUSHDB")
    return kord_shared


def preset(server, *queries):
    with server.client() as c:
        for q in queries:
            c.query(*q)


# (name, queries sent first over a raw connection, expression, what korsh prints after the
# connection line)
REAL_ANSWERS = [
    ("string", [], "HEYA", b'"HEY!"\n'),
    ("lower-case action", [], "heya", b'"HEY!"\n'),
    ("okay", [], "SET x 100", okay_line()),
    ("overwrite", [("SET", "x", "1")], "SET x 2", error_line("Overwrite Error")),
    ("value", [("SET", "x", "100")], "GET x", b'"100"\n'),
    ("quoted argument keeps its space", [("SET", "k", "a b")], "GET 'k'", b'"a b"\n'),
    ("value with quote printed unescaped", [("SET", "q", 'say "hi"')], "GET q",
     b'"say "hi""\n'),
    ("value with LF", [("SET", "nl", "a\nb")], "GET nl", b'"a\nb"\n'),
    ("multibyte value", [], "EXISTS \u00e9", b"0\n"),
    ("nil", [], "GET missing", error_line("Not Found")),
    ("count", [("SET", "a", "1"), ("SET", "b", "2")], "DEL a b c", b"2\n"),
    ("length", [("SET", "a", "hello")], "KEYLEN a", b"5\n"),
    ("arity", [], "SET x", error_line("Action Error")),
    ("unknown action", [], "FOO bar", error_line("Unknown action")),
    ("array of value and nil", [("SET", "a", "1")], "MGET a nope",
     b'(1) "1"\n' + error_line("Not Found", 2)),
    ("count of keys set", [], "MSET a 1 b 2", b"2\n"),
    ("flat array", [("SET", "only", "1")], "LSKEYS", b'(1) "only"\n'),
    ("empty flat array", [], "LSKEYS", b""),
    ("size", [("SET", "a", "1")], "DBSIZE", b"1\n"),
]


@pytest.mark.parametrize("name,queries,expression,expected", REAL_ANSWERS,
                         ids=[c[0] for c in REAL_ANSWERS])
def test_answer_is_printed_exactly(server, name, queries, expression, expected):
    preset(server, *queries)
    run = korsh_eval(server.port, expression)
    assert (run.status, run.err) == (0, b"")
    assert run.out == connected_line(server.port) + expected


def test_eval_sends_the_typed_line_once(server):
    """The expression reaches the server as one query: the key exists afterwards."""
    run = korsh_eval(server.port, 'SET "spaced key" \'v w\'')
    assert run.out.endswith(okay_line())
    with server.client() as c:
        assert c.query("GET", "spaced key") == b"*1\n+3\nv w\n"


@pytest.mark.parametrize("expression", ["", "   ", "\t"])
def test_eval_without_arguments_sends_nothing(server, expression):
    run = korsh_eval(server.port, expression)
    assert (run.status, run.out, run.err) == (0, connected_line(server.port), b"")


def test_eval_with_empty_argument_is_not_sent(server):
    run = korsh_eval(server.port, 'SET "" x')
    assert run.status == 0
    assert run.out == connected_line(server.port)
    assert run.err == b"ERROR: Argument cannot be empty\n"
    with server.client() as c:
        assert c.query("DBSIZE") == b"*1\n:1\n0\n"


# Answers only a broken or newer server sends, from a scripted peer.
FAKE_ANSWERS = [
    ("error string verbatim", b"*1\n!2\n12\n", error_line("12")),
    ("other error", b"*1\n!1\n6\n", error_line("Other Error")),
    ("wrongtype", b"*1\n!1\n7\n", error_line("Unknown Error")),
    ("packet error", b"*1\n!1\n4\n", error_line("Packet Error")),
    ("server error", b"*1\n!1\n5\n", error_line("Server Error")),
    ("okay inside array has no number", b"*1\n&4\n+1\na\n+1\nb\n+1\nc\n!1\n0\n",
     b'(1) "a"\n(2) "b"\n(3) "c"\n' + okay_line()),
    ("number inside array quoted", b"*1\n&1\n:1\n5\n", b'(1) "5"\n'),
    ("flat array inside array", b"*1\n&3\n+1\na\n_2\n+1\nx\n+1\ny\n+1\nb\n",
     b'(1) "a"\n(1) "x"\n(2) "y"\n(3) "b"\n'),
    ("nested array", b"*1\n&2\n&1\n+1\nq\n!1\n2\n",
     b"Nested arrays cannot be printed just yet\n" + error_line("Overwrite Error", 2)),
    ("empty array", b"*1\n&0\n", b""),
    ("invalid framing", b"*1\n+1\na\nX", b"ERROR: The server sent an invalid response\n"),
    ("pipelined", b"*2\n+1\na\n+1\nb\n", b"ERROR: The server sent an invalid response\n"),
    ("empty packet", b"*0\n", b"ERROR: The server sent an invalid response\n"),
    ("bad number", b"*1\n:2\n4a\n",
     b"ERROR: The client failed to deserialize data sent by the server\n"),
    ("unknown type", b"*1\n%1\na\n",
     b"The server possibly sent a newer data type that we can't parse: UnsupportedDataType\n"),
    ("bad UTF-8 replaced", b"*1\n+2\n\xffa\n", b'"\xef\xbf\xbda"\n'),
]


@pytest.mark.parametrize("name,answer,expected", FAKE_ANSWERS, ids=[c[0] for c in FAKE_ANSWERS])
def test_unusual_answer_is_printed_and_not_fatal(name, answer, expected):
    with FakeServer([answer]) as fake:
        run = korsh_eval(fake.port, "GET x")
    assert (run.status, run.err) == (0, b"")
    assert run.out == connected_line(fake.port) + expected
    assert fake.queries == [[b"GET", b"x"]]


def test_server_closing_mid_query_is_an_io_error():
    with FakeServer([None]) as fake:
        run = korsh_eval(fake.port, "GET x")
    assert run.status == 1
    assert run.out == connected_line(fake.port)
    assert run.err == (b"An I/O error occurred while querying: connection reset\n"
                       b"The connection to tarvex://127.0.0.1:%d was lost\n" % fake.port)


def test_answer_arriving_in_pieces_is_reassembled():
    """A long value larger than one read is still printed whole."""
    value = b"v" * 100000
    with FakeServer([b"*1\n+100000\n" + value + b"\n"]) as fake:
        run = korsh_eval(fake.port, "GET big")
    assert run.out == connected_line(fake.port) + b'"' + value + b'"\n'


def test_version_and_help():
    version = korsh("--version")
    assert (version.status, version.out) == (0, b"Korvane Shell 0.6.0\n")
    help_run = korsh("--help")
    assert help_run.status == 0
    for text in (b"The Korvane Shell (korsh)", b"Sets the remote host to connect to",
                 b"Sets the remote port to connect to", b"Run an expression without REPL",
                 b"Sets the PEM certificate to use for SSL connections", b"--sslcert"):
        assert text in help_run.out


def test_unknown_option_is_a_usage_error():
    run = korsh("--bogus")
    assert run.status == 1
    assert run.out == b""
    assert b"--bogus" in run.err
