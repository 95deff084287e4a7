"""Black-box tests of kor-bench: its command line, sanity test, reports and testkey.

Runs against the real kord where a server is needed; a few tests use a small scripted
stand-in server (below) to produce answers or failures a correct kord never gives.
Every process and socket is bounded by a timeout.
"""

from __future__ import annotations

import json
import os
import pty
import re
import signal
import socket
import subprocess
import threading

import pexpect
import pytest

from kord_harness import (HEY, OKAY, OVERWRITE_ERR, binary, clean_env, n, packet, s,
                          wait_until)

RUN_TIMEOUT = 60.0

SANITY_OK = b"Running a sanity test...\nSanity test succeeded\n"
TESTKEY_WARNING = b"warning: Ignoring any other invalid flags/options (if they were supplied)\n"
RATE = r"(\d+(\.\d+)?)"


def kor_bench(*args, timeout: float = RUN_TIMEOUT) -> subprocess.CompletedProcess:
    return subprocess.run([str(binary("kor-bench")), *map(str, args)], capture_output=True,
                          stdin=subprocess.DEVNULL, env=clean_env(), timeout=timeout)


@pytest.fixture
def refusing_port():
    """A loopback port that refuses connections: bound, never listening, held for the test."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    yield sock.getsockname()[1]
    sock.close()


def dbsize(server) -> int:
    with server.client() as c:
        return c.value("DBSIZE")


# -- scripted stand-in server --------------------------------------------------


def read_query(conn: socket.socket, buf: bytearray) -> list[bytes] | None:
    """The arguments of the next simple query (the shape the clients send), or None at EOF."""
    def fill(size):
        while len(buf) < size:
            chunk = conn.recv(65536)
            if not chunk:
                return False
            buf.extend(chunk)
        return True

    def line():
        while b"\n" not in buf:
            if not fill(len(buf) + 1):
                return None
        end = buf.index(b"\n")
        text = bytes(buf[:end])
        del buf[:end + 1]
        return text

    if line() != b"*1":
        return None
    count = int(line()[1:])
    args = []
    for _ in range(count):
        size = int(line()[1:])
        if not fill(size + 1):
            return None
        args.append(bytes(buf[:size]))
        del buf[:size + 1]
    return args


class ScriptedServer:
    """Accepts connections on a loopback port; connection i is served by handlers[i]
    (the last handler serves every later connection). A handler gets the socket."""

    def __init__(self, handlers):
        self.handlers = handlers
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.threads: list[threading.Thread] = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        index = 0
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            conn.settimeout(10)
            handler = self.handlers[min(index, len(self.handlers) - 1)]
            index += 1
            t = threading.Thread(target=self._serve, args=(handler, conn), daemon=True)
            t.start()
            self.threads.append(t)

    @staticmethod
    def _serve(handler, conn):
        try:
            handler(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.stopping.set()
        self.acceptor.join(timeout=5)
        self.listener.close()
        for t in self.threads:
            t.join(timeout=5)


def store_handler(heya=HEY, set_reply=OKAY, get_mangle=False, del_reply=n(1)):
    """Answers HEYA, SET, GET and DEL like a store, with any one answer replaced."""
    def handler(conn):
        store: dict[bytes, bytes] = {}
        buf = bytearray()
        while (args := read_query(conn, buf)) is not None:
            action = args[0].upper()
            if action == b"HEYA":
                conn.sendall(heya)
            elif action == b"SET":
                store[args[1]] = args[2]
                conn.sendall(set_reply)
            elif action == b"GET":
                value = store.get(args[1], b"")
                conn.sendall(s(value[:-1] + b"!" if get_mangle else value))
            elif action == b"DEL":
                store.pop(args[1], None)
                conn.sendall(del_reply)
    return handler


def close_after_first_query(conn):
    """Reads one query, then closes: the client sees the end of the stream, never a reset."""
    read_query(conn, bytearray())


@pytest.fixture
def scripted():
    servers = []

    def start(*handlers):
        server = ScriptedServer(list(handlers))
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


# -- command line ---------------------------------------------------------------


@pytest.mark.parametrize("args, message", [
    (["-p", "65536"], "Invalid Port"),
    (["-p", "-1"], "Invalid Port"),
    (["--port", ""], "Invalid Port"),
    (["-p", "20x3"], "Invalid Port"),
    (["-p", "x", "-c", "y"], "Invalid Port"),
    (["-c", "ten"], "Bad value for maximum connections"),
    (["-c", "x", "-q", "y"], "Bad value for maximum connections"),
    (["-q", "1e5"], "Bad value for max queries"),
    (["--kvsize", "-8"], "Bad value for key/value size"),
    (["-c", "0", "-s", "x"], "Bad value for key/value size"),
    (["-q", "0"], "All inputs must be non-zero values"),
    (["--connections", "0"], "All inputs must be non-zero values"),
    (["--kvsize", "0"], "All inputs must be non-zero values"),
    (["-q", "0", "testkey", "--count", "5"], "All inputs must be non-zero values"),
    (["-s", "0", "testkey", "-c", "x"], "All inputs must be non-zero values"),
    (["testkey", "--count", "many"], "Bad value for testkey count"),
    (["testkey", "-c", "-1"], "Bad value for testkey count"),
])
def test_argument_errors_name_the_first_bad_value(args, message, refusing_port):
    """Argument errors print one ERROR line, exit 1 and never connect (nothing on stdout)."""
    # Without a port of its own a case gets one that refuses, so a check that wrongly
    # passed could never reach a real server.
    port = [] if "-p" in args or "--port" in args else ["-p", refusing_port]
    result = kor_bench(*port, *args)
    assert (result.returncode, result.stdout, result.stderr) == \
        (1, b"", b"ERROR: " + message.encode() + b"\n")


@pytest.mark.parametrize("args", [["--bogus"], ["testkey"], ["-c"], ["testkey", "--json"]])
def test_parser_rejections_exit_with_status_1(args):
    result = kor_bench(*args)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr


def test_help_and_version():
    help_out = kor_bench("--help")
    assert help_out.returncode == 0
    text = help_out.stdout.decode()
    assert text.startswith(
        "The Korvane benchmark tool can be used to benchmark Korvane installations.\n"
        "If you find any issues, then report one here: ")
    for option in ("--connections", "--queries", "--kvsize", "--json", "-h,--host", "--port",
                   "testkey"):
        assert option in text
    version = kor_bench("--version")
    assert (version.returncode, version.stdout) == (0, b"0.6.0\n")


def test_impossible_unique_keys_are_refused_before_connecting(refusing_port):
    """62 one-character keys exist; asking for 63 must fail at once instead of looping."""
    result = kor_bench("-p", refusing_port, "-s", "1", "-q", "63")
    assert (result.returncode, result.stdout, result.stderr) == (
        1, b"", b"ERROR: Cannot make 63 unique strings of 1 characters: only 62 exist\n")


# -- sanity test ------------------------------------------------------------------


@pytest.mark.parametrize("extra, stdout", [
    ([], b"Running a sanity test...\n"),
    (["--json"], b"Running a sanity test...\n"),
    (["testkey", "--count", "5"], TESTKEY_WARNING + b"Running a sanity test...\n"),
])
def test_sanity_failure_without_server_exits_1(refusing_port, extra, stdout):
    """A script must be able to tell that nothing was measured: a failed sanity test is a
    failure of the run, for the benchmark and for testkey alike."""
    result = kor_bench("-p", refusing_port, *extra)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, stdout, b"ERROR: Sanity test failed: Connection refused\n")


@pytest.mark.parametrize("handler, failure", [
    (store_handler(heya=s("HEY")), "HEYA test failed"),
    (store_handler(heya=OKAY), "HEYA test failed"),
    (store_handler(set_reply=OVERWRITE_ERR), "SET test failed"),
    (store_handler(get_mangle=True), "GET test failed"),
    (store_handler(del_reply=n(0)), "DEL test failed"),
    (close_after_first_query, "connection reset"),
])
def test_sanity_failures_name_the_step(scripted, handler, failure):
    server = scripted(handler)
    result = kor_bench("-p", server.port, "-q", "10")
    assert (result.returncode, result.stdout, result.stderr) == (
        1, b"Running a sanity test...\n",
        b"ERROR: Sanity test failed: " + failure.encode() + b"\n")


def test_worker_losing_its_connection_ends_the_program_with_an_error(scripted):
    """The sanity connection is served; every worker connection is closed by the server.
    The program must end with a message and status 1, not hang and not crash."""
    server = scripted(store_handler(), close_after_first_query)
    result = kor_bench("-p", server.port, "-q", "50", "-c", "2")
    assert result.returncode == 1
    assert result.stdout.startswith(SANITY_OK)
    assert result.stderr == (b"Runtime panic: A worker thread failed: The server at 127.0.0.1:%d "
                             b"closed the connection\n" % server.port)


# -- against kord ------------------------------------------------------------------


def test_text_report_with_default_sizes(kord):
    result = kor_bench("-p", kord.port, "-q", "2000", "-c", "4")
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    lines = result.stdout.decode().split("\n")
    assert lines[:11] == [
        "Running a sanity test...",
        "Sanity test succeeded",
        "Initializing benchmark",
        "Connections: 4",
        "Queries: 2000",
        "Data size (key+value): 16 bytes",
        "Per-packet size (GET): 25 bytes",
        "Per-packet size (SET): 37 bytes",
        "Initialization complete! Benchmark started",
        "Benchmark completed! Removing created keys...",
        "==========RESULTS==========",
    ]
    assert re.fullmatch(RATE + " GETs/sec", lines[11])
    assert re.fullmatch(RATE + " SETs/sec", lines[12])
    assert lines[13:] == ["===========================", ""]
    assert float(lines[11].split()[0]) > 0 and float(lines[12].split()[0]) > 0
    assert dbsize(kord) == 0


@pytest.mark.parametrize("size, get_bytes, set_bytes", [(1, 18, 23), (10, 28, 43), (3000, 3020, 6027)])
def test_packet_sizes_follow_the_key_size(kord, size, get_bytes, set_bytes):
    """Also runs answers larger than one 1024-byte receive (3000-byte values) to the end."""
    result = kor_bench("-p", kord.port, "-q", "40", "-c", "3", "-s", size)
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert f"Data size (key+value): {2 * size} bytes\n" in out
    assert f"Per-packet size (GET): {get_bytes} bytes\nPer-packet size (SET): {set_bytes} bytes\n" in out
    assert dbsize(kord) == 0


def test_json_report_is_exactly_three_lines(kord):
    result = kor_bench("-p", kord.port, "-q", "500", "-c", "2", "--json")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split(b"\n")
    assert len(lines) == 4 and lines[3] == b""
    assert lines[0] + b"\n" + lines[1] + b"\n" == SANITY_OK
    report = lines[2]
    assert b" " not in report
    blocks = json.loads(report, object_pairs_hook=lambda pairs: pairs)
    assert [[k for k, _ in block] for block in blocks] == [["report", "stat"], ["report", "stat"]]
    assert [block[0][1] for block in blocks] == ["GET", "SET"]
    for block in blocks:
        assert isinstance(block[1][1], float) and block[1][1] > 0
    assert re.fullmatch(rb'\[\{"report":"GET","stat":[0-9.e+]+\},\{"report":"SET","stat":[0-9.e+]+\}\]',
                        report)
    assert dbsize(kord) == 0


@pytest.mark.parametrize("count", [0, 1, 250])
def test_testkey_creates_count_keys(kord, count):
    result = kor_bench("-p", kord.port, "-c", "3", "--json", "testkey", "--count", count)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == (TESTKEY_WARNING + SANITY_OK + b"Generating keys ...\n"
                             b"Created mock keys successfully\n")
    assert dbsize(kord) == count


def test_testkey_tolerates_repeated_keys(kord):
    """One-character keys repeat; the refused overwrites are not errors of the tool."""
    result = kor_bench("-p", kord.port, "-s", "1", "testkey", "--count", "300")
    assert result.returncode == 0, result.stderr
    assert 0 < dbsize(kord) <= 62


# -- --latency ----------------------------------------------------------------------

LATENCY_LINE = (r"(GET|SET) \(microseconds\): p50 {n}, p90 {n}, p99 {n}, p99\.9 {n}, max {n}"
                .format(n=RATE))


def test_latency_text_follows_the_unchanged_report(kord):
    result = kor_bench("-p", kord.port, "-q", "3000", "-c", "3", "--latency")
    assert (result.returncode, result.stderr) == (0, b"")
    lines = result.stdout.decode().split("\n")
    assert lines[10] == "==========RESULTS=========="
    assert lines[13:] == ["===========================", "==========LATENCY==========",
                          lines[15], lines[16], "===========================", ""]
    assert re.fullmatch(LATENCY_LINE, lines[15]) and lines[15].startswith("GET ")
    assert re.fullmatch(LATENCY_LINE, lines[16]) and lines[16].startswith("SET ")
    for line in lines[15:17]:
        figures = [float(x) for x in re.findall(r"[0-9.]+(?=,|$)", line)]
        assert len(figures) == 5
        assert 0 < figures[0] <= figures[1] <= figures[2] <= figures[3] <= figures[4]
    assert dbsize(kord) == 0


def test_latency_json_adds_one_member_per_block(kord):
    result = kor_bench("-p", kord.port, "-q", "3000", "-c", "3", "--json", "--latency")
    assert (result.returncode, result.stderr) == (0, b"")
    lines = result.stdout.split(b"\n")
    assert len(lines) == 4 and lines[:2] == SANITY_OK.split(b"\n")[:2] and lines[3] == b""
    assert b" " not in lines[2]
    blocks = json.loads(lines[2], object_pairs_hook=lambda pairs: pairs)
    assert [[k for k, _ in block] for block in blocks] == [["report", "stat", "latency_us"]] * 2
    assert [block[0][1] for block in blocks] == ["GET", "SET"]
    for block in blocks:
        latency = block[2][1]
        assert [k for k, _ in latency] == ["p50", "p90", "p99", "p99.9", "max"]
        values = [v for _, v in latency]
        assert all(isinstance(v, float) for v in values)
        assert 0 < values[0] <= values[1] <= values[2] <= values[3] <= values[4]


# -- progress line -------------------------------------------------------------------

# Phases long enough to be drawn at least once (the first redraw comes after 250 ms).
LONG_RUN = ["-q", "100000", "-c", "2"]
ERASE = rb"\r\x1b\[K"


def spawn_kor_bench(*args) -> pexpect.spawn:
    return pexpect.spawn(str(binary("kor-bench")), [str(a) for a in args], env=clean_env(),
                         timeout=RUN_TIMEOUT)


def test_progress_line_is_drawn_and_erased_on_a_terminal(kord):
    """Each phase redraws one line (phase, done / total, rate) and erases it when it ends,
    so the report below reads as it does without a terminal."""
    child = spawn_kor_bench("-p", kord.port, *LONG_RUN)
    try:
        child.expect(ERASE + rb"SET \d+ / 100000, \d+ queries/sec")
        child.expect(ERASE + rb"GET \d+ / 100000, \d+ queries/sec")
        child.expect(ERASE + rb"Benchmark completed! Removing created keys\.\.\.\r\n")
        child.expect(pexpect.EOF)
        tail = child.before
    finally:
        child.close()
    assert child.exitstatus == 0
    # Only erases (after a DEL line, if one was drawn) come before the report.
    report_at = tail.index(b"==========RESULTS==========")
    assert re.fullmatch(rb"((" + ERASE + rb"DEL \d+ / 100000, \d+ queries/sec)+" + ERASE + rb")?",
                        tail[:report_at])
    assert re.search(rb"\d GETs/sec\r\n\d+(\.\d+)? SETs/sec\r\n=+\r\n$", tail)
    assert dbsize(kord) == 0


def test_testkey_draws_its_progress_too(kord):
    child = spawn_kor_bench("-p", kord.port, "-c", "2", "testkey", "--count", "100000")
    try:
        child.expect(ERASE + rb"testkey \d+ / 100000, \d+ queries/sec")
        child.expect(ERASE + rb"Created mock keys successfully\r\n")
        child.expect(pexpect.EOF)
    finally:
        child.close()
    assert child.exitstatus == 0
    assert dbsize(kord) == 100000


def test_no_progress_line_when_stderr_is_no_terminal(kord):
    """Standard output on a terminal does not count: the line goes to standard error only
    when that is a terminal."""
    primary, secondary = pty.openpty()
    try:
        proc = subprocess.run([str(binary("kor-bench")), "-p", str(kord.port), *LONG_RUN],
                              stdin=subprocess.DEVNULL, stdout=secondary, stderr=subprocess.PIPE,
                              env=clean_env(), timeout=RUN_TIMEOUT)
        os.close(secondary)
        secondary = -1
        shown = b""
        while True:
            try:
                chunk = os.read(primary, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if secondary >= 0:
            os.close(secondary)
        os.close(primary)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert b"\x1b" not in shown and b"queries/sec" not in shown
    assert b"==========RESULTS==========" in shown


# -- interrupted runs ------------------------------------------------------------


class Interrupted:
    """A kor-bench run that the test interrupts; its output goes to files in `tmp_path`."""

    def __init__(self, tmp_path, *args):
        self.out_path = tmp_path / "bench.stdout"
        self.err_path = tmp_path / "bench.stderr"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([str(binary("kor-bench")), *map(str, args)],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=clean_env())

    def out(self) -> bytes:
        return self.out_path.read_bytes()

    def err(self) -> bytes:
        return self.err_path.read_bytes()

    def wait(self, timeout: float = RUN_TIMEOUT) -> int:
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
            raise AssertionError("kor-bench did not end; stderr: %r" % self.err())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)


def _frozen(server):
    """Stops the server's process (SIGSTOP) until the block ends, so that the run can be
    interrupted in the stage it is in, however fast the machine."""
    class Frozen:
        def __enter__(self):
            server.proc.send_signal(signal.SIGSTOP)

        def __exit__(self, *exc):
            server.proc.send_signal(signal.SIGCONT)
    return Frozen()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_interrupted_benchmark_removes_the_keys_it_wrote(kord, tmp_path, sig):
    """Interrupted while its keys are on the server, the benchmark skips what is still
    queued, deletes every key of the run, says how many it had written and ends with
    128 + the signal number, without a report."""
    run = Interrupted(tmp_path, "-p", kord.port, "-c", "4", "-q", "300000")
    try:
        # More than one key: the sanity test before the run holds one key of its own, and an
        # interruption then ends the run at once with another line.
        wait_until(lambda: dbsize(kord) > 1, timeout=RUN_TIMEOUT, interval=0.01,
                   what="the benchmark's first keys")
        with _frozen(kord):
            run.proc.send_signal(sig)
            wait_until(lambda: b"Interrupted: " in run.err(), what="the interruption line")
        assert run.wait() == 128 + sig
    finally:
        run.close()
    lines = run.err().decode().splitlines()
    assert lines[0] == "Interrupted: removing the keys written so far...", lines
    m = re.fullmatch(r"Interrupted: removed the (\d+) keys the benchmark had written to "
                     r"127\.0\.0\.1:%d" % kord.port, lines[-1])
    assert m and 0 < int(m[1]) <= 300000, lines
    assert b"RESULTS" not in run.out()
    assert dbsize(kord) == 0


def test_interrupted_testkey_says_how_many_keys_stay(kord, tmp_path):
    """Interrupted testkey sends no more keys and says how many it made, and what they
    look like; those keys stay, as testkey's keys always do."""
    run = Interrupted(tmp_path, "-p", kord.port, "-c", "2", "-s", "16", "testkey",
                      "-c", "300000")
    try:
        # More than one key: the sanity test before the mock keys writes one of its own.
        wait_until(lambda: dbsize(kord) > 1, timeout=RUN_TIMEOUT, interval=0.01,
                   what="the first mock keys")
        with _frozen(kord):
            run.proc.send_signal(signal.SIGINT)
            wait_until(lambda: b"Interrupted: " in run.err(), what="the interruption line")
        assert run.wait() == 128 + signal.SIGINT
    finally:
        run.close()
    lines = run.err().decode().splitlines()
    assert lines[0] == "Interrupted: no more mock keys are sent...", lines
    m = re.fullmatch(r"Interrupted: created (\d+) of 300000 mock keys \(keys of 16 random "
                     r"letters and digits\) on 127\.0\.0\.1:%d; they stay" % kord.port, lines[-1])
    assert m, lines
    assert dbsize(kord) == int(m[1]) < 300000
    assert b"Created mock keys successfully" not in run.out()


def test_interrupt_during_the_sanity_test_ends_at_once(kord, tmp_path):
    """Before the run's keys exist nothing needs removing: the program ends at once, even
    with the server not answering, and names the sanity test's one key."""
    with _frozen(kord):
        run = Interrupted(tmp_path, "-p", kord.port)
        try:
            wait_until(lambda: b"Running a sanity test..." in run.out(),
                       what="the sanity test's start")
            run.proc.send_signal(signal.SIGINT)
            assert run.wait(timeout=10) == 128 + signal.SIGINT
        finally:
            run.close()
    assert run.err() == (b"Interrupted during the sanity test: its one test key (65536 random "
                         b"letters and digits) may be left on 127.0.0.1:%d\n" % kord.port)
