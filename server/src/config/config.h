#pragma once
// The server's validated settings and the one operation that reads them at start-up.
//
// Settings come from exactly one source: options on the command line, or a TOML file named
// with -c/--withconfig. Mixing both is refused; with neither, built-in defaults apply.
// get_config_file_or_return_cfg never exits the process and never runs the upgrade itself: it
// hands main an outcome to act on. Warnings (BGSAVE disabled, durations clamped) are logged
// under "kord::config". Not thread-safe against concurrent calls (CLI11 prints to the
// standard streams); call it once from main.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/cluster_values.h"
#include "config/config_error.h"
#include "config/host_addr.h"

namespace kord::config {

inline constexpr std::uint16_t DEFAULT_PORT = 2003;
inline constexpr std::uint16_t DEFAULT_SSL_PORT = 2004;  // the TLS port from the command line
inline constexpr std::uint64_t DEFAULT_MAXCON = 50000;
inline constexpr std::uint64_t DEFAULT_BGSAVE_EVERY = 120;
// Longest accepted interval, ten years of seconds: larger values are clamped to it, so adding
// an interval to the monotonic clock can never overflow.
inline constexpr std::uint64_t MAX_DURATION_SECS = 10ull * 365 * 24 * 60 * 60;

struct BgsaveConfig {
  bool enabled = true;
  std::uint64_t every = DEFAULT_BGSAVE_EVERY;  // seconds, >= 1 when enabled; ignored otherwise
  bool operator==(const BgsaveConfig&) const = default;
};

// Periodic snapshots. `enabled` empty means Disabled.
struct SnapshotConfig {
  struct Enabled {
    std::uint64_t every;   // seconds between two snapshots, 1 .. MAX_DURATION_SECS
    std::uint64_t atmost;  // most recent snapshots kept
    bool failsafe;         // a failed snapshot poisons the store
    bool operator==(const Enabled&) const = default;
  };
  std::optional<Enabled> enabled;
  bool operator==(const SnapshotConfig&) const = default;
};

struct SslOpts {
  std::string key;    // path of the PEM private key (opened by the TLS listener)
  std::string chain;  // path of the PEM certificate chain
  std::uint16_t port = DEFAULT_SSL_PORT;
  // Path of the PEM file of authorities whose client certificates the TLS listener accepts;
  // when set, a client without such a certificate fails the handshake. Empty: no client check.
  std::optional<std::string> clientca = std::nullopt;
  bool operator==(const SslOpts&) const = default;
};

// Only the plain TCP listener.
struct InsecureOnly {
  HostAddr host;
  std::uint16_t port;
  bool operator==(const InsecureOnly&) const = default;
};
// Only the TLS listener.
struct SecureOnly {
  HostAddr host;
  SslOpts ssl;
  bool operator==(const SecureOnly&) const = default;
};
// Both listeners on the same address.
struct Multi {
  HostAddr host;
  std::uint16_t port;
  SslOpts ssl;
  bool operator==(const Multi&) const = default;
};
using PortConfig = std::variant<InsecureOnly, SecureOnly, Multi>;

// The write log: off; records written at once and synced every second; or each answer given
// only after its record is synced.
enum class WritelogMode { Off, Everysec, Always };

// "off", "everysec" or "always"; empty for any other text.
std::optional<WritelogMode> parse_writelog_mode(std::string_view text);
// The metrics endpoint, when turned on.
struct MetricsConfig {
  HostPort listen;
  bool operator==(const MetricsConfig&) const = default;
};

// Replication. A primary takes replicas at `listen`; a replica follows the primary whose
// replication listener is at `primary`. Never both: a replica does not take replicas of its own.
inline constexpr std::uint64_t DEFAULT_SYNC_TIMEOUT_MS = 1000;
// The replication link over TLS: the server's own key and chain (a replica presents them as its
// client certificate), and the client CA that both ends' certificates must chain up to.
struct ReplicationTls {
  std::string key;
  std::string chain;
  std::string clientca;
  bool operator==(const ReplicationTls&) const = default;
};
// How many bytes of its latest records a primary keeps in memory for replicas that reconnect.
inline constexpr std::uint64_t DEFAULT_REPLICA_BACKLOG = std::uint64_t{64} << 20;
struct ReplicationConfig {
  std::optional<HostPort> listen;
  std::optional<HostPort> primary;
  std::uint64_t syncreplicas = 0;                         // replicas that must confirm a write
  std::uint64_t synctimeout = DEFAULT_SYNC_TIMEOUT_MS;  // milliseconds, >= 1
  std::uint64_t backlog = DEFAULT_REPLICA_BACKLOG;      // bytes, >= 1
  std::optional<ReplicationTls> tls = std::nullopt;     // empty: plain TCP
  bool operator==(const ReplicationConfig&) const = default;
};

// Cluster mode: the group's primary is elected through etcd, and every other member of the
// group replicates it. Needs the replication listener (where replicas reach this server once it
// is primary) and the metrics listener (which answers the proxy's health checks).
struct ClusterConfig {
  std::vector<HostPort> etcd;  // endpoints, tried in this order; at least one
  std::string group = "kord";  // see valid_group_name
  HostPort advertise{HostAddr::loopback_v4(), 0};  // the client address the group reports
  std::uint64_t ttl = DEFAULT_CLUSTER_TTL;  // lease seconds, MIN_CLUSTER_TTL .. MAX_CLUSTER_TTL
  // The replication address the group publishes for this member when it is given (never a
  // wildcard, never port 0); see published_replication for the default.
  std::optional<HostPort> replicaadvertise = std::nullopt;
  bool operator==(const ClusterConfig&) const = default;
};

struct ParsedConfig {
  BgsaveConfig bgsave;
  SnapshotConfig snapshot;
  PortConfig ports = InsecureOnly{HostAddr::loopback_v4(), DEFAULT_PORT};
  std::uint64_t maxcon = DEFAULT_MAXCON;
  bool noart = false;
  // False: plain connections are spread over the workers in turn and never moved (the load
  // board stays out of the way, so that its worth can be measured).
  bool load_board = true;
  WritelogMode writelog = WritelogMode::Off;
  std::optional<MetricsConfig> metrics;  // off unless asked for
  ReplicationConfig replication;         // off unless asked for
  std::optional<ClusterConfig> cluster;  // off unless asked for
  // The memory limit in bytes (0: none); empty: not set, so start-up takes 90 % of the
  // cgroup's limit when there is one.
  std::optional<std::uint64_t> maxmemory;
  bool operator==(const ParsedConfig&) const = default;
};

// Custom: settings from the command line or a file. Default: neither was given.
enum class ConfigOrigin { Custom, Default };

// The settings the server starts with.
struct StartConfig {
  ParsedConfig cfg;
  ConfigOrigin origin = ConfigOrigin::Default;
  std::optional<std::string> restore_file;  // -r/--restore, honoured with either origin
};

// The `upgrade` subcommand was given: main runs the upgrade with this --from value and exits.
struct UpgradeRequest {
  std::string from;
};

// The `switchover` subcommand was given, with valid options: main runs it and exits.
struct SwitchoverRequest {
  std::vector<HostPort> etcd;
  std::string group;
  HostPort to;
  std::chrono::milliseconds timeout;
};

// The argument parser has already printed help, the version or its own error: main exits
// with this status (0 for --help and --version, 1 for a malformed command line).
struct ExitWith {
  int status;
};

using ConfigOutcome = std::variant<StartConfig, UpgradeRequest, ExitWith, SwitchoverRequest>;

// Reads the process arguments (argv[0] is the program name) and, when asked to, the TOML file.
// Errors carry the exact texts that start-up logs; see ConfigError.
std::expected<ConfigOutcome, ConfigError> get_config_file_or_return_cfg(int argc, char** argv);

}  // namespace kord::config
