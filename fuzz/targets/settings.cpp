// The server's TOML settings file, parsed and checked, on arbitrary file contents.
//
// Properties checked besides the sanitizers':
//   - a refusal is a syntax or configuration error with a message (never an OS error: nothing
//     is read from disk);
//   - accepted settings keep their invariants: enabled save and snapshot intervals lie in
//     1 ..= MAX_DURATION_SECS;
//   - the accepted settings written out as a settings file read back as the same settings.

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"
#include "config/from_file.h"
#include "logging/log.h"
#include "support/check.h"

namespace {

using namespace kord::config;

std::int64_t as_toml(std::uint64_t n) {
  // Every value read from a file fitted in TOML's 64-bit signed integers.
  FUZZ_CHECK(n <= static_cast<std::uint64_t>(INT64_MAX));
  return static_cast<std::int64_t>(n);
}

toml::table ssl_table(const SslOpts& ssl, bool only) {
  toml::table t{{"key", ssl.key},
                {"chain", ssl.chain},
                {"port", static_cast<std::int64_t>(ssl.port)},
                {"only", only}};
  if (ssl.clientca) t.insert("clientca", *ssl.clientca);
  return t;
}

// A size: sizes are read from strings too, which may hold more than TOML's integers do.
void insert_size(toml::table& t, std::string_view key, std::uint64_t n) {
  if (n <= static_cast<std::uint64_t>(INT64_MAX)) {
    t.insert(key, static_cast<std::int64_t>(n));
  } else {
    t.insert(key, std::to_string(n));
  }
}

// "127.0.0.1:7000", "[::1]:7000".
std::string host_port(const HostPort& at) {
  const std::string host = at.host.to_string();
  const bool v6 = at.host.family() == HostAddr::Family::V6;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(at.port);
}

const char* mode_name(WritelogMode mode) {
  switch (mode) {
    case WritelogMode::Off: return "off";
    case WritelogMode::Everysec: return "everysec";
    case WritelogMode::Always: return "always";
  }
  return "off";
}

// The tables added after the first release, each written only when it is not the default.
void write_later_tables(const ParsedConfig& cfg, toml::table& server, toml::table& doc) {
  if (!cfg.load_board) server.insert("noloadboard", true);
  if (cfg.maxmemory) insert_size(server, "maxmemory", *cfg.maxmemory);
  if (cfg.writelog != WritelogMode::Off) {
    doc.insert("writelog", toml::table{{"mode", mode_name(cfg.writelog)}});
  }
  if (cfg.metrics) doc.insert("metrics", toml::table{{"listen", host_port(cfg.metrics->listen)}});
  const ReplicationConfig& repl = cfg.replication;
  if (repl != ReplicationConfig{}) {
    toml::table t{{"syncreplicas", as_toml(repl.syncreplicas)},
                  {"synctimeout", as_toml(repl.synctimeout)}};
    insert_size(t, "backlog", repl.backlog);
    if (repl.listen) t.insert("listen", host_port(*repl.listen));
    if (repl.primary) t.insert("primary", host_port(*repl.primary));
    if (repl.tls) t.insert("tls", true);
    doc.insert("replication", std::move(t));
  }
  if (const auto& cluster = cfg.cluster) {
    toml::array etcd;
    for (const auto& at : cluster->etcd) etcd.push_back("http://" + host_port(at));
    toml::table t{{"etcd", std::move(etcd)},
                  {"group", cluster->group},
                  {"advertise", host_port(cluster->advertise)},
                  {"ttl", as_toml(cluster->ttl)}};
    if (cluster->replicaadvertise) {
      t.insert("replicaadvertise", host_port(*cluster->replicaadvertise));
    }
    doc.insert("cluster", std::move(t));
  }
}

std::string write_settings(const ParsedConfig& cfg) {
  toml::table server{{"noart", cfg.noart}, {"maxclient", as_toml(cfg.maxcon)}};
  toml::table doc;
  std::visit(
      [&](const auto& ports) {
        using T = std::decay_t<decltype(ports)>;
        server.insert("host", ports.host.to_string());
        if constexpr (std::is_same_v<T, InsecureOnly>) {
          server.insert("port", static_cast<std::int64_t>(ports.port));
        } else if constexpr (std::is_same_v<T, SecureOnly>) {
          // The plain port is not used when only TLS is served, but the key is required.
          server.insert("port", static_cast<std::int64_t>(DEFAULT_PORT));
          doc.insert("ssl", ssl_table(ports.ssl, true));
        } else {
          server.insert("port", static_cast<std::int64_t>(ports.port));
          doc.insert("ssl", ssl_table(ports.ssl, false));
        }
      },
      cfg.ports);
  write_later_tables(cfg, server, doc);
  doc.insert("server", std::move(server));
  doc.insert("bgsave",
             toml::table{{"enabled", cfg.bgsave.enabled}, {"every", as_toml(cfg.bgsave.every)}});
  if (const auto& snap = cfg.snapshot.enabled) {
    doc.insert("snapshot", toml::table{{"every", as_toml(snap->every)},
                                       {"atmost", as_toml(snap->atmost)},
                                       {"failsafe", snap->failsafe}});
  }
  // Plain quoted strings only: the reader's default writer puts a text that starts with a line
  // end into a multi-line string, whose first line end any reader then drops.
  std::ostringstream out;
  out << toml::toml_formatter(doc, toml::format_flags::none);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kord::logging::init("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = config_from_toml(text, "fuzz.toml");
  if (!cfg) {
    FUZZ_CHECK(cfg.error().kind == ConfigError::Kind::SyntaxError ||
               cfg.error().kind == ConfigError::Kind::ConfigurationError);
    FUZZ_CHECK(!cfg.error().message.empty());
    return 0;
  }
  if (cfg->bgsave.enabled) {
    FUZZ_CHECK(cfg->bgsave.every >= 1 && cfg->bgsave.every <= MAX_DURATION_SECS);
  }
  if (const auto& snap = cfg->snapshot.enabled) {
    FUZZ_CHECK(snap->every >= 1 && snap->every <= MAX_DURATION_SECS);
  }
  const std::string written = write_settings(*cfg);
  auto again = config_from_toml(written, "written.toml");
  if (!again) std::fprintf(stderr, "%s\n---\n%s\n", again.error().message.c_str(), written.c_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *cfg);
  return 0;
}
