"""Stopping the server under a pipelined write load with the log synced before every answer."""

import signal
import socket
import threading
import time

from kord_harness import OKAY, SERVER_ERR, STOP_TIMEOUT, Client, decode_table, packet, wait_until

ALWAYS = ("--port", "0", "--noart", "--nosave", "--writelog", "always")


class PipelinedWriter(threading.Thread):
    """One connection that keeps a few batches of SETs of new keys in flight, and reads every
    answer until the server closes the connection."""

    BATCH = 16
    IN_FLIGHT = 3

    def __init__(self, server, index, stop_time):
        super().__init__(daemon=True)
        self.server = server
        self.index = index
        self.stop_time = stop_time
        self.acked = {}          # key -> value, answered OK
        self.refused = 0         # answered with the server error
        self.closed = False      # the server closed the connection
        self.failure = None      # what went wrong, if anything did
        self.connected = threading.Event()

    def run(self):
        try:
            client = Client.connect(self.server.host, self.server.port, timeout=self.stop_time)
        except OSError as e:
            self.failure = f"connect: {e!r}"
            self.connected.set()
            return
        self.connected.set()
        sent = []  # (key, value) in the order sent, not yet answered
        i = 0
        try:
            while True:
                while len(sent) < self.BATCH * self.IN_FLIGHT:
                    batch = [(f"c{self.index}-k{i + j}", f"v{i + j}") for j in range(self.BATCH)]
                    i += self.BATCH
                    try:
                        client.send(b"".join(packet("SET", k, v) for k, v in batch))
                    except OSError:
                        break  # the server is closing: read what it answers
                    sent += batch
                key, value = sent.pop(0)
                answer = client.read_packet()
                if answer == OKAY:
                    self.acked[key] = value
                elif answer == SERVER_ERR:
                    self.refused += 1
                else:
                    self.failure = f"unexpected answer {answer!r}"
                    return
        except (ConnectionError, ConnectionResetError):
            self.closed = True
        except (socket.timeout, TimeoutError):
            self.failure = "neither an answer nor a close within the stop time"
        except OSError as e:
            self.closed = True if e.errno else False
            if not self.closed:
                self.failure = repr(e)
        finally:
            client.close()


def test_sigterm_under_an_always_load_answers_or_closes_and_saves_every_answered_write(
        kord_factory):
    """SIGTERM while 50 connections keep pipelined SETs in flight: every connection gets its
    answers or is closed within the stop time, none is left waiting, and the data file written
    by the final save holds every write that was answered OK."""
    server = kord_factory(*ALWAYS)
    writers = [PipelinedWriter(server, w, STOP_TIMEOUT) for w in range(50)]
    for w in writers:
        w.start()
    for w in writers:
        assert w.connected.wait(10)
    wait_until(lambda: sum(len(w.acked) for w in writers) > 5000, timeout=30,
               what="acknowledged writes")
    began = time.monotonic()
    assert server.stop(signal.SIGTERM) == 0
    for w in writers:
        w.join(timeout=max(1.0, STOP_TIMEOUT - (time.monotonic() - began)))
    assert not [w.index for w in writers if w.is_alive()], "connections left waiting"
    failures = [(w.index, w.failure) for w in writers if w.failure]
    assert not failures, failures[:5]
    assert all(w.closed for w in writers)
    saved = decode_table(server.data_file().read_bytes())
    missing = [(k, v) for w in writers for k, v in w.acked.items()
               if saved.get(k.encode()) != v.encode()]
    total = sum(len(w.acked) for w in writers)
    assert not missing, f"{len(missing)} of {total} answered writes not saved: {missing[:5]}"
