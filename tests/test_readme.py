"""The README's examples, pasted in order as a newcomer would, against the built programs.

Every shell command of the README's indented example blocks runs, in the order it appears, in
one scratch directory, with the built programs first on PATH. What a command cannot do here is
skipped with a named reason: installing packages (apt-get, the set-up script), root or systemd
(sudo, systemctl, journalctl), and the long builds that other tests and the fresh-root check
cover (cmake, the package, the test, benchmark and fuzz scripts). A command that the runner
does not know fails the test, so that a new example is either runnable here or skipped on
purpose.

What "does what the README says" means for each command:
- a command in the foreground ends with status 0 within its time limit, and a comment of the
  form `# ... "TEXT"` after it names text its output must contain;
- a command sent to the background (`... &`, and `scripts/run.sh`, which runs in the foreground
  of its own terminal) is still running afterwards, and the port it names accepts connections;
- `korsh` alone, or with only a port, opens an interactive session (driven in a real terminal).
Files of the source tree a command names (`examples/...`) are read from the source tree.
Servers started in one section of the README are stopped when the next section begins, as a
reader stops them before going on.
"""

from __future__ import annotations

import os
import re
import shlex
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pexpect
import pytest

from kord_harness import DEFAULT_PORTS, REPO_ROOT, bin_dir, clean_env

pytestmark = DEFAULT_PORTS

COMMAND_TIMEOUT = 30.0
START_TIMEOUT = 10.0
# How long a reader takes before the next command: a command whose output is named may be
# repeated within this time (a replica that is still connecting answers nil at first).
READER_PACE = 5.0

SKIPPED = [
    (re.compile(r"^sudo\b"), "needs root"),
    (re.compile(r"\b(systemctl|journalctl)\b"), "needs systemd"),
    (re.compile(r"\bapt-get\b"), "installs packages"),
    (re.compile(r"^scripts/setup\.sh\b"), "installs packages"),
    (re.compile(r"^cmake\b"), "builds the programs (the fresh-root check runs it)"),
    (re.compile(r"^scripts/package\.sh\b"), "builds the package (the install tests cover it)"),
    (re.compile(r"^scripts/test\.sh\b"), "is the test command itself"),
    (re.compile(r"^scripts/(bench|fuzz|tsan)\.sh\b"), "long build and run"),
]
KNOWN = {"kord", "korsh", "kor-bench", "mkdir", "cat", "printf", "openssl", "sleep", "cp",
         "mv", "rm", "echo", "ls", "cd", "etcd", "haproxy"}


@dataclass
class Command:
    line: int  # in the README
    section: str
    text: str  # the command, without its comment
    expect: str | None  # text its output must contain


def shell_blocks(readme: str) -> list[tuple[int, str, list[str]]]:
    """The indented code blocks: (first line number, section heading, lines)."""
    blocks: list[tuple[int, str, list[str]]] = []
    section = ""
    current: list[str] | None = None
    previous_blank = True
    for number, raw in enumerate(readme.split("\n"), start=1):
        if raw.startswith("## "):
            section = raw[3:].strip()
        if raw.startswith("    ") and (current is not None or previous_blank):
            if current is None:
                current = []
                blocks.append((number, section, current))
            current.append(raw[4:])
        elif raw.strip():
            current = None
        previous_blank = not raw.strip()
    return blocks


def first_word(text: str) -> str:
    text = text.lstrip("(")
    return text.split()[0] if text.split() else ""


def is_shell(lines: list[str]) -> bool:
    """A block of commands, not a configuration snippet or a query."""
    for raw in lines:
        if not raw.strip() or raw.lstrip().startswith("#"):
            continue
        word = first_word(raw)
        return word in KNOWN or word.startswith(("scripts/", "build/")) or word in (
            "sudo", "cmake", "systemctl", "DESTDIR=/some/root", "etcd", "haproxy")
    return False


def is_synopsis(lines: list[str]) -> bool:
    """A usage line such as `korsh [-h HOST] ...`: a pattern, not a command."""
    return any(re.search(r"\s\[-", raw) for raw in lines)


def strip_comment(raw: str) -> tuple[str, str | None]:
    """The command and the text its comment names in double quotes, if any."""
    quoted = False
    quote = ""
    for i, ch in enumerate(raw):
        if quoted:
            if ch == quote:
                quoted = False
        elif ch in "'\"":
            quoted, quote = True, ch
        elif ch == "#" and (i == 0 or raw[i - 1].isspace()):
            named = re.search(r'"([^"]+)"', raw[i:])
            return raw[:i].rstrip(), named.group(1) if named else None
    return raw.rstrip(), None


def commands(readme: str) -> list[Command]:
    found = []
    for number, section, lines in shell_blocks(readme):
        if not is_shell(lines) or is_synopsis(lines):
            continue
        joined: list[tuple[int, str]] = []
        pending = ""
        for offset, raw in enumerate(lines):
            if pending:
                pending += " " + raw.strip()
            else:
                pending, start = raw, number + offset
            if pending.endswith("\\"):
                pending = pending[:-1].rstrip()
                continue
            joined.append((start, pending))
            pending = ""
        for line, raw in joined:
            text, expect = strip_comment(raw)
            if text:
                found.append(Command(line, section, text, expect))
    return found


def skip_reason(text: str) -> str | None:
    for pattern, reason in SKIPPED:
        if pattern.search(text):
            return reason
    return None


def port_of(text: str) -> int | None:
    if first_word(text) == "etcd":
        found = re.search(r"--listen-client-urls\s+http://[^\s,]*:(\d+)", text)
        return int(found.group(1)) if found else 2379
    if first_word(text) == "haproxy":
        # The first frontend of the configuration it is given.
        config = re.search(r"-f\s+(\S+)", text)
        bind = re.search(r"^\s*bind\s+\S*:(\d+)", Path(config.group(1)).read_text(), re.M)
        return int(bind.group(1)) if bind else None
    found = re.search(r"(?:--port|-p)\s+(\d+)", text)
    if found:
        return int(found.group(1))
    if "--sslonly" in text:
        return 2004
    return 2003 if first_word(text) == "kord" else None


def accepts(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Reader:
    """Runs the commands in one scratch directory and keeps the servers it started."""

    def __init__(self, workdir: Path):
        self.workdir = workdir
        self.env = clean_env({"PATH": f"{bin_dir()}{os.pathsep}{os.environ['PATH']}"})
        self.background: list[subprocess.Popen] = []
        self.section = ""
        self.skipped: list[str] = []

    def stop_servers(self):
        for proc in self.background:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
        for proc in self.background:
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)
        self.background.clear()

    def where(self, cmd: Command) -> str:
        return f"README line {cmd.line} ({cmd.section}): {cmd.text}"

    def run(self, cmd: Command):
        if cmd.section != self.section:
            self.stop_servers()
            self.section = cmd.section
        reason = skip_reason(cmd.text)
        if reason:
            self.skipped.append(f"line {cmd.line}: {reason}")
            return
        text = cmd.text.replace("build/release/bin/", f"{bin_dir()}/")
        # Files of the source tree the README names (the haproxy configuration).
        text = re.sub(r"(?<![\w/])examples/", f"{REPO_ROOT}/examples/", text)
        word = first_word(text)
        if text.startswith("scripts/run.sh"):
            # run.sh builds, then runs kord in ./run in the foreground of its terminal.
            (self.workdir / "run").mkdir(exist_ok=True)
            args = text[len("scripts/run.sh"):].strip()
            self.start_background(cmd, f"cd run && exec kord {args}", port_of(f"kord {args}"))
            return
        assert word in KNOWN or word.startswith(str(bin_dir())), (
            f"{self.where(cmd)}: the README runs `{word}`, which this test does not know; "
            f"make the example runnable here or add a reason to skip it")
        if text.endswith("&"):
            self.start_background(cmd, text[:-1].strip(), port_of(text))
        elif re.fullmatch(r"\S*korsh(\s+(--port|-p)\s+\d+)?", text):
            self.interactive_shell(cmd, text)
        else:
            self.foreground(cmd, text)

    def start_background(self, cmd: Command, text: str, port: int | None):
        # Into a file, not a pipe nobody reads: a chatty server (etcd) would fill the pipe
        # and block on its next log line.
        errors = self.workdir / f".readme-line-{cmd.line}.stderr"
        with open(errors, "wb") as err_file:
            proc = subprocess.Popen(["bash", "-c", text], cwd=self.workdir, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err_file, start_new_session=True)
        self.background.append(proc)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                err = errors.read_text(errors="replace")[-2000:]
                pytest.fail(f"{self.where(cmd)}: ended with status {proc.returncode}:\n{err}")
            if port is None or accepts(port):
                return
            time.sleep(0.1)
        pytest.fail(f"{self.where(cmd)}: nothing accepts connections on port {port}")

    def foreground(self, cmd: Command, text: str):
        deadline = time.monotonic() + READER_PACE
        while True:
            try:
                result = subprocess.run(["bash", "-c", text], cwd=self.workdir, env=self.env,
                                        stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=COMMAND_TIMEOUT)
            except subprocess.TimeoutExpired:
                pytest.fail(f"{self.where(cmd)}: still running after {COMMAND_TIMEOUT:.0f} s")
            out = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
            ok = result.returncode == 0 and (cmd.expect is None or cmd.expect in out)
            if ok:
                return
            if cmd.expect is None or time.monotonic() > deadline:
                want = f" and output with {cmd.expect!r}" if cmd.expect else ""
                pytest.fail(f"{self.where(cmd)}: status {result.returncode}, wanted 0{want}; "
                            f"output:\n{out[-2000:]}")
            time.sleep(0.5)

    def interactive_shell(self, cmd: Command, text: str):
        child = pexpect.spawn(text, cwd=str(self.workdir), env=self.env, timeout=10,
                              encoding="utf-8")
        try:
            child.expect("korsh> ")
            child.sendline("HEYA")
            child.expect("HEY!")
            child.expect("korsh> ")
            child.sendline("exit")
            child.expect(pexpect.EOF)
        except (pexpect.TIMEOUT, pexpect.EOF) as exc:
            pytest.fail(f"{self.where(cmd)}: the session did not go as described: {exc}")
        finally:
            child.close(force=True)


def test_readme_examples_run_in_order(tmp_path):
    readme = (REPO_ROOT / "README.md").read_text()
    found = commands(readme)
    assert any(c.text.startswith("scripts/run.sh") for c in found), \
        "the runner found none of the README's commands"
    reader = Reader(tmp_path)
    try:
        for cmd in found:
            reader.run(cmd)
    finally:
        reader.stop_servers()
    print("skipped:", *reader.skipped, sep="\n  ")


@pytest.mark.parametrize("text, expected", [
    ("    kord --port 2003 &     # a server", [("kord --port 2003 &", None)]),
    ("    korsh -e \"GET a # b\"   # answers \"1\"", [("korsh -e \"GET a # b\"", "1")]),
    ("    openssl req -x509 \\\n        -out ca.pem", [("openssl req -x509 -out ca.pem", None)]),
    ("    [server]\n    host = \"127.0.0.1\"", []),
    ("    korsh [-h HOST] [-p PORT]", []),
])
def test_the_runner_reads_commands_as_a_reader_would(text, expected):
    """Comments, continuation lines, configuration snippets and usage lines."""
    got = [(c.text, c.expect) for c in commands("\n" + text + "\n")]
    assert got == expected
