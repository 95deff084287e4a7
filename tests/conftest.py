"""Fixtures shared by every black-box test: servers, raw clients and TLS files.

Stable fixtures (other test files rely on them):

- `korvane_bin`: Path of the directory holding kord, korsh and kor-bench.
- `kord_factory(*args, config=None, env=None, wait=True, name=None)`: starts a
  `KordServer` in a fresh working directory under tmp_path (by default waiting for
  its start line) and returns it; every server is killed at teardown and its logs
  are attached to the report of a failing test.
- `kord`: a running server on a free loopback port ("--port 0 --noart --nosave").
- `kord_shared`: one such server for a whole test module (tests must not rely on
  an empty table; they clean up what they need with FLUSHDB).
- `client`: a raw `Client` connected to `kord`.
- `tls_files`: a `TlsFiles` (ca, key, chain, cert, ca_key) made once per session.
"""

from __future__ import annotations

import pytest

from kord_harness import KordServer, bin_dir, binary, make_tls_files

DEFAULT_ARGS = ("--port", "0", "--noart", "--nosave")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        servers = list(getattr(item, "_kord_servers", []))
        servers += [v for v in getattr(item, "funcargs", {}).values()
                    if isinstance(v, KordServer) and v not in servers]
        for server in servers:
            report.sections.append((f"{server.name} stderr", server.stderr()))
            out = server.stdout_bytes()
            if out:
                report.sections.append((f"{server.name} stdout", repr(out)))


@pytest.fixture(scope="session")
def korvane_bin():
    try:
        binary("kord")
    except FileNotFoundError as e:
        pytest.fail(str(e), pytrace=False)
    return bin_dir()


@pytest.fixture
def kord_factory(request, tmp_path, korvane_bin):
    servers: list[KordServer] = []
    request.node._kord_servers = servers

    def start(*args, config: str | None = None, env: dict | None = None,
              wait: bool = True, name: str | None = None, workdir=None) -> KordServer:
        name = name or f"kord{len(servers)}"
        server = KordServer(workdir or tmp_path / name, args, config=config, env=env,
                            name=name, logdir=tmp_path)
        servers.append(server)
        return server.start(wait=wait)

    yield start
    for server in servers:
        server.kill()


@pytest.fixture
def kord(kord_factory):
    return kord_factory(*DEFAULT_ARGS)


@pytest.fixture(scope="module")
def kord_shared(tmp_path_factory, korvane_bin):
    base = tmp_path_factory.mktemp("shared")
    server = KordServer(base / "kord", DEFAULT_ARGS, name="kord_shared", logdir=base)
    try:
        yield server.start()
    finally:
        server.kill()


@pytest.fixture
def client(kord):
    with kord.client() as c:
        yield c


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    return make_tls_files(tmp_path_factory.mktemp("tls"))
