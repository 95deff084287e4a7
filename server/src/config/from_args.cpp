/*
 * Turns the command-line options, which arrive as optional text and flags, into one ParsedConfig,
 * or returns the first ConfigError met. config_from_args drives the work and hands each group of
 * related options to a helper, which parses its values and checks which of them may be combined.
 * The order of calls matters because later groups read earlier results: replication takes its TLS
 * files from the ports, and cluster mode checks the finished replication and metrics settings.
 * Nothing is shared between helpers except what is passed as arguments, and an error at one step
 * ends the whole conversion.
 */
#include "config/from_args.h"

#include <limits>
#include <utility>
#include <vector>

#include "config/cluster_values.h"
#include "config/values.h"
#include "libkor/decimal.h"
#include "libkor/utf8.h"
#include "logging/log.h"

namespace kord::config {
namespace {

constexpr auto U16_MAX = std::numeric_limits<std::uint16_t>::max();
constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();

// An absent option gives `fallback`; a present one must be a decimal number (an optional
// leading '+', then digits) up to `max`.
std::expected<std::uint64_t, ConfigError> unsigned_or(const std::optional<std::string>& text,
                                                      std::uint64_t max, std::uint64_t fallback,
                                                      const char* error) {
  // The fallback is returned as it is, without being compared with `max`, so each caller must pass
  // one that already lies in its range.
  if (!text) return fallback;
  if (auto value = libkor::parse_decimal<std::uint64_t>(*text, max)) return *value;
  return std::unexpected(ConfigError::argument(error));
}

std::expected<BgsaveConfig, ConfigError> bgsave_from(const CliArgs& args) {
  // Checked before the duration is parsed, so `--nosave --saveduration abc` reports the conflict,
  // not the bad number.
  if (args.nosave && args.saveduration) {
    return std::unexpected(ConfigError::argument(
        "Invalid options for BGSAVE. Either supply `--nosave` or `--saveduration` or nothing"));
  }
  if (args.nosave) {
    logging::get("kord::config").warn("BGSAVE is disabled. You might lose data if the host crashes");
    // The interval is filled in even though the first field turns saving off; readers must look at
    // that flag before using it.
    return BgsaveConfig{false, DEFAULT_BGSAVE_EVERY};
  }
  auto every = unsigned_or(args.saveduration, U64_MAX, DEFAULT_BGSAVE_EVERY,
                           "Invalid value for `--saveduration`. Expected an unsigned 64-bit integer");
  if (!every) return std::unexpected(every.error());
  return BgsaveConfig{true, clamp_duration(*every, "BGSAVE")};
}

// Snapshots need both an interval and a number to keep, or neither. Each value is parsed before
// the pair is checked, so `--snapevery abc` alone reports the bad number, while `--snapevery 60`
// alone reports the missing `--snapkeep`.
std::expected<SnapshotConfig, ConfigError> snapshot_from(const CliArgs& args) {
  // Empty means the option was not given. A default number here would hide a missing partner from
  // the pair checks below.
  std::optional<std::uint64_t> every, keep;
  if (args.snapevery) {
    every = libkor::parse_decimal<std::uint64_t>(*args.snapevery, U64_MAX);
    if (!every) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--snapevery`. Expected an unsigned 64-bit integer"));
    }
  }
  if (args.snapkeep) {
    keep = libkor::parse_decimal<std::uint64_t>(*args.snapkeep, U64_MAX);
    if (!keep) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--snapkeep`. Expected an unsigned 64-bit integer"));
    }
  }
  bool failsafe = true;
  // The match is exact, so `True` or `1` is refused. The value is checked even when no snapshots
  // are requested, but it reaches the result only inside Enabled.
  if (args.stopwriteonfail) {
    if (*args.stopwriteonfail == "true") {
      failsafe = true;
    } else if (*args.stopwriteonfail == "false") {
      failsafe = false;
    } else {
      return std::unexpected(ConfigError::argument(
          "Please provide a boolean `true` or `false` value to --stop-write-on-fail"));
    }
  }
  if (every && keep) {
    return SnapshotConfig{SnapshotConfig::Enabled{clamp_duration(*every, "snapshot"), *keep,
                                                  failsafe}};
  }
  if (every) {
    return std::unexpected(ConfigError::argument(
        "No value supplied for `--snapkeep`. When you supply `--snapevery`, you also need to "
        "specify `--snapkeep`"));
  }
  if (keep) {
    return std::unexpected(ConfigError::argument(
        "No value supplied for `--snapevery`. When you supply `--snapkeep`, you also need to "
        "specify `--snapevery`"));
  }
  return SnapshotConfig{};
}

// Picks one of three port layouts. Key and chain together give Multi, or SecureOnly with
// `--sslonly`; no SSL option at all gives InsecureOnly. Every partial set is an error, so a
// mistyped SSL setup cannot end up as a plain port.
std::expected<PortConfig, ConfigError> ports_from(const CliArgs& args, const HostAddr& host,
                                                  std::uint16_t port) {
  if (args.sslkey && args.sslchain) {
    // Paths are text in these settings; a name that is not UTF-8 could not be shown or logged.
    if (!libkor::is_valid_utf8(*args.sslkey)) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--sslkey`. Expected a file path in valid UTF-8"));
    }
    if (!libkor::is_valid_utf8(*args.sslchain)) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--sslchain`. Expected a file path in valid UTF-8"));
    }
    SslOpts ssl{*args.sslkey, *args.sslchain, DEFAULT_SSL_PORT, args.sslclientca};
    if (ssl.clientca && !libkor::is_valid_utf8(*ssl.clientca)) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--sslclientca`. Expected a file path in valid UTF-8"));
    }
    // SecureOnly has no plain port to hold, so `port` is dropped here; the SSL port is
    // DEFAULT_SSL_PORT in both layouts.
    if (args.sslonly) return SecureOnly{host, std::move(ssl)};
    return Multi{host, port, std::move(ssl)};
  }
  // The case with both files has already returned, so this means exactly one of them was given.
  if (args.sslkey || args.sslchain) {
    return std::unexpected(
        ConfigError::argument("To use SSL, pass values for both --sslkey and --sslchain"));
  }
  // From here on neither key nor chain is present, so a client CA or `--sslonly` would have
  // nothing to apply to.
  if (args.sslclientca) {
    return std::unexpected(ConfigError::argument(
        "To check client certificates, pass values for --sslkey and --sslchain with "
        "--sslclientca"));
  }
  if (args.sslonly) {
    return std::unexpected(ConfigError::argument(
        "You mast pass values for both --sslkey and --sslchain to use the --sslonly flag"));
  }
  return InsecureOnly{host, port};
}

// The result has two layers: the outer one holds a parse error, the inner one is empty when the
// option is absent. Callers test the outer layer first, then dereference once for the optional and
// twice for the address itself.
std::expected<std::optional<HostPort>, ConfigError> host_port_of(
    const std::optional<std::string>& text, const char* option) {
  if (!text) return std::nullopt;
  if (auto parsed = HostPort::parse(*text)) return *parsed;
  // The std::string is needed to start the joining, since two character pointers cannot be added.
  return std::unexpected(ConfigError::argument(
      std::string("Invalid value for `") + option +
      "`. Expected HOST:PORT with an IPv4 address or an IPv6 address in brackets"));
}

// The [ssl] settings the ports were given, if any.
const SslOpts* ssl_of(const PortConfig& ports) {
  // The pointer leads into the caller's `ports`, so it must not be kept after that object is
  // changed, moved from or destroyed.
  if (const auto* both = std::get_if<Multi>(&ports)) return &both->ssl;
  if (const auto* secure = std::get_if<SecureOnly>(&ports)) return &secure->ssl;
  return nullptr;
}

// Expects `repl.listen` and `repl.primary` to be filled in already, because it uses them to tell
// whether there is a replication link to secure.
std::expected<std::optional<ReplicationTls>, ConfigError> replication_tls_from(
    const CliArgs& args, const ReplicationConfig& repl, const PortConfig& ports) {
  if (!args.replicatls) return std::nullopt;
  if (!repl.listen && !repl.primary) {
    return std::unexpected(ConfigError::argument(
        "`--replicatls` needs `--replicalisten` or `--replicaof`: it secures the replication "
        "link"));
  }
  const SslOpts* ssl = ssl_of(ports);
  if (ssl == nullptr) {
    return std::unexpected(ConfigError::argument(
        "`--replicatls` needs `--sslkey` and `--sslchain`: the replication link uses the "
        "server's own certificate"));
  }
  if (!ssl->clientca) {
    return std::unexpected(ConfigError::argument(
        "`--replicatls` needs `--sslclientca`: both ends of the replication link check the "
        "other's certificate against it"));
  }
  // Read through a pointer to const, so the port settings keep their own key, chain and CA for
  // client connections.
  return ReplicationTls{ssl->key, ssl->chain, *ssl->clientca};
}

// Reads the single values first and then tests the combinations, so a malformed value is reported
// ahead of a conflict between options.
std::expected<ReplicationConfig, ConfigError> replication_from(const CliArgs& args,
                                                               const PortConfig& ports) {
  ReplicationConfig repl;
  auto listen = host_port_of(args.replicalisten, "--replicalisten");
  if (!listen) return std::unexpected(listen.error());
  repl.listen = *listen;
  auto primary = host_port_of(args.replicaof, "--replicaof");
  if (!primary) return std::unexpected(primary.error());
  repl.primary = *primary;
  // Zero stands for not waiting on replicas, so an explicit `--syncreplicas 0` is accepted without
  // `--replicalisten`, while 1 is not.
  auto sync = unsigned_or(args.syncreplicas, U64_MAX, 0,
                          "Invalid value for `--syncreplicas`. Expected an unsigned 64-bit integer");
  if (!sync) return std::unexpected(sync.error());
  repl.syncreplicas = *sync;
  constexpr const char* BAD_TIMEOUT =
      "Invalid value for `--synctimeout`. Expected a number of milliseconds from 1 to "
      "315360000000";
  // unsigned_or checks only the upper bound, here the longest duration turned from seconds into
  // milliseconds. Zero parses without error and is refused by the next line, which must test for
  // failure before it reads the number.
  auto timeout =
      unsigned_or(args.synctimeout, MAX_DURATION_SECS * 1000, DEFAULT_SYNC_TIMEOUT_MS, BAD_TIMEOUT);
  if (!timeout || *timeout == 0) return std::unexpected(ConfigError::argument(BAD_TIMEOUT));
  repl.synctimeout = *timeout;
  // When the option is absent, `backlog` keeps the value ReplicationConfig gives it.
  if (args.replicabacklog) {
    auto size = parse_size(*args.replicabacklog);
    if (!size || *size == 0) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--replicabacklog`. Expected a size of at least 1 byte: digits, "
          "optionally followed by K, M, G or T (powers of 1024)"));
    }
    repl.backlog = *size;
  }
  if (repl.listen && repl.primary) {
    return std::unexpected(ConfigError::argument(
        "A server is either a primary or a replica: pass `--replicalisten` or `--replicaof`, "
        "not both"));
  }
  if (repl.syncreplicas > 0 && !repl.listen) {
    return std::unexpected(ConfigError::argument(
        "`--syncreplicas` needs `--replicalisten`: only a primary waits for its replicas"));
  }
  // Runs after the role checks, so at most one of `listen` and `primary` is set by now.
  auto tls = replication_tls_from(args, repl, ports);
  if (!tls) return std::unexpected(tls.error());
  repl.tls = std::move(*tls);
  return repl;
}

// Cluster mode and its companions; the other cluster options alone are refused, so that a
// forgotten --cluster does not start a server that silently stands alone.
std::expected<std::optional<ClusterConfig>, ConfigError> cluster_from(const CliArgs& args,
                                                                      const ReplicationConfig& repl,
                                                                      bool has_metrics) {
  if (!args.cluster) {
    // Each pair says whether an option was given and what to call it. The first one present, in
    // this order, is the one reported; a new cluster option has to be added here to be refused
    // without `--cluster`.
    for (const auto& [given, name] :
         {std::pair{args.group.has_value(), "--group"},
          std::pair{args.advertise.has_value(), "--advertise"},
          std::pair{args.clusterttl.has_value(), "--clusterttl"},
          std::pair{args.replicaadvertise.has_value(), "--replicaadvertise"}}) {
      if (given) {
        return std::unexpected(ConfigError::argument(
            std::string("`") + name + "` needs `--cluster`: it is a setting of cluster mode"));
      }
    }
    return std::nullopt;
  }
  ClusterConfig cluster;
  auto endpoints = etcd_endpoints_of(*args.cluster);
  if (!endpoints) return std::unexpected(endpoints.error());
  cluster.etcd = std::move(*endpoints);
  if (args.group) {
    if (!valid_group_name(*args.group)) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--group`. Expected 1 to 64 letters, digits, '-', '_' or '.'"));
    }
    cluster.group = *args.group;
  }
  constexpr const char* BAD_TTL =
      "Invalid value for `--clusterttl`. Expected a number of seconds from 2 to 3600";
  // The upper limit is enforced by unsigned_or and the lower one on the next line. By the range in
  // the message, 3601 fails in the parse, while 1 parses and then fails the minimum.
  auto ttl = unsigned_or(args.clusterttl, MAX_CLUSTER_TTL, DEFAULT_CLUSTER_TTL, BAD_TTL);
  if (!ttl || *ttl < MIN_CLUSTER_TTL) return std::unexpected(ConfigError::argument(BAD_TTL));
  cluster.ttl = *ttl;
  if (!args.advertise) {
    return std::unexpected(ConfigError::argument(
        "`--cluster` needs `--advertise`: the group must know this server's client address"));
  }
  // The option is known to be present, so once the parse succeeds the inner optional is filled and
  // can be dereferenced.
  auto advertise = host_port_of(args.advertise, "--advertise");
  if (!advertise) return std::unexpected(advertise.error());
  // host_port_of leaves port 0 to its callers. It is refused here because clients cannot connect
  // to it.
  if ((*advertise)->port == 0) {
    return std::unexpected(ConfigError::argument(
        "Invalid value for `--advertise`. Expected HOST:PORT with a port from 1 to 65535"));
  }
  cluster.advertise = **advertise;
  // Must come before the `listen` check. replication_from refuses both roles together, so with
  // `--replicaof` set `listen` is empty, and the other message would send the user to add an
  // option that conflicts.
  if (repl.primary) {
    return std::unexpected(ConfigError::argument(
        "In cluster mode the group elects its primary: `--cluster` cannot be used with "
        "`--replicaof`"));
  }
  if (!repl.listen) {
    return std::unexpected(ConfigError::argument(
        "`--cluster` needs `--replicalisten`: any member of the group may become the primary "
        "that the others replicate"));
  }
  if (!has_metrics) {
    return std::unexpected(ConfigError::argument(
        "`--cluster` needs `--metrics`: the proxy's health checks are answered there"));
  }
  auto replicaadvertise = host_port_of(args.replicaadvertise, "--replicaadvertise");
  if (!replicaadvertise) return std::unexpected(replicaadvertise.error());
  if (*replicaadvertise) {
    if ((*replicaadvertise)->port == 0) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--replicaadvertise`. Expected HOST:PORT with a port from 1 to "
          "65535"));
    }
    if (is_wildcard((*replicaadvertise)->host)) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--replicaadvertise`. Expected an address the other members can "
          "connect to, not a wildcard such as 0.0.0.0 or [::]"));
    }
  }
  cluster.replicaadvertise = *replicaadvertise;
  // Needs both advertised addresses stored in `cluster`, and `repl.listen` present, which was
  // checked above. A false result means no replication address could be worked out that other
  // members can reach.
  if (!published_replication(cluster.replicaadvertise, *repl.listen, cluster.advertise)) {
    return std::unexpected(ConfigError::argument(
        "`--replicalisten` and `--advertise` both name a wildcard address: give "
        "`--replicaadvertise HOST:PORT`, the replication address the other members connect to"));
  }
  return cluster;
}

}  // namespace

// Entry point for the conversion. Each step returns its error at once, so when several options are
// wrong the user sees only the first in this order.
std::expected<ParsedConfig, ConfigError> config_from_args(const CliArgs& args) {
  auto port = unsigned_or(args.port, U16_MAX, DEFAULT_PORT,
                          "Invalid value for `--port`. Expected an unsigned 16-bit integer");
  if (!port) return std::unexpected(port.error());

  // Without `--host` the server listens on IPv4 loopback, so it is not reachable from other
  // machines unless that is asked for.
  auto host = HostAddr::loopback_v4();
  if (args.host) {
    auto parsed = HostAddr::parse(*args.host);
    if (!parsed) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--host`. Expected a valid IPv4 or IPv6 address"));
    }
    host = *parsed;
  }

  auto maxcon = unsigned_or(args.maxcon, U64_MAX, DEFAULT_MAXCON,
                            "Invalid value for `--maxcon`. Expected a valid positive integer");
  if (!maxcon) return std::unexpected(maxcon.error());

  auto bgsave = bgsave_from(args);
  if (!bgsave) return std::unexpected(bgsave.error());
  auto snapshot = snapshot_from(args);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The cast loses nothing because unsigned_or has already held the number to 65535. Without that
  // limit, 70000 would turn into port 4464.
  auto ports = ports_from(args, host, static_cast<std::uint16_t>(*port));
  if (!ports) return std::unexpected(ports.error());

  auto writelog = WritelogMode::Off;
  if (args.writelog) {
    auto mode = parse_writelog_mode(*args.writelog);
    if (!mode) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--writelog`. Expected one of off, everysec or always"));
    }
    writelog = *mode;
  }

  std::optional<MetricsConfig> metrics;
  if (args.metrics) {
    auto listen = HostPort::parse(*args.metrics);
    if (!listen) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--metrics`. Expected HOST:PORT with an IPv4 address or an IPv6 "
          "address in brackets"));
    }
    metrics = MetricsConfig{*listen};
  }

  // Reads the SSL settings inside `*ports`, so the ports must not be moved into the result before
  // this call.
  auto replication = replication_from(args, *ports);
  if (!replication) return std::unexpected(replication.error());

  // Stays empty when the option is absent. Unlike the backlog size, a parsed zero is passed on and
  // not refused here.
  std::optional<std::uint64_t> maxmemory;
  if (args.maxmemory) {
    maxmemory = parse_size(*args.maxmemory);
    if (!maxmemory) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--maxmemory`. Expected a size in bytes, optionally with a suffix "
          "K, M, G or T"));
    }
  }

  auto cluster = cluster_from(args, *replication, metrics.has_value());
  if (!cluster) return std::unexpected(cluster.error());

  // The values are matched by position, and neighbours of the same type, such as the two booleans,
  // could be swapped without a compile error. `noloadboard` is inverted because the field states
  // the positive. Moving is fine at this point, as nothing reads the parts afterwards.
  return ParsedConfig{*bgsave,    *snapshot,         std::move(*ports), *maxcon,
                      args.noart, !args.noloadboard, writelog,          std::move(metrics),
                      std::move(*replication), std::move(*cluster), maxmemory};
}

}  // namespace kord::config
