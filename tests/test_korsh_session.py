"""Interactive korsh in a real pty: prompt, commands, keys, history file."""

import os
import stat

import pytest

from korsh_helpers import FakeServer, Shell, error_line, korsh, okay_line, tls_config

CTRL_C = "\x03"
CTRL_D = "\x04"
UP = "\x1b[A"
DOWN = "\x1b[B"
KILL_LINE = "\x15"


@pytest.fixture
def shell_factory(tmp_path):
    shells = []

    def start(port, *args):
        shell = Shell("--port", port, *args, cwd=tmp_path)
        shells.append(shell)
        return shell

    yield start
    for shell in shells:
        shell.kill()


@pytest.fixture
def shell(kord, shell_factory):
    return shell_factory(kord.port)


def history_file(tmp_path):
    return tmp_path / ".kor_history"


def test_banner_and_prompt(kord, shell):
    assert shell.start == (b"Connected to tarvex://127.0.0.1:%d\r\n" % kord.port
                           + b"Korvane v0.6.4 | ") + shell.start.split(b" | ", 1)[1]
    assert shell.start.endswith(b"\r\n")
    assert shell.answer("heya") == b'"HEY!"\n'


def test_queries_print_their_answers(shell):
    assert shell.answer("SET x 100") == okay_line()
    assert shell.answer("get x") == b'"100"\n'
    assert shell.answer("GET nope") == error_line("Not Found")


@pytest.mark.parametrize("word", ["exit", "EXIT", "eXiT"])
def test_exit_in_any_case_ends_in_order(shell, tmp_path, word):
    status, rest = shell.finish(word + "\r")
    assert status == 0
    assert rest.endswith(b"Goodbye!\n")
    assert history_file(tmp_path).read_bytes() == b"#V2\n" + word.encode() + b"\n"


@pytest.mark.parametrize("word", ["clear", "CLEAR", "Clear"])
def test_clear_in_any_case_clears_and_goes_on(shell, word):
    shell.child.send(word + "\r")
    shell.child.expect_exact(b"\x1b[2J\x1b[1;1H")
    shell.until_prompt()
    assert shell.answer("heya") == b'"HEY!"\n'


def test_exit_with_leading_space_is_a_query(shell):
    assert shell.answer(" exit") == error_line("Unknown action")
    assert shell.answer("heya") == b'"HEY!"\n'


def test_ctrl_c_saves_history_and_says_goodbye(shell, tmp_path):
    shell.answer("heya")
    status, rest = shell.finish(CTRL_C)
    assert status == 0
    assert rest.endswith(b"Goodbye!\n")
    assert history_file(tmp_path).read_bytes() == b"#V2\nheya\n"


def test_ctrl_d_fails_without_saving(shell, tmp_path):
    shell.answer("heya")
    status, rest = shell.finish(CTRL_D)
    assert status == 1
    assert rest.endswith(b"Failed to read line with error: EOF\n")
    assert not history_file(tmp_path).exists()


def test_history_file_drops_consecutive_duplicates_and_is_private(shell, tmp_path):
    for line in ["SET a 1", "SET a 1", "GET a", "SET a 1", 'GET "a"']:
        shell.answer(line)
    status, _ = shell.finish("exit\r")
    assert status == 0
    path = history_file(tmp_path)
    assert path.read_bytes() == b'#V2\nSET a 1\nGET a\nSET a 1\nGET "a"\nexit\n'
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


def test_history_is_loaded_and_walked_with_arrow_keys(kord, shell_factory, tmp_path):
    history_file(tmp_path).write_bytes(b"#V2\nheya\nGET missing\n")
    shell = shell_factory(kord.port)
    shell.child.send(UP)
    assert shell.answer("") == error_line("Not Found")  # the newest entry
    shell.child.send(UP + UP + UP)
    assert shell.answer("") == b'"HEY!"\n'  # three steps back from the newest
    shell.child.send(UP + UP + UP + DOWN)  # newest heya, GET missing, oldest heya, back one
    assert shell.answer("") == error_line("Not Found")


def test_history_keeps_the_newest_hundred(kord, shell_factory, tmp_path):
    old = [b"GET k%d" % i for i in range(120)]
    history_file(tmp_path).write_bytes(b"#V2\n" + b"".join(e + b"\n" for e in old))
    shell = shell_factory(kord.port)
    status, _ = shell.finish("exit\r")
    assert status == 0
    saved = history_file(tmp_path).read_bytes().split(b"\n")
    assert saved[0] == b"#V2"
    assert saved[1:-1] == old[21:] + [b"exit"]


def test_history_file_without_header_is_read_verbatim(kord, shell_factory, tmp_path):
    history_file(tmp_path).write_bytes(b"SET k a\\\\b\n")
    shell = shell_factory(kord.port)
    shell.child.send(UP)
    assert shell.answer("") == okay_line()
    assert shell.answer("GET k") == b'"a\\\\b"\n'


@pytest.mark.parametrize("typed,expected", [
    ("hey\t", b'"HEY!"\n'),
    ("HE\t", b'"HEY!"\n'),
    ("dbsi\t", b"0\n"),
    ("  Flush\t", okay_line()),
])
def test_tab_completes_action_names(shell, typed, expected):
    assert shell.answer(typed) == expected


def test_tab_on_ambiguous_prefix_lists_candidates(shell):
    shell.child.send("m\t")
    shell.child.expect_exact(b"MSET MGET MUPDATE MKSNAP")
    shell.until_prompt()  # the line is drawn again below the list
    shell.child.send(KILL_LINE)
    assert shell.answer("heya") == b'"HEY!"\n'


# Ctrl-V makes the next key literal, so the Tab is typed instead of completing.
@pytest.mark.parametrize("line", ["", "   ", "\x16\t", " \x16\t "])
def test_line_without_arguments_is_not_sent(shell, line):
    assert shell.answer(line) == b""
    assert shell.answer("DBSIZE") == b"0\n"


def test_empty_argument_is_refused_and_shell_goes_on(shell):
    assert shell.answer('SET "" x') == b"ERROR: Argument cannot be empty\n"
    assert shell.answer("DBSIZE") == b"0\n"


def test_nested_array_does_not_end_the_session(shell_factory):
    with FakeServer([b"*1\n&2\n&0\n+1\na\n", b"*1\n+4\nHEY!\n"]) as fake:
        shell = shell_factory(fake.port)
        assert shell.answer("MGET x") == (b"Nested arrays cannot be printed just yet\n"
                                          b'(2) "a"\n')
        assert shell.answer("heya") == b'"HEY!"\n'
        shell.finish("exit\r")


def test_server_gone_ends_with_io_error(shell_factory):
    with FakeServer([b"*1\n+4\nHEY!\n", None]) as fake:
        shell = shell_factory(fake.port)
        assert shell.answer("heya") == b'"HEY!"\n'
        status, rest = shell.finish("heya\r")
    assert status == 1
    assert rest.replace(b"\r\n", b"\n").endswith(
        b"An I/O error occurred while querying: connection reset\n"
        b"The connection to tarvex://127.0.0.1:%d was lost\n" % fake.port), rest


def test_io_error_ends_the_session_with_the_history_saved(shell_factory, tmp_path):
    """An I/O error ends the session through the same way out as `exit`: the history is saved."""
    with FakeServer([b"*1\n+4\nHEY!\n", None]) as fake:
        shell = shell_factory(fake.port)
        assert shell.answer("heya") == b'"HEY!"\n'
        status, _ = shell.finish("GET a\r")
    assert status == 1
    assert history_file(tmp_path).read_bytes() == b"#V2\nheya\nGET a\n"


def test_piped_input_ending_is_end_of_input(kord, tmp_path):
    run = korsh("--port", kord.port, cwd=tmp_path, stdin=b"heya\nSET a 1\n")
    assert run.status == 1
    assert run.out.endswith(b'"HEY!"\n' + okay_line())
    assert run.err == b"Failed to read line with error: EOF\n"
    assert not history_file(tmp_path).exists()


def test_unwritable_history_is_reported_but_ends_normally(shell, tmp_path):
    history_file(tmp_path).mkdir()  # a directory cannot be opened for writing
    status, rest = shell.finish("exit\r")
    assert status == 0
    assert b"Failed to save history with error: 'Is a directory'\n" in rest
    assert rest.endswith(b"Goodbye!\n")


def test_tls_session(tls_files, kord_factory, shell_factory):
    server = kord_factory(config=tls_config(tls_files))
    shell = shell_factory(server.tls_port, "--sslcert", tls_files.ca)
    assert shell.start.startswith(b"Connected to tarvex-secure://127.0.0.1:%d\r\n"
                                  % server.tls_port)
    assert shell.answer("heya") == b'"HEY!"\n'
    status, rest = shell.finish("exit\r")
    assert (status, rest.endswith(b"Goodbye!\n")) == (0, True)
