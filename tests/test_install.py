"""What `cmake --install` and the Debian package put on a machine: the three programs, their
man pages (kept in step with --help), the service unit and the sample configuration."""

from __future__ import annotations

import gzip
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from kord_harness import REPO_ROOT, bin_dir

RUN_TIMEOUT = 120.0
PROGRAMS = ("kord", "korsh", "kor-bench")


def build_dir() -> Path:
    """The CMake build that made the programs under test: $KORVANE_BUILD, else the parent of
    the programs' directory."""
    env = os.environ.get("KORVANE_BUILD")
    path = Path(env) if env else bin_dir().parent
    if not (path / "CMakeCache.txt").is_file():
        pytest.skip(f"no CMake build at {path} (set KORVANE_BUILD)")
    return path


def cache_value(name: str) -> str:
    for line in (build_dir() / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise AssertionError(f"{name} not in the CMake cache")


def run(*args, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in args], capture_output=True, text=True,
                          timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL, **kw)


@pytest.fixture(scope="module")
def installed(tmp_path_factory) -> Path:
    """The install tree under a DESTDIR, at the build's prefix."""
    dest = tmp_path_factory.mktemp("destdir")
    result = run("cmake", "--install", build_dir(), env={**os.environ, "DESTDIR": str(dest)})
    assert result.returncode == 0, result.stderr
    return dest / cache_value("CMAKE_INSTALL_PREFIX").lstrip("/")


def test_the_install_tree_holds_programs_pages_unit_and_sample(installed):
    for program in PROGRAMS:
        path = installed / "bin" / program
        assert path.is_file() and os.access(path, os.X_OK), path
        page = installed / "share/man/man1" / f"{program}.1.gz"
        assert gzip.decompress(page.read_bytes()).startswith(b".TH "), page
    assert (installed / "lib/systemd/system/kord.service").is_file()
    assert (installed / "lib/sysusers.d/kord.conf").read_text().count("u kord ") == 1
    sample = installed / "share/doc/korvane/examples/kord.toml"
    assert sample.read_bytes() == (REPO_ROOT / "examples/kord.toml").read_bytes()


def test_the_installed_server_runs(installed):
    result = run(installed / "bin/kord", "--version")
    assert (result.returncode, result.stdout.strip()) == (0, "Korvane Server 0.6.0")


def unit_settings(text: str) -> dict[str, list[str]]:
    settings: dict[str, list[str]] = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def test_the_unit_runs_the_installed_server_in_its_state_directory(installed):
    """ExecStart names the path the programs were installed at; a stale .kor_pid is removed
    before each start, because the server itself refuses to start beside one."""
    unit = unit_settings((installed / "lib/systemd/system/kord.service").read_text())
    prefix = cache_value("CMAKE_INSTALL_PREFIX")
    assert unit["ExecStart"] == [f"{prefix}/bin/kord --noart"]
    assert unit["ExecStartPre"] == ["/bin/rm -f /var/lib/kord/.kor_pid"]
    assert unit["WorkingDirectory"] == ["/var/lib/kord"]
    assert unit["User"] == ["kord"]
    assert unit["Restart"] == ["on-failure"]
    assert int(unit["LimitNOFILE"][0]) >= 50000 + 64  # the default maxcon and a reserve
    for key, value in [("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                       ("ReadWritePaths", "/var/lib/kord"), ("PrivateTmp", "yes")]:
        assert unit[key] == [value], key


def test_systemd_accepts_the_unit(installed, tmp_path):
    """systemd-analyze reports bad keys only as warnings with status 0, so any output fails.
    It also checks that ExecStart exists, so the copy checked points into the install tree."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    prefix = cache_value("CMAKE_INSTALL_PREFIX")
    text = (installed / "lib/systemd/system/kord.service").read_text()
    unit = tmp_path / "kord.service"
    unit.write_text(text.replace(f"ExecStart={prefix}/bin/kord",
                                 f"ExecStart={installed}/bin/kord"))
    result = run("systemd-analyze", "verify", "--man=no", unit)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


LONG_OPTION = re.compile(r"(?<![\w-])--([a-z][a-z-]*)")


def help_options(*command) -> set[str]:
    result = run(*command, "--help")
    assert result.returncode == 0, result.stderr
    return set(LONG_OPTION.findall(result.stdout))


@pytest.mark.parametrize("page, commands", [
    ("kord", [["kord"], ["kord", "upgrade"]]),
    ("korsh", [["korsh"]]),
    ("kor-bench", [["kor-bench"], ["kor-bench", "testkey"]]),
])
def test_every_option_of_help_is_in_the_man_page(page, commands):
    text = (REPO_ROOT / "man" / f"{page}.1").read_text().replace("\\-", "-")
    documented = set(LONG_OPTION.findall(text))
    for command in commands:
        options = help_options(bin_dir() / command[0], *command[1:])
        assert options - documented == set(), (command, sorted(options - documented))


def test_the_debian_package_carries_everything_with_its_dependencies(tmp_path):
    """cpack silently writes a package without Depends when dpkg-shlibdeps is missing."""
    if shutil.which("dpkg-shlibdeps") is None or shutil.which("cpack") is None:
        pytest.skip("cpack or dpkg-shlibdeps is not installed")
    result = run("cpack", "-G", "DEB", "-B", tmp_path, "--config",
                 build_dir() / "CPackConfig.cmake")
    assert result.returncode == 0, result.stdout + result.stderr
    debs = list(tmp_path.glob("korvane_*.deb"))
    assert len(debs) == 1, result.stdout
    depends = run("dpkg-deb", "-f", debs[0], "Depends").stdout
    for library in ("libc6", "libssl3", "libstdc++6", "passwd"):
        assert library in depends, depends
    files = run("dpkg-deb", "-c", debs[0]).stdout
    prefix = cache_value("CMAKE_INSTALL_PREFIX")
    for path in [f"{prefix}/bin/{p}" for p in PROGRAMS] + \
                [f"{prefix}/share/man/man1/{p}.1.gz" for p in PROGRAMS] + \
                [f"{prefix}/lib/systemd/system/kord.service",
                 f"{prefix}/share/doc/korvane/examples/kord.toml"]:
        assert f".{path}\n" in files, path
    control = tmp_path / "control"
    assert run("dpkg-deb", "-e", debs[0], control).returncode == 0
    assert {"postinst", "prerm", "postrm"} <= {p.name for p in control.iterdir()}
