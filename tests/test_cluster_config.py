"""Cluster mode's settings: a bad etcd URL or a missing companion is refused before start."""

import pytest

ETCD = "http://127.0.0.1:2379"
COMPANIONS = ["--replicalisten", "127.0.0.1:0", "--metrics", "127.0.0.1:0",
              "--advertise", "127.0.0.1:2003"]

# (command line, the exact error message logged under `kord`)
CLUSTER_ERRORS = [
    (["--cluster", "127.0.0.1:2379", *COMPANIONS],
     "Argument error: Invalid value for `--cluster`. Expected a comma-separated list of etcd "
     "endpoints http://HOST:PORT with an IPv4 address or an IPv6 address in brackets"),
    (["--cluster", f"{ETCD},http://etcd:2379", *COMPANIONS],
     "Argument error: Invalid value for `--cluster`. Expected a comma-separated list of etcd "
     "endpoints http://HOST:PORT with an IPv4 address or an IPv6 address in brackets"),
    (["--cluster", ETCD, "--metrics", "127.0.0.1:0", "--advertise", "127.0.0.1:2003"],
     "Argument error: `--cluster` needs `--replicalisten`: any member of the group may become "
     "the primary that the others replicate"),
    (["--cluster", ETCD, "--replicalisten", "127.0.0.1:0", "--metrics", "127.0.0.1:0"],
     "Argument error: `--cluster` needs `--advertise`: the group must know this server's "
     "client address"),
    (["--cluster", ETCD, "--replicalisten", "127.0.0.1:0", "--advertise", "127.0.0.1:2003"],
     "Argument error: `--cluster` needs `--metrics`: the proxy's health checks are answered "
     "there"),
    (["--cluster", ETCD, *COMPANIONS, "--clusterttl", "1"],
     "Argument error: Invalid value for `--clusterttl`. Expected a number of seconds from 2 "
     "to 3600"),
    (["--cluster", ETCD, "--replicalisten", "0.0.0.0:0", "--metrics", "127.0.0.1:0",
      "--advertise", "0.0.0.0:2003"],
     "Argument error: `--replicalisten` and `--advertise` both name a wildcard address: give "
     "`--replicaadvertise HOST:PORT`, the replication address the other members connect to"),
    (["--cluster", ETCD, *COMPANIONS, "--replicaadvertise", "[::]:7000"],
     "Argument error: Invalid value for `--replicaadvertise`. Expected an address the other "
     "members can connect to, not a wildcard such as 0.0.0.0 or [::]"),
    (["--group", "shop"],
     "Argument error: `--group` needs `--cluster`: it is a setting of cluster mode"),
]


@pytest.mark.parametrize("args,message", CLUSTER_ERRORS,
                         ids=[" ".join(a) for a, _ in CLUSTER_ERRORS])
def test_cluster_argument_refusals(kord_factory, args, message):
    """A bad cluster command line exits 1 with its one message, before any file is made."""
    server = kord_factory("--port", "0", *args, wait=False)
    assert server.wait_exit() == 1
    assert not (server.workdir / "data").exists()
    errors = [(l.target, l.message) for l in server.log() if l.level == "ERROR"]
    assert errors == [("kord", message)], server.stderr()


def test_cluster_file_refusal(kord_factory):
    """The file's [cluster] table needs the metrics listener too."""
    server = kord_factory(config='[server]\nhost = "127.0.0.1"\nport = 0\n'
                                 '[replication]\nlisten = "127.0.0.1:0"\n'
                                 f'[cluster]\netcd = ["{ETCD}"]\nadvertise = "127.0.0.1:1"\n',
                          wait=False)
    assert server.wait_exit() == 1
    errors = [l.message for l in server.log() if l.level == "ERROR"]
    assert errors == ["Configuration error: `[cluster]` needs `metrics.listen`: the proxy's "
                      "health checks are answered there"], server.stderr()
