"""The write log on a failing disk: a write answered with the server error did not happen."""

import socket
import threading
import time

from kord_harness import (NIL, OKAY, SERVER_ERR, Background, Client, failing_sync_env, n, packet,
                          s, wait_until)

ALWAYS = ("--port", "0", "--noart", "--nosave", "--writelog", "always")


class Writers(Background):
    """Writers on their own connections, each sending pipelined batches of SETs of new keys,
    one MSET of three new keys and a USET of its own counter, and remembering the answer of
    every write: OK (or the count) or the server error."""

    SETS = 6

    JOIN_TIMEOUT = 20.0

    def __init__(self, server, writers=6):
        super().__init__(*[(w,) for w in range(writers)])
        self.server = server
        self.set_answers = {}    # key -> (value, answer)
        self.mset_answers = []   # ([(key, value)], answer)
        self.counter_last_ok = {}  # counter -> value of its last acknowledged USET
        self.lock = threading.Lock()
        self.errors = []

    def __exit__(self, *exc):
        super().__exit__(*exc)
        assert not self.hung(), "a writer hung"
        assert not self.errors, self.errors[:3]

    def answered(self, answer):
        with self.lock:
            return sum(1 for _, a in self.set_answers.values() if a == answer)

    def _run(self, writer):
        counter = f"counter{writer}"
        i = 0
        try:
            with Client.connect(self.server.host, self.server.port, timeout=10) as client:
                while not self.stop.is_set():
                    sets = [(f"w{writer}-k{i + j}", f"v{i + j}-{writer}") for j in range(self.SETS)]
                    mset = [(f"w{writer}-m{i + j}", f"m{i + j}-{writer}") for j in range(3)]
                    i += self.SETS
                    client.send(b"".join(packet("SET", k, v) for k, v in sets) +
                                packet("MSET", *[x for kv in mset for x in kv]) +
                                packet("USET", counter, str(i)))
                    answers = [client.read_packet() for _ in range(len(sets) + 2)]
                    with self.lock:
                        for (k, v), a in zip(sets, answers):
                            self.set_answers[k] = (v, a)
                        self.mset_answers.append((mset, answers[-2]))
                        if answers[-1] == n(1):
                            self.counter_last_ok[counter] = str(i)
        except (OSError, ConnectionError, socket.timeout) as e:
            self.errors.append(f"writer {writer}: {e!r}")


def check_table(server, load):
    """Every SET answered OK holds its value, every one answered with the server error is
    absent; an MSET is there whole (answered 3) or not at all (the server error); each counter
    holds the value of its last acknowledged USET."""
    with server.client(timeout=10) as c:
        wrong = []
        for k, (v, answer) in load.set_answers.items():
            want = s(v) if answer == OKAY else NIL
            assert answer in (OKAY, SERVER_ERR), (k, answer)
            got = c.query("GET", k)
            if got != want:
                wrong.append((k, answer, got))
        assert not wrong, f"{len(wrong)} SETs do not read as answered: {wrong[:5]}"
        for pairs, answer in load.mset_answers:
            assert answer in (n(3), SERVER_ERR), answer
            for k, v in pairs:
                assert c.query("GET", k) == (s(v) if answer == n(3) else NIL), (k, answer)
        for counter, value in load.counter_last_ok.items():
            assert c.query("GET", counter) == s(value), counter


def test_writes_answered_with_the_server_error_are_taken_back(kord_factory, tmp_path):
    """With `always`, the log's sync fails three times under concurrent pipelined writers. Every
    write answered with the server error left the table as it was (a SET's key is absent, and a
    retried SET of it succeeds); every write answered OK holds its value; and the final save
    holds exactly that, so it is read back the same after a restart."""
    flag = tmp_path / "failing"
    server = kord_factory(*ALWAYS, env=failing_sync_env(flag, calls=("fdatasync",),
                                                     only="/writelog/segment-"))
    with Writers(server) as load:
        for _ in range(3):
            ok_before = load.answered(OKAY)
            wait_until(lambda: load.answered(OKAY) > ok_before + 300, timeout=20,
                       what="acknowledged writes")
            errors_before = load.answered(SERVER_ERR)
            log_mark = len(server.log())
            flag.touch()
            wait_until(lambda: load.answered(SERVER_ERR) > errors_before, timeout=20,
                       what="writes answered with the server error")
            time.sleep(0.2)
            flag.unlink()
            server.wait_for_log("writes are accepted", timeout=10, after=log_mark)
        ok_before = load.answered(OKAY)
        wait_until(lambda: load.answered(OKAY) > ok_before + 300, timeout=20,
                   what="acknowledged writes after the faults")
    assert load.answered(SERVER_ERR) > 0
    check_table(server, load)
    assert server.stop() == 0
    again = kord_factory(*ALWAYS, workdir=server.workdir, name="again")
    check_table(again, load)
    refused = [k for k, (_, a) in load.set_answers.items() if a == SERVER_ERR][:20]
    with again.client() as c:
        for k in refused:
            assert c.query("SET", k, "retried") == OKAY, k
