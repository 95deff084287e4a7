/*
 * Turns the text of a TOML file into a checked ParsedConfig, or into the first error met.
 * config_from_file loads the bytes and config_from_toml parses them, wraps the document in a root
 * TableReader and hands that to one reader function per table. The readers check types and ranges
 * key by key, while the rules that span tables are checked on their results. Order decides which
 * error a file with several faults reports. It also lets the replication settings copy the TLS
 * file names before the listener settings move them away. The parsed document must outlive the
 * readers, which refer into it.
 */
#include "config/from_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <toml++/toml.h>

#include "config/cluster_values.h"
#include "config/values.h"
#include "logging/log.h"

namespace kord::config {
namespace {

// Reads until end of file instead of asking for the size first, so the length need not be known.
// An empty file gives an empty string, which later fails for want of the `server` table.
std::expected<std::string, ConfigError> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ConfigError::os(std::strerror(errno), path));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no failure of the file, so
    // the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the read's error is kept before the descriptor is
      // released.
      int err = errno;
      ::close(fd);
      return std::unexpected(ConfigError::os(std::strerror(err), path));
    }
    if (n == 0) break;
    // The buffer has no terminating zero and a read may be short, so exactly the n bytes received
    // are appended.
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string where(const toml::source_region& src) {
  if (src.begin.line == 0) return {};
  return " at line " + std::to_string(src.begin.line) + ", column " +
         std::to_string(src.begin.column);
}

// The article is part of the text because callers place it directly after "found ".
const char* kind_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

using Fail = std::unexpected<ConfigError>;

// For values that were not looked up by key, such as array elements: the caller gives the full
// dotted path, and the position is that of the offending node itself.
ConfigError wrong_kind(const std::string& path, const char* expected, const toml::node& found) {
  return ConfigError::syntax("invalid type for `" + path + "`: expected " + expected +
                             ", found " + kind_of(found) + where(found.source()));
}

// One table of the file, with its dotted name for messages.
class TableReader {
 public:
  // Keeps a reference to the table but its own copy of the name. The reader, and copies of it, are
  // valid only while the parsed document lives.
  TableReader(const toml::table& table, std::string name) : table_(table), name_(std::move(name)) {}

  // The sub-table `key`; empty when absent.
  std::expected<std::optional<TableReader>, ConfigError> table(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (!node) return std::nullopt;
    // The new reader is named by the key alone, without the parent's name. That gives the full
    // dotted name because sub-tables are opened here only from the root, whose name is empty.
    if (const auto* sub = node->as_table()) return TableReader(*sub, std::string(key));
    return Fail(wrong_type(key, "a table", *node));
  }

  // Absent and false stay distinct: an absent key gives an empty optional inside a successful
  // result, so the caller picks the default. An integer such as 1 is not converted but refused as
  // a wrong type.
  std::expected<std::optional<bool>, ConfigError> boolean(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (!node) return std::nullopt;
    if (const auto* value = node->as_boolean()) return value->get();
    return Fail(wrong_type(key, "a boolean", *node));
  }

  // `expected` is worded by the caller, since the same string type may hold an address, a path or
  // a size, and the message should say which.
  std::expected<std::optional<std::string>, ConfigError> string(std::string_view key,
                                                                const char* expected) const {
    const toml::node* node = table_.get(key);
    if (!node) return std::nullopt;
    if (const auto* value = node->as_string()) return value->get();
    return Fail(wrong_type(key, expected, *node));
  }

  // An integer from 0 to `max`; `expected` describes that range for messages.
  std::expected<std::optional<std::uint64_t>, ConfigError> integer(std::string_view key,
                                                                   std::uint64_t max,
                                                                   const char* expected) const {
    const toml::node* node = table_.get(key);
    if (!node) return std::nullopt;
    const auto* value = node->as_integer();
    if (!value) return Fail(wrong_type(key, expected, *node));
    std::int64_t raw = value->get();
    // The sign is tested before the cast, because -1 as an unsigned number would be
    // 18446744073709551615 and would pass a `max` of U64_MAX. With that `max` the real ceiling is
    // the largest signed 64-bit integer, which is all a TOML integer can hold here.
    if (raw < 0 || static_cast<std::uint64_t>(raw) > max) {
      return Fail(ConfigError::syntax("invalid value " + std::to_string(raw) + " for `" +
                                      path(key) + "`: expected " + expected +
                                      where(node->source())));
    }
    return static_cast<std::uint64_t>(raw);
  }

  // Makes an optional key mandatory. It takes the finished result of a getter, so an error found
  // there, such as a wrong type, is passed on unchanged, and only a successful but empty result
  // becomes "missing field".
  template <typename T>
  std::expected<T, ConfigError> require(std::string_view key,
                                        std::expected<std::optional<T>, ConfigError> got) const {
    if (!got) return Fail(got.error());
    if (!*got) return Fail(missing(key));
    // Two layers are removed: the outer one is the expected, the inner one the optional. Both were
    // checked above, so the dereferences hold.
    return std::move(**got);
  }

  ConfigError missing(std::string_view key) const {
    return ConfigError::syntax("missing field `" + std::string(key) + "` in table `" + name_ +
                               "`" + where(table_.source()));
  }

  // Gives callers the raw node, mostly for the position of a value that has the right type but
  // unusable content. It is null when the key is absent, so such callers use it only once the key
  // is known to exist.
  const toml::node* node(std::string_view key) const { return table_.get(key); }
  std::string path(std::string_view key) const {
    // The root has an empty name, and the test keeps a leading dot out of its keys: `server`
    // rather than `.server`.
    return name_.empty() ? std::string(key) : name_ + "." + std::string(key);
  }

 private:
  ConfigError wrong_type(std::string_view key, const char* expected,
                         const toml::node& found) const {
    return ConfigError::syntax("invalid type for `" + path(key) + "`: expected " + expected +
                               ", found " + kind_of(found) + where(found.source()));
  }

  const toml::table& table_;
  std::string name_;
};

constexpr auto U16_MAX = std::numeric_limits<std::uint16_t>::max();
constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr const char* PORT_KIND = "an integer from 0 to 65535";
constexpr const char* COUNT_KIND = "a non-negative integer";

// Gathers the `[server]` values before they are spread over ParsedConfig: host and port end up in
// the listener settings, the others in separate fields. The defaults of host and port are
// overwritten, as the table must name both.
struct ServerKeys {
  HostAddr host = HostAddr::loopback_v4();
  std::uint16_t port = DEFAULT_PORT;
  bool noart = false;
  bool noloadboard = false;
  std::uint64_t maxclient = DEFAULT_MAXCON;
  std::optional<std::uint64_t> maxmemory;
};

constexpr const char* SIZE_KIND =
    "a size in bytes (an integer, or a string of digits with an optional suffix K, M, G or T)";

// `server.maxmemory`: an integer of bytes, or a string such as "512M".
std::expected<std::optional<std::uint64_t>, ConfigError> read_memory_size(const TableReader& t,
                                                                   std::string_view key) {
  // Absence is settled first, so the string read further down can rely on the key being there.
  const toml::node* node = t.node(key);
  if (node == nullptr) return std::nullopt;
  // Integers take the common range check, which refuses negative sizes. Other types go on to the
  // string getter, so a boolean is reported as a wrong type with the size wording. Zero is
  // accepted in both forms, and differs from an absent key.
  if (node->is_integer()) return t.integer(key, U64_MAX, SIZE_KIND);
  auto text = t.string(key, SIZE_KIND);
  if (!text) return Fail(text.error());
  if (auto size = parse_size(**text)) return *size;
  return Fail(ConfigError::syntax("invalid value \"" + **text + "\" for `" + t.path(key) +
                                  "`: expected " + SIZE_KIND + where(node->source())));
}

std::expected<ServerKeys, ConfigError> read_server(const TableReader& root) {
  auto table = root.table("server");
  if (!table) return Fail(table.error());
  // This table is mandatory, unlike the others, so an empty file is refused here.
  if (!*table) return Fail(ConfigError::syntax("missing table `server`"));
  const TableReader& t = **table;
  ServerKeys keys;
  const char* host_kind = "a string holding an IPv4 or IPv6 address";
  auto host_text = t.require("host", t.string("host", host_kind));
  if (!host_text) return Fail(host_text.error());
  auto host = HostAddr::parse(*host_text);
  if (!host) {
    // Never resolved: a host name is refused like any other text that is no address.
    return Fail(ConfigError::syntax("invalid value for `server.host`: expected an IPv4 or IPv6 "
                                    "address" +
                                    where(t.node("host")->source())));
  }
  keys.host = *host;
  auto port = t.require("port", t.integer("port", U16_MAX, PORT_KIND));
  if (!port) return Fail(port.error());
  // The cast loses nothing, because the getter has already limited the value to 65535.
  keys.port = static_cast<std::uint16_t>(*port);
  auto noart = t.boolean("noart");
  if (!noart) return Fail(noart.error());
  keys.noart = noart->value_or(false);
  auto noloadboard = t.boolean("noloadboard");
  if (!noloadboard) return Fail(noloadboard.error());
  keys.noloadboard = noloadboard->value_or(false);
  auto maxclient = t.integer("maxclient", U64_MAX, COUNT_KIND);
  if (!maxclient) return Fail(maxclient.error());
  // Only absence brings in the default; an explicit 0 is kept as 0.
  keys.maxclient = maxclient->value_or(DEFAULT_MAXCON);
  auto maxmemory = read_memory_size(t, "maxmemory");
  if (!maxmemory) return Fail(maxmemory.error());
  keys.maxmemory = *maxmemory;
  return keys;
}

// A zero `every` passes here. Whether it is an error depends on `enabled`, and config_from_toml
// checks that after the tables are read.
std::expected<BgsaveConfig, ConfigError> read_bgsave(const TableReader& root) {
  auto table = root.table("bgsave");
  if (!table) return Fail(table.error());
  if (!*table) return BgsaveConfig{};
  auto enabled = (*table)->boolean("enabled");
  if (!enabled) return Fail(enabled.error());
  auto every = (*table)->integer("every", U64_MAX, COUNT_KIND);
  if (!every) return Fail(every.error());
  // A `[bgsave]` table that leaves out `enabled` still counts as enabled, so giving only `every =
  // 9` yields {true, 9}.
  return BgsaveConfig{enabled->value_or(true), every->value_or(DEFAULT_BGSAVE_EVERY)};
}

// The presence of the table is the switch: there is no `enabled` key, and once the table exists
// both `every` and `atmost` must be given. `atmost` may be 0, while a zero `every` is refused
// later in config_from_toml.
std::expected<SnapshotConfig, ConfigError> read_snapshot(const TableReader& root) {
  auto table = root.table("snapshot");
  if (!table) return Fail(table.error());
  if (!*table) return SnapshotConfig{};
  const TableReader& t = **table;
  auto every = t.require("every", t.integer("every", U64_MAX, COUNT_KIND));
  if (!every) return Fail(every.error());
  auto atmost = t.require("atmost", t.integer("atmost", U64_MAX, COUNT_KIND));
  if (!atmost) return Fail(atmost.error());
  auto failsafe = t.boolean("failsafe");
  if (!failsafe) return Fail(failsafe.error());
  return SnapshotConfig{SnapshotConfig::Enabled{*every, *atmost, failsafe->value_or(true)}};
}

std::expected<WritelogMode, ConfigError> read_writelog(const TableReader& root) {
  auto table = root.table("writelog");
  if (!table) return Fail(table.error());
  if (!*table) return WritelogMode::Off;
  const TableReader& t = **table;
  auto text = t.string("mode", "a string (off, everysec or always)");
  if (!text) return Fail(text.error());
  // A `[writelog]` table without `mode` means the same as no table at all.
  if (!*text) return WritelogMode::Off;
  auto mode = parse_writelog_mode(**text);
  if (!mode) {
    return Fail(ConfigError::syntax("invalid value for `writelog.mode`: expected off, everysec "
                                    "or always" +
                                    where(t.node("mode")->source())));
  }
  return *mode;
}

// An empty result means that no metrics listener was asked for; check_cluster later relies on that
// distinction.
std::expected<std::optional<MetricsConfig>, ConfigError> read_metrics(const TableReader& root) {
  auto table = root.table("metrics");
  if (!table) return Fail(table.error());
  if (!*table) return std::nullopt;
  const TableReader& t = **table;
  const char* kind = "a string \"HOST:PORT\"";
  auto text = t.require("listen", t.string("listen", kind));
  if (!text) return Fail(text.error());
  auto listen = HostPort::parse(*text);
  if (!listen) {
    return Fail(ConfigError::syntax(
        "invalid value for `metrics.listen`: expected HOST:PORT with an IPv4 address or an IPv6 "
        "address in brackets" +
        where(t.node("listen")->source())));
  }
  return MetricsConfig{*listen};
}

// Shared by the keys that hold an address and port. Absence is not an error here, so a caller that
// needs the key wraps the call in require(). Port 0 can get through, and callers that must exclude
// it test for it themselves.
std::expected<std::optional<HostPort>, ConfigError> read_host_port(const TableReader& t,
                                                                   std::string_view key) {
  auto text = t.string(key, "a string \"HOST:PORT\"");
  if (!text) return Fail(text.error());
  if (!*text) return std::nullopt;
  auto parsed = HostPort::parse(**text);
  if (!parsed) {
    return Fail(ConfigError::syntax("invalid value for `" + t.path(key) +
                                    "`: expected HOST:PORT with an IPv4 address or an IPv6 "
                                    "address in brackets" +
                                    where(t.node(key)->source())));
  }
  return *parsed;
}

// A size: an integer number of bytes, or a string such as "64M" (see parse_size); at least 1.
std::expected<std::optional<std::uint64_t>, ConfigError> read_positive_size(const TableReader& t,
                                                                            std::string_view key) {
  constexpr const char* POSITIVE_SIZE_KIND =
      "a size of at least 1 byte (an integer, or a string of digits with an optional K, M, G or "
      "T suffix)";
  // Works on the node directly instead of through integer(), so that zero and negative numbers get
  // the wording "at least 1 byte" rather than the one for a plain range.
  const toml::node* node = t.node(key);
  if (!node) return std::nullopt;
  // Stays empty for a value of the right type that is unusable, so that 0, -5, "0" and "64 M" all
  // end in the same "invalid value" error below.
  std::optional<std::uint64_t> size;
  if (const auto* number = node->as_integer()) {
    if (number->get() > 0) size = static_cast<std::uint64_t>(number->get());
  } else if (const auto* text = node->as_string()) {
    size = parse_size(text->get());
    // Text that failed to parse leaves `size` empty, and an empty optional does not equal 0, so
    // this affects only text that parsed to zero.
    if (size == 0) size.reset();
  } else {
    return Fail(ConfigError::syntax("invalid type for `" + t.path(key) + "`: expected " +
                                    POSITIVE_SIZE_KIND + ", found " + kind_of(*node) +
                                    where(node->source())));
  }
  if (!size) {
    return Fail(ConfigError::syntax("invalid value for `" + t.path(key) + "`: expected " +
                                    POSITIVE_SIZE_KIND + where(node->source())));
  }
  return size;
}

// Checks the keys one at a time; combinations such as `listen` together with `primary` are left to
// check_replication.
std::expected<ReplicationConfig, ConfigError> read_replication(const TableReader& root) {
  auto table = root.table("replication");
  if (!table) return Fail(table.error());
  ReplicationConfig repl;
  if (!*table) return repl;
  const TableReader& t = **table;
  auto listen = read_host_port(t, "listen");
  if (!listen) return Fail(listen.error());
  repl.listen = *listen;
  auto primary = read_host_port(t, "primary");
  if (!primary) return Fail(primary.error());
  repl.primary = *primary;
  auto sync = t.integer("syncreplicas", U64_MAX, COUNT_KIND);
  if (!sync) return Fail(sync.error());
  repl.syncreplicas = sync->value_or(0);
  constexpr const char* TIMEOUT_KIND = "an integer from 1 to 315360000000 (milliseconds)";
  // The getter's upper bound is in milliseconds, hence the factor 1000. TIMEOUT_KIND spells the
  // bound out as a number, so a change of MAX_DURATION_SECS has to be carried over to that text.
  auto timeout = t.integer("synctimeout", MAX_DURATION_SECS * 1000, TIMEOUT_KIND);
  if (!timeout) return Fail(timeout.error());
  // The getter's range starts at 0, so the lower bound of 1 needs its own test. The first half
  // keeps an absent key from being dereferenced.
  if (*timeout && **timeout == 0) {
    return Fail(ConfigError::syntax("invalid value 0 for `replication.synctimeout`: expected " +
                                    std::string(TIMEOUT_KIND) +
                                    where(t.node("synctimeout")->source())));
  }
  repl.synctimeout = timeout->value_or(DEFAULT_SYNC_TIMEOUT_MS);
  auto tls = t.boolean("tls");
  if (!tls) return Fail(tls.error());
  // The paths come from the [ssl] table, once it is read (see replication_tls).
  if (tls->value_or(false)) repl.tls = ReplicationTls{};
  auto backlog = read_positive_size(t, "backlog");
  if (!backlog) return Fail(backlog.error());
  // The default applies only when the key is absent; unusable values have already been refused.
  repl.backlog = backlog->value_or(DEFAULT_REPLICA_BACKLOG);
  return repl;
}

// The settings that only make sense together.
std::expected<void, ConfigError> check_replication(const ReplicationConfig& repl) {
  if (repl.listen && repl.primary) {
    return Fail(ConfigError::configuration(
        "A server is either a primary or a replica: set `replication.listen` or "
        "`replication.primary`, not both"));
  }
  // A replica that sets `syncreplicas` is refused here too, since it has no `listen`. An explicit
  // 0 is the same as leaving the key out.
  if (repl.syncreplicas > 0 && !repl.listen) {
    return Fail(ConfigError::configuration(
        "`replication.syncreplicas` needs `replication.listen`: only a primary waits for its "
        "replicas"));
  }
  return {};
}

// The list has to exist, be an array and hold at least one endpoint. The endpoints keep their
// order in the file, and repeated ones are not merged.
std::expected<std::vector<HostPort>, ConfigError> read_etcd_endpoints(const TableReader& t) {
  const char* kind = "an array of strings \"http://HOST:PORT\"";
  const toml::node* node = t.node("etcd");
  if (!node) return Fail(t.missing("etcd"));
  const auto* array = node->as_array();
  if (!array) return Fail(wrong_kind(t.path("etcd"), kind, *node));
  if (array->empty()) {
    return Fail(ConfigError::syntax("invalid value for `cluster.etcd`: expected at least one "
                                    "endpoint" +
                                    where(node->source())));
  }
  std::vector<HostPort> endpoints;
  for (const toml::node& item : *array) {
    const auto* text = item.as_string();
    // The key named is still the whole `cluster.etcd`, but the position is that of the element,
    // which shows which entry of a long list is wrong.
    if (!text) return Fail(wrong_kind(t.path("etcd"), kind, item));
    auto url = parse_etcd_url(text->get());
    if (!url) {
      return Fail(ConfigError::syntax(
          "invalid value for `cluster.etcd`: expected http://HOST:PORT with an IPv4 address or "
          "an IPv6 address in brackets" +
          where(item.source())));
    }
    endpoints.push_back(*url);
  }
  return endpoints;
}

// An absent table means no cluster mode. The reader sees only its own table; what cluster mode
// demands of `[replication]` and `[metrics]` is left to check_cluster.
std::expected<std::optional<ClusterConfig>, ConfigError> read_cluster(const TableReader& root) {
  auto table = root.table("cluster");
  if (!table) return Fail(table.error());
  if (!*table) return std::nullopt;
  const TableReader& t = **table;
  ClusterConfig cluster;
  auto endpoints = read_etcd_endpoints(t);
  if (!endpoints) return Fail(endpoints.error());
  cluster.etcd = std::move(*endpoints);
  auto group = t.string("group", "a string");
  if (!group) return Fail(group.error());
  // Without the key, the group name that ClusterConfig starts with stays in place.
  if (*group) {
    if (!valid_group_name(**group)) {
      return Fail(ConfigError::syntax("invalid value for `cluster.group`: expected 1 to 64 "
                                      "letters, digits, '-', '_' or '.'" +
                                      where(t.node("group")->source())));
    }
    cluster.group = **group;
  }
  auto advertise = t.require("advertise", read_host_port(t, "advertise"));
  if (!advertise) return Fail(advertise.error());
  // Port 0 parses as a valid HOST:PORT but cannot be connected to, so it is refused separately. A
  // wildcard host is let through here, because it matters only in combination with the replication
  // address.
  if (advertise->port == 0) {
    return Fail(ConfigError::syntax("invalid value for `cluster.advertise`: expected a port "
                                    "from 1 to 65535" +
                                    where(t.node("advertise")->source())));
  }
  cluster.advertise = *advertise;
  constexpr const char* TTL_KIND = "an integer from 2 to 3600 (seconds)";
  auto ttl = t.integer("ttl", MAX_CLUSTER_TTL, TTL_KIND);
  if (!ttl) return Fail(ttl.error());
  // The getter enforces the upper bound and this the lower one, with the same wording: 3601 fails
  // above, 1 fails here.
  if (*ttl && **ttl < MIN_CLUSTER_TTL) {
    return Fail(ConfigError::syntax("invalid value " + std::to_string(**ttl) +
                                    " for `cluster.ttl`: expected " + TTL_KIND +
                                    where(t.node("ttl")->source())));
  }
  cluster.ttl = ttl->value_or(DEFAULT_CLUSTER_TTL);
  auto replicaadvertise = read_host_port(t, "replicaadvertise");
  if (!replicaadvertise) return Fail(replicaadvertise.error());
  if (*replicaadvertise) {
    // Holds the first reason that applies, so `[::]:0` is reported for its port and not for its
    // wildcard address.
    const char* wrong = nullptr;
    if ((*replicaadvertise)->port == 0) {
      wrong = "expected a port from 1 to 65535";
    } else if (is_wildcard((*replicaadvertise)->host)) {
      wrong =
          "expected an address the other members can connect to, not a wildcard such as "
          "0.0.0.0 or [::]";
    }
    if (wrong != nullptr) {
      return Fail(ConfigError::syntax(
          "invalid value for `cluster.replicaadvertise`: " + std::string(wrong) +
          where(t.node("replicaadvertise")->source())));
    }
  }
  cluster.replicaadvertise = *replicaadvertise;
  return cluster;
}

// Needs a ReplicationConfig that check_replication has accepted, as config_from_toml arranges. The
// `primary` test comes first, so that a replica is told that its role conflicts rather than that
// `listen` is missing.
std::expected<void, ConfigError> check_cluster(const ReplicationConfig& repl, bool has_metrics,
                                               const ClusterConfig& cluster) {
  if (repl.primary) {
    return Fail(ConfigError::configuration(
        "In cluster mode the group elects its primary: `[cluster]` cannot be used with "
        "`replication.primary`"));
  }
  if (!repl.listen) {
    return Fail(ConfigError::configuration(
        "`[cluster]` needs `replication.listen`: any member of the group may become the "
        "primary that the others replicate"));
  }
  if (!has_metrics) {
    return Fail(ConfigError::configuration(
        "`[cluster]` needs `metrics.listen`: the proxy's health checks are answered there"));
  }
  if (!published_replication(cluster.replicaadvertise, *repl.listen, cluster.advertise)) {
    return Fail(ConfigError::configuration(
        "`replication.listen` and `cluster.advertise` both name a wildcard address: set "
        "`cluster.replicaadvertise = \"HOST:PORT\"`, the replication address the other members "
        "connect to"));
  }
  return {};
}

// Keeps `only` beside the options because it selects the kind of listener and is not part of the
// TLS options themselves.
struct SslKeys {
  SslOpts opts;
  bool only = false;
};

// Fills in the replication link's TLS files from [ssl], when `replication.tls` asked for TLS.
std::expected<void, ConfigError> replication_tls(ReplicationConfig& repl,
                                                 const std::optional<SslKeys>& ssl) {
  // An engaged `repl.tls` is so far just a marker without file names, left by read_replication.
  // Returning success without filling it in would hand empty paths to the replication link, so
  // each path below either fails or replaces it.
  if (!repl.tls) return {};
  if (!repl.listen && !repl.primary) {
    return Fail(ConfigError::configuration(
        "`replication.tls` needs `replication.listen` or `replication.primary`: it secures the "
        "replication link"));
  }
  if (!ssl) {
    return Fail(ConfigError::configuration(
        "`replication.tls` needs the [ssl] table with `key` and `chain`: the replication link "
        "uses the server's own certificate"));
  }
  if (!ssl->opts.clientca) {
    return Fail(ConfigError::configuration(
        "`replication.tls` needs `ssl.clientca`: both ends of the replication link check the "
        "other's certificate against it"));
  }
  // The names are copied, not moved, because the client listener still needs the same options
  // afterwards.
  repl.tls = ReplicationTls{ssl->opts.key, ssl->opts.chain, *ssl->opts.clientca};
  return {};
}

std::expected<std::optional<SslKeys>, ConfigError> read_ssl(const TableReader& root) {
  auto table = root.table("ssl");
  if (!table) return Fail(table.error());
  if (!*table) return std::nullopt;
  const TableReader& t = **table;
  SslKeys keys;
  auto key = t.require("key", t.string("key", "a string (file path)"));
  if (!key) return Fail(key.error());
  auto chain = t.require("chain", t.string("chain", "a string (file path)"));
  if (!chain) return Fail(chain.error());
  auto port = t.require("port", t.integer("port", U16_MAX, PORT_KIND));
  if (!port) return Fail(port.error());
  auto only = t.boolean("only");
  if (!only) return Fail(only.error());
  auto clientca = t.string("clientca", "a string (file path)");
  if (!clientca) return Fail(clientca.error());
  // The key and chain are known to be present at this point, while `clientca` is moved as an
  // optional and may be empty. The port cast is lossless, as the value is at most 65535.
  keys.opts = SslOpts{std::move(*key), std::move(*chain), static_cast<std::uint16_t>(*port),
                      std::move(*clientca)};
  keys.only = only->value_or(false);
  return keys;
}

}  // namespace

std::expected<ParsedConfig, ConfigError> config_from_toml(std::string_view text,
                                                          std::string_view source_name) {
  // Declared outside the try block because the table readers refer into it until the function
  // returns.
  toml::table doc;
  try {
    doc = toml::parse(text, source_name);
  } catch (const toml::parse_error& e) {
    // The parser reports bad TOML by throwing; it is turned into the same kind of error value as a
    // bad key, so callers have one way to handle both.
    return Fail(ConfigError::syntax(std::string(e.description()) + where(e.source())));
  }
  TableReader root(doc, "");
  auto server = read_server(root);
  if (!server) return Fail(server.error());
  auto bgsave = read_bgsave(root);
  if (!bgsave) return Fail(bgsave.error());
  auto snapshot = read_snapshot(root);
  if (!snapshot) return Fail(snapshot.error());
  auto ssl = read_ssl(root);
  if (!ssl) return Fail(ssl.error());
  auto writelog = read_writelog(root);
  if (!writelog) return Fail(writelog.error());
  auto metrics = read_metrics(root);
  if (!metrics) return Fail(metrics.error());
  auto replication = read_replication(root);
  if (!replication) return Fail(replication.error());
  if (auto ok = check_replication(*replication); !ok) return Fail(ok.error());
  // Has to follow both read_ssl and check_replication, and to precede the moves of the SSL options
  // below.
  if (auto ok = replication_tls(*replication, *ssl); !ok) return Fail(ok.error());
  auto cluster = read_cluster(root);
  if (!cluster) return Fail(cluster.error());
  if (*cluster) {
    if (auto ok = check_cluster(*replication, metrics->has_value(), **cluster); !ok) {
      return Fail(ok.error());
    }
  }

  // The warning comes before the remaining checks, so a file with BGSAVE off and a zero snapshot
  // interval logs it and is then refused.
  if (!bgsave->enabled) {
    logging::get("kord::config")
        .warn("BGSAVE is disabled: If this system crashes unexpectedly, it may lead to the loss "
              "of data");
  }
  if (snapshot->enabled && snapshot->enabled->every == 0) {
    return Fail(ConfigError::configuration("The snapshot duration has to be greater than 0!"));
  }
  // A zero interval is tolerated while BGSAVE is off, since it is not used then.
  if (bgsave->enabled && bgsave->every == 0) {
    return Fail(ConfigError::configuration("The BGSAVE duration has to be greater than 0!"));
  }
  // Clamping follows the zero checks and touches only intervals in use: an enabled 400000000 is
  // cut to MAX_DURATION_SECS, a disabled one stays as written.
  if (bgsave->enabled) bgsave->every = clamp_duration(bgsave->every, "BGSAVE");
  if (snapshot->enabled) {
    snapshot->enabled->every = clamp_duration(snapshot->enabled->every, "snapshot");
  }

  PortConfig ports = InsecureOnly{server->host, server->port};
  if (*ssl) {
    // `only = false` is read as "not only TLS": both listeners, as when the key is absent.
    if ((*ssl)->only) {
      // The plain port from `[server]` is dropped here, although the file must still give it.
      // Moving the options is fine, because nothing reads them after this.
      ports = SecureOnly{server->host, std::move((*ssl)->opts)};
    } else {
      ports = Multi{server->host, server->port, std::move((*ssl)->opts)};
    }
  }
  ParsedConfig cfg;
  cfg.bgsave = *bgsave;
  cfg.snapshot = *snapshot;
  cfg.ports = std::move(ports);
  cfg.maxcon = server->maxclient;
  cfg.noart = server->noart;
  // The key in the file is negative and the field positive, hence the inversion: an absent
  // `noloadboard` means that the board is loaded.
  cfg.load_board = !server->noloadboard;
  cfg.writelog = *writelog;
  cfg.metrics = *metrics;
  cfg.replication = std::move(*replication);
  cfg.cluster = std::move(*cluster);
  cfg.maxmemory = server->maxmemory;
  return cfg;
}

// The path serves twice, to open the file and as the source name given to the parser. A read
// failure returns before any parsing.
std::expected<ParsedConfig, ConfigError> config_from_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return Fail(text.error());
  return config_from_toml(*text, path);
}

}  // namespace kord::config
