"""Every action's answers, byte for byte, on a table emptied before each case."""

import pytest

from kord_harness import (ACTION_ERR, HEY, NIL, OKAY, OVERWRITE_ERR, WRONGTYPE_ERR,
                          decode_response, n, s)

# Each case is a sequence of (query arguments, the exact answer), run in order.
CASES = {
    "set then overwrite keeps the first value": [
        (("SET", "x", "1"), OKAY),
        (("SET", "x", "2"), OVERWRITE_ERR),
        (("GET", "x"), s("1")),
    ],
    "set arity": [
        (("SET", "x"), ACTION_ERR),
        (("SET", "x", "1", "2"), ACTION_ERR),
        (("SET",), ACTION_ERR),
        (("EXISTS", "x"), n(0)),
    ],
    "update missing creates nothing": [
        (("UPDATE", "y", "1"), NIL),
        (("GET", "y"), NIL),
        (("SET", "y", "1"), OKAY),
        (("UPDATE", "y", "2"), OKAY),
        (("GET", "y"), s("2")),
        (("UPDATE", "y"), ACTION_ERR),
    ],
    "get and keylen": [
        (("GET", "missing"), NIL),
        (("KEYLEN", "missing"), NIL),
        (("SET", "k", "abc"), OKAY),
        (("KEYLEN", "k"), n(3)),
        (("GET",), ACTION_ERR),
        (("GET", "k", "k"), ACTION_ERR),
        (("KEYLEN",), ACTION_ERR),
    ],
    "empty value": [
        (("SET", "e", ""), OKAY),
        (("GET", "e"), b"*1\n+0\n\n"),
        (("KEYLEN", "e"), b"*1\n:1\n0\n"),
    ],
    "empty key": [
        (("SET", "", "v"), OKAY),
        (("GET", ""), s("v")),
        (("EXISTS", ""), n(1)),
    ],
    "del and exists count": [
        (("SET", "a", "1"), OKAY),
        (("EXISTS", "a", "a", "b"), b"*1\n:1\n2\n"),
        (("DEL", "a", "a", "b"), b"*1\n:1\n1\n"),
        (("EXISTS", "a"), n(0)),
        (("DEL",), ACTION_ERR),
        (("EXISTS",), ACTION_ERR),
    ],
    "dbsize and flushdb": [
        (("DBSIZE",), b"*1\n:1\n0\n"),
        (("MSET", "a", "1", "b", "2", "c", "3"), n(3)),
        (("DBSIZE",), n(3)),
        (("DBSIZE", "x"), ACTION_ERR),
        (("FLUSHDB", "x"), ACTION_ERR),
        (("DBSIZE",), n(3)),
        (("FLUSHDB",), OKAY),
        (("DBSIZE",), n(0)),
        (("GET", "a"), NIL),
    ],
    "heya": [
        (("HEYA",), b"*1\n+4\nHEY!\n"),
        (("heya", "1", "2", "3"), HEY),
    ],
    "lskeys refusals": [
        (("LSKEYS", "-1"), WRONGTYPE_ERR),
        (("LSKEYS", "abc"), WRONGTYPE_ERR),
        (("LSKEYS", ""), WRONGTYPE_ERR),
        (("LSKEYS", "+"), WRONGTYPE_ERR),
        (("LSKEYS", " 1"), WRONGTYPE_ERR),
        (("LSKEYS", "1 "), WRONGTYPE_ERR),
        (("LSKEYS", "18446744073709551616"), WRONGTYPE_ERR),
        (("LSKEYS", "1", "2"), ACTION_ERR),
        (("LSKEYS",), b"*1\n_0\n"),
        (("LSKEYS", "0"), b"*1\n_0\n"),
    ],
    "lskeys one key": [
        (("SET", "only", "1"), OKAY),
        (("LSKEYS",), b"*1\n_1\n+4\nonly\n"),
        (("LSKEYS", "+1"), b"*1\n_1\n+4\nonly\n"),
        (("LSKEYS", "0"), b"*1\n_0\n"),
        (("LSKEYS", "18446744073709551615"), b"*1\n_1\n+4\nonly\n"),
    ],
    "mget": [
        (("SET", "a", "1"), OKAY),
        (("MGET", "a", "b"), b"*1\n&2\n+1\n1\n!1\n1\n"),
        (("MGET", "b"), b"*1\n&1\n!1\n1\n"),
        (("MGET", "a", "a"), b"*1\n&2\n+1\n1\n+1\n1\n"),
        (("MGET",), ACTION_ERR),
    ],
    "pop": [
        (("SET", "a", "1"), OKAY),
        (("POP", "a", "b"), b"*1\n&2\n+1\n1\n!1\n1\n"),
        (("GET", "a"), NIL),
        (("SET", "a", "2"), OKAY),
        (("POP", "a", "a"), b"*1\n&2\n+1\n2\n!1\n1\n"),
        (("POP",), ACTION_ERR),
    ],
    "mset": [
        (("MSET", "a", "1", "b", "2"), b"*1\n:1\n2\n"),
        (("MSET", "a", "1", "b", "2"), b"*1\n:1\n0\n"),
        (("MSET", "a", "9", "c", "3"), n(1)),
        (("MGET", "a", "b", "c"), b"*1\n&3\n+1\n1\n+1\n2\n+1\n3\n"),
        (("MSET", "a"), ACTION_ERR),
        (("MSET", "a", "1", "b"), ACTION_ERR),
        (("MSET",), ACTION_ERR),
    ],
    "mset same key twice keeps the first": [
        (("MSET", "a", "1", "a", "2"), n(1)),
        (("GET", "a"), s("1")),
    ],
    "uset same key twice keeps the last": [
        (("USET", "a", "1", "a", "2"), n(2)),
        (("GET", "a"), s("2")),
        (("USET", "a", "3", "b", "4"), n(2)),
        (("MGET", "a", "b"), b"*1\n&2\n+1\n3\n+1\n4\n"),
        (("USET",), ACTION_ERR),
        (("USET", "a", "1", "b"), ACTION_ERR),
    ],
    "mupdate": [
        (("SET", "a", "1"), OKAY),
        (("MUPDATE", "a", "9", "z", "9"), n(1)),
        (("MGET", "a", "z"), b"*1\n&2\n+1\n9\n!1\n1\n"),
        (("MUPDATE", "a"), ACTION_ERR),
    ],
    "sset all or nothing": [
        (("SSET", "a", "1", "b", "2"), OKAY),
        (("SSET", "b", "3", "d", "4"), OVERWRITE_ERR),
        (("MGET", "b", "d"), b"*1\n&2\n+1\n2\n!1\n1\n"),
        (("SSET", "k", "a"), OKAY),
        (("GET", "k"), s("a")),
        (("SSET", "x"), ACTION_ERR),
        (("SSET", "x", "1", "y"), ACTION_ERR),
    ],
    "supdate all or nothing": [
        (("MSET", "a", "1", "b", "2"), n(2)),
        (("SUPDATE", "a", "5", "z", "5"), NIL),
        (("MGET", "a", "z"), b"*1\n&2\n+1\n1\n!1\n1\n"),
        (("SUPDATE", "a", "5", "b", "6"), OKAY),
        (("MGET", "a", "b"), b"*1\n&2\n+1\n5\n+1\n6\n"),
        (("SUPDATE", "a"), ACTION_ERR),
    ],
    "sdel all or nothing": [
        (("MSET", "a", "1", "b", "2"), n(2)),
        (("SDEL", "a", "z"), NIL),
        (("EXISTS", "a"), n(1)),
        (("SDEL", "a", "a"), OKAY),
        (("EXISTS", "a", "b"), n(1)),
        (("SDEL", "b"), OKAY),
        (("DBSIZE",), n(0)),
        (("SDEL",), ACTION_ERR),
    ],
    "wrong arity writes nothing": [
        (("MSET", "a", "1", "b"), ACTION_ERR),
        (("USET", "a", "1", "b"), ACTION_ERR),
        (("SSET", "a", "1", "b"), ACTION_ERR),
        (("DBSIZE",), n(0)),
    ],
}


@pytest.fixture
def fresh(kord_shared):
    """A client on the shared server whose table has just been emptied."""
    with kord_shared.client() as c:
        assert c.query("FLUSHDB") == OKAY
        assert c.query("DBSIZE") == n(0)
        yield c


@pytest.mark.parametrize("steps", CASES.values(), ids=CASES.keys())
def test_action_answers(fresh, steps):
    """Each action answers with exactly its element and changes the table as stated."""
    for args, answer in steps:
        assert (args, fresh.query(*args)) == (args, answer)


def test_lskeys_counts(fresh):
    """LSKEYS lists 10 keys by default, up to its count otherwise, each key once."""
    keys = {b"key%02d" % i for i in range(15)}
    args = []
    for k in sorted(keys):
        args += [k, b"v"]
    assert fresh.query("MSET", *args) == n(15)
    for query, expected in [(("LSKEYS",), 10), (("LSKEYS", "20"), 15),
                            (("LSKEYS", "+3"), 3), (("LSKEYS", "15"), 15),
                            (("LSKEYS", "0003"), 3)]:
        raw = fresh.query(*query)
        assert raw.startswith(b"*1\n_%d\n" % expected), (query, raw)
        listed, used = decode_response(raw)
        assert used == len(raw)
        assert len(listed) == expected and len(set(listed)) == expected, query
        assert set(listed) <= keys, query


def test_large_values_round_trip(fresh):
    """Values far larger than the connection buffers are stored and returned whole."""
    big = bytes(range(32, 127)) * 2000  # 190000 bytes
    assert fresh.query("SET", "big", big) == OKAY
    assert fresh.query("GET", "big") == s(big)
    assert fresh.query("KEYLEN", "big") == n(len(big))
    raw = fresh.query("MGET", "big", "none", "big")
    assert raw == b"*1\n&3\n" + s(big)[3:] + b"!1\n1\n" + s(big)[3:]


def test_listing_larger_than_the_output_buffer(fresh):
    """A key listing of about 30 KB arrives complete and in the announced order."""
    keys = [b"k%04d-" % i + b"x" * 100 for i in range(300)]
    args = []
    for k in keys:
        args += [k, b"1"]
    assert fresh.query("MSET", *args) == n(300)
    raw = fresh.query("LSKEYS", "1000")
    assert len(raw) > 30000
    listed, used = decode_response(raw)
    assert used == len(raw)
    assert sorted(listed) == keys
