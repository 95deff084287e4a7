#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/ from the project's own test inputs.

Packets and answers are taken from the string literals of the parser, decoder and dispatcher
tests; settings from the settings tests and the example file; data files and old layouts are
built here the way their tests build them. Run it again after those tests change; the files
are checked in, so fuzzing needs no Python. Files named regress-* are reproducers of past
findings and files named seed-* seeds made by hand; both are left alone. With target names as
arguments only those corpora are written.
"""
import hashlib
import pathlib
import re
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def c_unescape(body: str) -> bytes:
    """The bytes of a C++ string literal's body (the escapes the tests use)."""
    out = bytearray()
    i = 0
    simple = {"n": 10, "t": 9, "r": 13, "0": 0, "\\": 92, '"': 34, "'": 39}
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        nxt = body[i + 1]
        if nxt == "x":
            j = i + 2
            while j < len(body) and body[j] in "0123456789abcdefABCDEF":
                j += 1
            out.append(int(body[i + 2:j], 16) & 0xFF)
            i = j
        elif nxt in simple:
            out.append(simple[nxt])
            i += 2
        else:
            out += nxt.encode()
            i += 2
    return bytes(out)


def literals(path: str):
    """Adjacent string literals joined, as the compiler joins them, line by line."""
    for line in (ROOT / path).read_text().splitlines():
        pieces = LITERAL.findall(line)
        for piece in pieces:
            yield c_unescape(piece)
        if len(pieces) > 1:
            yield b"".join(c_unescape(p) for p in pieces)


def write(target: str, seeds):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    # Reproducers of past findings (regress-*) and hand-made seeds (seed-*) are kept; the
    # generated seeds are made afresh.
    for old in folder.iterdir():
        if not old.name.startswith(("regress-", "seed-")):
            old.unlink()
    unique = {bytes(s) for s in seeds}
    for seed in sorted(unique):
        (folder / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
    print(f"{target}: {len(unique)} seeds")


def item(text: bytes) -> bytes:
    return b"+%d\n%s\n" % (len(text), text)


def query(*words: bytes) -> bytes:
    return b"*1\n_%d\n" % len(words) + b"".join(item(w) for w in words)


def u64(n: int) -> bytes:
    return struct.pack("<Q", n)


def image(count, entries):
    return u64(count) + b"".join(u64(len(k)) + k + u64(len(v)) + v for k, v in entries)


def neocopy(key_count, keys, value_count, values):
    return (u64(key_count) + b"".join(u64(len(k)) + k for k in keys) + u64(value_count) +
            b"".join(u64(len(v)) + v for v in values))


def packets():
    seeds = [s for path in ("server/src/protocol/parser_test.cpp",
                            "server/src/queryengine/dispatch_test.cpp",
                            "server/src/actions/actions_test.cpp",
                            "tests/test_protocol.py")
             for s in literals(path) if s.startswith(b"*")]
    names = [b"GET", b"SET", b"DEL", b"POP", b"HEYA", b"MSET", b"MGET", b"SSET", b"SDEL",
             b"USET", b"UPDATE", b"EXISTS", b"DBSIZE", b"KEYLEN", b"LSKEYS", b"MKSNAP",
             b"MUPDATE", b"SUPDATE", b"FLUSHDB"]
    for name in names:
        seeds += [query(name), query(name, b"k"), query(name, b"k", b"v"),
                  query(name, b"k", b"v", b"n", b"w")]
    seeds.append(b"*3\n" + query(b"SET", b"a", b"1")[3:] + query(b"GET", b"a")[3:] +
                 query(b"LSKEYS", b"10")[3:])
    seeds.append(b"*1\n&2\n:1\n5\n&1\n_1\n+1\nx\n")
    return seeds


def answers():
    return [s for path in ("client/src/korclient/decoder_test.cpp",
                           "client/src/korclient/receive_buffer_test.cpp",
                           "cli/src/korsh/printer_test.cpp",
                           "client/src/korclient/connection_test.cpp",
                           "kor-bench/src/framer_test.cpp")
            for s in literals(path) if s.startswith(b"*")]


def responses():
    # The first byte chooses the piece size the receive buffer is filled with (0: all at once).
    return [bytes([n]) + s for s in answers() for n in (0, 1)]


def bench_frames():
    return answers()


def input_streams():
    """Several packets back to back, some with a cut or a bad byte at the end. The first byte
    chooses the reads: 0 one read, 0x80 the smallest reads, anything else a mix of sizes."""
    whole = [p for p in packets() if p.startswith(b"*1\n_")]
    streams = [b"".join(whole[i:i + 3]) for i in range(0, len(whole), 3)]
    streams += [whole[0] + whole[1][:-2], whole[0] + b"X" + whole[1], whole[2] * 5,
                b"*2\n" + whole[0][3:] + whole[1][3:] + whole[2]]
    return [bytes([n]) + s for s in streams for n in (0, 0x80, 7)]


def record(kind, step, parts=(), damage=0):
    """A record as the write-log target describes it: kind, sequence step, the body's parts
    (tag, length, bytes) and a damage byte."""
    out = bytes([kind, step & 0xFF, len(parts)])
    for tag, n, raw in parts:
        out += bytes([tag, n]) + raw
    return out + bytes([damage])


def put(key, value, step=1, damage=0):
    return record(1, step, [(1, len(key), key), (0, len(value), value)], damage)


def delete(key, step=1, damage=0):
    return record(2, step, [(0, len(key), key)], damage)


def writelog_records():
    clear = record(3, 1)
    marker = record(4, 1, [(3, 5, b"")])  # a kind with a number for its body
    logs = [
        [put(b"k", b"v"), put(b"a", b"1"), delete(b"k"), clear, put(b"b", b"2")],
        [put(b"k", b"v"), put(b"k", b"w", step=-1), delete(b"a", step=3)],
        [put(b"x", b"y" * 40), marker, put(b"z", b"")],
        [put(b"k", b"v"), put(b"k2", b"v2", damage=5)],
        [put(b"k", b"v"), put(b"k2", b"v2", damage=0x8A)],
        [put(b"k", b"v", damage=9), put(b"k2", b"v2")],
        [record(1, 1, [(3, 200, b""), (0, 1, b"k")]), put(b"k", b"v")],
        [record(3, 1, [(0, 2, b"xy")])],
        [record(0xEE, 1, [(2, 0, bytes(8))]), clear],
        [put(b"", b""), delete(b""), record(2, 0)],
    ]
    return [b"\x03" + b"".join(log) for log in logs]


def datafiles():
    return [image(0, []), image(1, [(b"a", b"b")]), image(2, [(b"k", b"old"), (b"k", b"new")]),
            image(1, [(b"k", b"v")]) + b"trailing", image(3, [(b"", b""), (b"\xff", b"\x00"),
                                                               (b"key", b"value" * 10)]),
            image(2 ** 64 - 1, [(b"k", b"v")]), image(1, [(b"k", b"v")])[:-1]]


def elstores():
    return [image(2, [(b"name", "körv".encode()), (b"", b"empty key")]),
            image(2, [(b"k", b"old"), (b"k", b"new")]), image(1, [(b"k", b"v")]) + b"trailing",
            image(2 ** 64 - 1, [(b"k", b"v")]), image(1, [(b"\xc0\xaf", b"v")]),
            image(1, [(b"k", b"\xff")]), image(1, [("€😀".encode(), b"\xed\x9f\xbf")]), u64(0)]


def neocopies():
    return [neocopy(3, [b"a", b"b", b"c"], 2, [b"1", b"\xff\x00"]),
            neocopy(2, [b"a", b"b"], 3, [b"1", b"2", b"3"]), neocopy(0, [], 1, [b"1"]),
            neocopy(2, [b"k", b"k"], 2, [b"old", b"new"]),
            neocopy(1, [b"k"], 1, [b"v"]) + b"trailing",
            neocopy(2 ** 64 - 1, [b"a"], 1, [b"1"]), neocopy(1, [b"a"], 2 ** 62, [b"1"]),
            neocopy(2, [b"a", b"\xff"], 1, [b"1"])]


def settings():
    text = (ROOT / "server/src/config/from_file_test.cpp").read_text()
    seeds = [raw.encode() for raw in re.findall(r'R"\((.*?)\)"', text, re.S)]
    seeds += [s for s in literals("server/src/config/from_file_test.cpp") if b"[" in s]
    seeds.append((ROOT / "examples/kord.toml").read_bytes())
    seeds.append(b'[server]\nhost = "::1"\nport = 1\n[ssl]\nkey = "k"\nchain = "c"\nport = 2\n'
                 b'only = true\n[snapshot]\nevery = 99999999999\natmost = 2\n')
    return seeds


def shell_lines():
    seeds = [s for path in ("libkor/src/libkor/args_test.cpp",)
             for s in literals(path) if s]
    seeds += [b'SET x "hello world"', b"it's", b"GET 'a b' \"c\"d", b"SET \xc2\xa0 x",
              b'""', b"MSET a 1 b 2", b"\xff\xfe bad", b"\"unterminated"]
    return seeds


CORPORA = {
    "packet": packets,
    "response": responses,
    "bench_frame": bench_frames,
    "input_buffer": input_streams,
    "datafile": datafiles,
    "snapshot": datafiles,
    "elstore": elstores,
    "neocopy": neocopies,
    "settings": settings,
    "shell_line": shell_lines,
    "writelog_replay": writelog_records,
}

if __name__ == "__main__":
    for name in sys.argv[1:] or CORPORA:
        write(name, CORPORA[name]())
