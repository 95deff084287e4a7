// The TOML configuration file: tables, defaults, refusals with the key named, and the checks.

#include "config/from_file.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace kord::config {
namespace {

HostAddr addr(const char* text) { return *HostAddr::parse(text); }

ParsedConfig parse_ok(std::string_view toml) {
  auto cfg = config_from_toml(toml, "kord.toml");
  if (!cfg) {
    ADD_FAILURE() << cfg.error().display();
    return {};
  }
  return *cfg;
}

constexpr std::string_view SERVER = "[server]\nhost = \"127.0.0.1\"\nport = 2003\n";

TEST(ConfigFile, MinimalServerTableTakesDefaultsForTheRest) {
  EXPECT_EQ(parse_ok(SERVER), ParsedConfig{});
}

TEST(ConfigFile, EveryKeyIsRead) {
  auto cfg = parse_ok(R"(
[server]
host = "::1"
port = 4000
noart = true
noloadboard = true
maxclient = 7

[bgsave]
enabled = true
every = 30

[snapshot]
every = 600
atmost = 4
failsafe = false

[ssl]
key = "/etc/kord/key.pem"
chain = "/etc/kord/chain.pem"
port = 4001
only = true
clientca = "/etc/kord/clients.pem"

[metrics]
listen = "[::1]:9100"
)");
  ParsedConfig expected;
  expected.ports = SecureOnly{addr("::1"), SslOpts{"/etc/kord/key.pem", "/etc/kord/chain.pem", 4001,
                                                   "/etc/kord/clients.pem"}};
  expected.bgsave = {true, 30};
  expected.snapshot.enabled = SnapshotConfig::Enabled{600, 4, false};
  expected.maxcon = 7;
  expected.noart = true;
  expected.load_board = false;
  expected.metrics = MetricsConfig{HostPort{addr("::1"), 9100}};
  EXPECT_EQ(cfg, expected);
}

TEST(ConfigFile, SslTableSelectsTheListeners) {
  struct Case {
    const char* only_line;
    PortConfig expected;
  };
  const SslOpts ssl{"k.pem", "c.pem", 2100};
  const HostAddr host = addr("10.1.2.3");
  const Case cases[] = {
      {"", Multi{host, 2003, ssl}},
      {"only = false\n", Multi{host, 2003, ssl}},
      {"only = true\n", SecureOnly{host, ssl}},
      {"clientca = \"ca.pem\"\n", Multi{host, 2003, SslOpts{"k.pem", "c.pem", 2100, "ca.pem"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.only_line);
    std::string toml = "[server]\nhost = \"10.1.2.3\"\nport = 2003\n[ssl]\nkey = \"k.pem\"\n"
                       "chain = \"c.pem\"\nport = 2100\n";
    toml += c.only_line;
    EXPECT_EQ(parse_ok(toml).ports, c.expected);
  }
}

TEST(ConfigFile, UnknownKeysAndTablesAreIgnored) {
  auto cfg = parse_ok(
      "[server]\nhost = \"127.0.0.1\"\nport = 2003\ncolour = \"blue\"\n[bgsave]\nspeed = 3\n"
      "[extra]\nanything = [1, 2]\n");
  EXPECT_EQ(cfg, ParsedConfig{});
}

TEST(ConfigFile, SnapshotFailsafeDefaultsToTrue) {
  std::string toml(SERVER);
  toml += "[snapshot]\nevery = 10\natmost = 0\n";
  auto cfg = parse_ok(toml);
  ASSERT_TRUE(cfg.snapshot.enabled);
  EXPECT_EQ(*cfg.snapshot.enabled, (SnapshotConfig::Enabled{10, 0, true}));
}

TEST(ConfigFile, BgsaveTableDefaults) {
  struct Case {
    const char* table;
    BgsaveConfig expected;
  };
  const Case cases[] = {
      {"[bgsave]\n", {true, 120}},
      {"[bgsave]\nevery = 9\n", {true, 9}},
      {"[bgsave]\nenabled = false\n", {false, 120}},
      {"[bgsave]\nenabled = false\nevery = 0\n", {false, 0}},
      {"[bgsave]\nevery = 400000000\n", {true, MAX_DURATION_SECS}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    std::string toml(SERVER);
    toml += c.table;
    EXPECT_EQ(parse_ok(toml).bgsave, c.expected);
  }
}

TEST(ConfigFile, DisabledBgsaveLogsTheFileWarning) {
  testing::LogCapture capture("kord::config");
  std::string toml(SERVER);
  toml += "[bgsave]\nenabled = false\nevery = 0\n";
  parse_ok(toml);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"BGSAVE is disabled: If this system crashes unexpectedly, "
                                     "it may lead to the loss of data"});
}

struct Refusal {
  const char* toml;
  ConfigError expected;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.toml; }

class ConfigFileRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ConfigFileRefusal, NamesTheProblem) {
  auto cfg = config_from_toml(GetParam().toml, "kord.toml");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error(), GetParam().expected);
}

ConfigError syntax(const char* text) { return ConfigError::syntax(text); }
ConfigError configuration(const char* text) { return ConfigError::configuration(text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileRefusal,
    ::testing::Values(
        Refusal{"", syntax("missing table `server`")},
        Refusal{"[bgsave]\nenabled = true\n", syntax("missing table `server`")},
        Refusal{"server = 5\n",
                syntax("invalid type for `server`: expected a table, found an integer at line "
                       "1, column 10")},
        Refusal{"[server]\nport = 2003\n",
                syntax("missing field `host` in table `server` at line 1, column 1")},
        Refusal{"[server]\nhost = \"127.0.0.1\"\n",
                syntax("missing field `port` in table `server` at line 1, column 1")},
        Refusal{"[server]\nhost = \"localhost\"\nport = 1\n",
                syntax("invalid value for `server.host`: expected an IPv4 or IPv6 address at "
                       "line 2, column 8")},
        Refusal{"[server]\nhost = \"127.0.0.1 \"\nport = 1\n",
                syntax("invalid value for `server.host`: expected an IPv4 or IPv6 address at "
                       "line 2, column 8")},
        Refusal{"[server]\nhost = 127\nport = 1\n",
                syntax("invalid type for `server.host`: expected a string holding an IPv4 or "
                       "IPv6 address, found an integer at line 2, column 8")},
        Refusal{"[server]\nhost = \"::1\"\nport = 65536\n",
                syntax("invalid value 65536 for `server.port`: expected an integer from 0 to "
                       "65535 at line 3, column 8")},
        Refusal{"[server]\nhost = \"::1\"\nport = -1\n",
                syntax("invalid value -1 for `server.port`: expected an integer from 0 to 65535 "
                       "at line 3, column 8")},
        Refusal{"[server]\nhost = \"::1\"\nport = \"2003\"\n",
                syntax("invalid type for `server.port`: expected an integer from 0 to 65535, "
                       "found a string at line 3, column 8")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\nnoart = 1\n",
                syntax("invalid type for `server.noart`: expected a boolean, found an integer "
                       "at line 4, column 9")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\nnoloadboard = \"yes\"\n",
                syntax("invalid type for `server.noloadboard`: expected a boolean, found a "
                       "string at line 4, column 15")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[metrics]\nlisten = \"::1:9\"\n",
                syntax("invalid value for `metrics.listen`: expected HOST:PORT with an IPv4 "
                       "address or an IPv6 address in brackets at line 5, column 10")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[metrics]\n",
                syntax("missing field `listen` in table `metrics` at line 4, column 1")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\nmaxclient = -3\n",
                syntax("invalid value -3 for `server.maxclient`: expected a non-negative integer "
                       "at line 4, column 13")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[bgsave]\nevery = 1.5\n",
                syntax("invalid type for `bgsave.every`: expected a non-negative integer, found "
                       "a floating-point number at line 5, column 9")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[snapshot]\natmost = 1\n",
                syntax("missing field `every` in table `snapshot` at line 4, column 1")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[snapshot]\nevery = 1\n",
                syntax("missing field `atmost` in table `snapshot` at line 4, column 1")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[ssl]\nchain = \"c\"\nport = 1\n",
                syntax("missing field `key` in table `ssl` at line 4, column 1")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[ssl]\nkey = \"k\"\nchain = \"c\"\n",
                syntax("missing field `port` in table `ssl` at line 4, column 1")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[ssl]\nkey = \"k\"\nchain = \"c\"\nport = "
                "1\nonly = \"yes\"\n",
                syntax("invalid type for `ssl.only`: expected a boolean, found a string at line "
                       "8, column 8")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[ssl]\nkey = \"k\"\nchain = \"c\"\nport = "
                "1\nclientca = 5\n",
                syntax("invalid type for `ssl.clientca`: expected a string (file path), found an "
                       "integer at line 8, column 12")},
        // The zero checks: snapshots first, then BGSAVE.
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[snapshot]\nevery = 0\natmost = 1\n",
                configuration("The snapshot duration has to be greater than 0!")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[bgsave]\nevery = 5\n[snapshot]\nevery = "
                "0\natmost = 1\n",
                configuration("The snapshot duration has to be greater than 0!")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[bgsave]\nevery = 0\n[snapshot]\nevery = "
                "0\natmost = 1\n",
                configuration("The snapshot duration has to be greater than 0!")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[bgsave]\nevery = 0\n",
                configuration("The BGSAVE duration has to be greater than 0!")}));

TEST(ConfigFile, TomlReaderErrorsAreSyntaxErrorsWithAPosition) {
  struct Case {
    const char* toml;
    const char* position;
  };
  const Case cases[] = {
      {"[server]\nhost = \"::1\"\nhost = \"::2\"\nport = 1\n", "at line 3"},
      {"[server]\nhost = \n", "at line 2"},
      {"[server\n", "at line 1"},
      {"[server]\nhost = \"\xff\"\n", "at line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto cfg = config_from_toml(c.toml, "kord.toml");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().kind, ConfigError::Kind::SyntaxError);
    EXPECT_NE(cfg.error().message.find(c.position), std::string::npos) << cfg.error().message;
    EXPECT_TRUE(cfg.error().display().starts_with("syntax error in configuration file: "));
    EXPECT_TRUE(cfg.error().display().ends_with("\n"));
  }
}

TEST(ConfigErrorDisplay, EachVariantHasItsText) {
  EXPECT_EQ(ConfigError::os("Permission denied").display(), "error: Permission denied\n");
  EXPECT_EQ(ConfigError::syntax("bad").display(), "syntax error in configuration file: bad\n");
  EXPECT_EQ(ConfigError::configuration("m").display(), "Configuration error: m");
  EXPECT_EQ(ConfigError::argument("m").display(), "Argument error: m");
}

}  // namespace
}  // namespace kord::config

namespace kord::config {
namespace {

TEST(ConfigFile, ReplicationTable) {
  struct Case {
    const char* table;
    ReplicationConfig expected;
  };
  const Case cases[] = {
      {"", ReplicationConfig{}},
      {"[replication]\n", ReplicationConfig{}},
      {"[replication]\nlisten = \"127.0.0.1:7000\"\nsyncreplicas = 1\nsynctimeout = 250\n",
       ReplicationConfig{HostPort{addr("127.0.0.1"), 7000}, std::nullopt, 1, 250}},
      {"[replication]\nprimary = \"[::1]:7000\"\n",
       ReplicationConfig{std::nullopt, HostPort{addr("::1"), 7000}, 0, 1000}},
      {"[writelog]\nmode = \"always\"\n[replication]\nlisten = \"[::1]:7000\"\n",
       ReplicationConfig{HostPort{addr("::1"), 7000}, std::nullopt, 0, 1000}},
      // A replica with its own write log.
      {"[writelog]\nmode = \"always\"\n[replication]\nprimary = \"[::1]:7000\"\n",
       ReplicationConfig{std::nullopt, HostPort{addr("::1"), 7000}, 0, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(parse_ok(std::string(SERVER) + c.table).replication, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replication, ConfigFileRefusal,
    ::testing::Values(
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[replication]\nlisten = \"::1:9\"\n",
                syntax("invalid value for `replication.listen`: expected HOST:PORT with an IPv4 "
                       "address or an IPv6 address in brackets at line 5, column 10")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[replication]\nprimary = 7000\n",
                syntax("invalid type for `replication.primary`: expected a string "
                       "\"HOST:PORT\", found an integer at line 5, column 11")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[replication]\nsynctimeout = 0\n",
                syntax("invalid value 0 for `replication.synctimeout`: expected an integer from "
                       "1 to 315360000000 (milliseconds) at line 5, column 15")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[replication]\nsyncreplicas = -1\n",
                syntax("invalid value -1 for `replication.syncreplicas`: expected a "
                       "non-negative integer at line 5, column 16")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[replication]\nlisten = \"[::1]:1\"\n"
                "primary = \"[::1]:2\"\n",
                configuration("A server is either a primary or a replica: set "
                              "`replication.listen` or `replication.primary`, not both")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[replication]\nsyncreplicas = 1\n",
                configuration("`replication.syncreplicas` needs `replication.listen`: only a "
                              "primary waits for its replicas")}));

}  // namespace
}  // namespace kord::config
