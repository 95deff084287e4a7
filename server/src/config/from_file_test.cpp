// The TOML configuration file: tables, defaults, refusals with the key named, and the checks.

#include "config/from_file.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace kord::config {
namespace {

// Dereferences without a check, so it is meant for literals that are known to be valid addresses.
HostAddr addr(const char* text) { return *HostAddr::parse(text); }

// For files that should be accepted. A refusal is recorded as a test failure together with the
// error text, and a default ParsedConfig is returned so that the calling test can carry on and
// still compare something.
ParsedConfig parse_ok(std::string_view toml) {
  auto cfg = config_from_toml(toml, "kord.toml");
  if (!cfg) {
    ADD_FAILURE() << cfg.error().display();
    return {};
  }
  return *cfg;
}

// The smallest file that is accepted, with values equal to the built-in defaults. It ends inside
// the `[server]` table: a bare key appended to it becomes a server key, while an appended
// `[table]` header opens a new table. The tests below use both ways.
constexpr std::string_view SERVER = "[server]\nhost = \"127.0.0.1\"\nport = 2003\n";

// Comparing with a default-constructed ParsedConfig pins two things at once: an absent table or
// key yields the same value as the struct's own default, and SERVER itself names the default host
// and port. A new field whose reader falls back to something other than its member default makes
// this fail.
TEST(ConfigFile, MinimalServerTableTakesDefaultsForTheRest) {
  EXPECT_EQ(parse_ok(SERVER), ParsedConfig{});
}

// Reads several tables from one text, which also shows that keys of the same name, such as `every`
// in `[bgsave]` and `[snapshot]` or `port` in `[server]` and `[ssl]`, do not get mixed up.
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
  // The plain port 4000 appears nowhere in the expected value, because `only = true` leaves the
  // TLS listener on 4001 as the only one.
  expected.ports = SecureOnly{addr("::1"), SslOpts{"/etc/kord/key.pem", "/etc/kord/chain.pem", 4001,
                                                   "/etc/kord/clients.pem"}};
  expected.bgsave = {true, 30};
  expected.snapshot.enabled = SnapshotConfig::Enabled{600, 4, false};
  expected.maxcon = 7;
  expected.noart = true;
  // `noloadboard = true` in the file turns up inverted in this field.
  expected.load_board = false;
  expected.metrics = MetricsConfig{HostPort{addr("::1"), 9100}};
  EXPECT_EQ(cfg, expected);
}

// Pins how `[ssl]` changes the listeners: adding the table keeps the plain port and adds a TLS
// one, and only an explicit `only = true` removes the plain one. The first two cases show that
// `only = false` and an absent key mean the same.
TEST(ConfigFile, SslTableSelectsTheListeners) {
  struct Case {
    const char* only_line;
    PortConfig expected;
  };
  // Built without a fourth member, so the client CA is expected to be empty unless the file names
  // one, as the last case does.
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
    // The text so far ends inside `[ssl]`, so the line added here becomes a key of that table.
    toml += c.only_line;
    EXPECT_EQ(parse_ok(toml).ports, c.expected);
  }
}

// Covers an unknown key in a known table, a known table that holds nothing but an unknown key, and
// an unknown table. The result has to equal the plain defaults, so the stray entries neither fail
// nor have a side effect. A misspelt optional key therefore passes silently.
TEST(ConfigFile, UnknownKeysAndTablesAreIgnored) {
  auto cfg = parse_ok(
      "[server]\nhost = \"127.0.0.1\"\nport = 2003\ncolour = \"blue\"\n[bgsave]\nspeed = 3\n"
      "[extra]\nanything = [1, 2]\n");
  EXPECT_EQ(cfg, ParsedConfig{});
}

// `atmost = 0` is used on purpose: unlike `every`, it may be zero, and it has to arrive as 0
// rather than be replaced by a default.
TEST(ConfigFile, SnapshotFailsafeDefaultsToTrue) {
  std::string toml(SERVER);
  toml += "[snapshot]\nevery = 10\natmost = 0\n";
  auto cfg = parse_ok(toml);
  // A fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(cfg.snapshot.enabled);
  EXPECT_EQ(*cfg.snapshot.enabled, (SnapshotConfig::Enabled{10, 0, true}));
}

// The default interval is 120. An `enabled = false` keeps whatever interval is given, even 0,
// which would be refused if BGSAVE were on. The last case is above the limit and comes back as
// MAX_DURATION_SECS instead of as an error.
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

// The same text as one of the cases above, this time for its log output. The expected list holds
// exactly one line, so an additional message on this logger, for example about the zero interval,
// would fail the test.
TEST(ConfigFile, DisabledBgsaveLogsTheFileWarning) {
  // Has to exist before the parse, since the warning is written during it.
  testing::LogCapture capture("kord::config");
  std::string toml(SERVER);
  toml += "[bgsave]\nenabled = false\nevery = 0\n";
  parse_ok(toml);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"BGSAVE is disabled: If this system crashes unexpectedly, "
                                     "it may lead to the loss of data"});
}

// One refused file and the exact error it must give. The parameterised suite below runs over lists
// of these, which are added in groups further down, next to the tests for the same table.
struct Refusal {
  const char* toml;
  ConfigError expected;
};

// GoogleTest finds this through the argument's namespace and uses it to show the parameter, so a
// failing case is identified by its TOML text instead of a dump of the struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.toml; }

class ConfigFileRefusal : public ::testing::TestWithParam<Refusal> {};

// Compares whole errors, not fragments, so a change of wording in the reader has to be repeated in
// the cases. Only the refusal is looked at; log output plays no part.
TEST_P(ConfigFileRefusal, NamesTheProblem) {
  auto cfg = config_from_toml(GetParam().toml, "kord.toml");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error(), GetParam().expected);
}

// Short names that keep the case lists readable. The choice between the two matters: syntax errors
// concern the TOML or a single key, configuration errors a value or combination that is well
// formed but not allowed.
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

// Feeds texts that the TOML parser itself rejects: a key given twice, a key without a value, an
// unclosed table header and a byte that cannot occur in UTF-8. The wording belongs to toml++, so
// only the kind of error and the line are compared, which keeps the test independent of its
// phrasing.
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
    // Searches for the line alone, without the column. The full message is printed on failure,
    // because the search result by itself would say nothing useful.
    EXPECT_NE(cfg.error().message.find(c.position), std::string::npos) << cfg.error().message;
    // These two checks pin the frame that display() puts around the parser's text: a fixed prefix
    // and a closing line break.
    EXPECT_TRUE(cfg.error().display().starts_with("syntax error in configuration file: "));
    EXPECT_TRUE(cfg.error().display().ends_with("\n"));
  }
}

// The four kinds differ in more than their prefix: OS and syntax errors end with a line break,
// configuration and argument errors do not. Code that prints them depends on that, so it is fixed
// here character by character.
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

// The expected values are given by position: listen, primary, syncreplicas, synctimeout, backlog.
// Where the later ones are left out, the defaults of ReplicationConfig fill in, so these cases
// also check that the reader and the struct agree on them.
TEST(ConfigFile, ReplicationTable) {
  struct Case {
    const char* table;
    ReplicationConfig expected;
  };
  // An empty `[replication]` table equals an absent one. A table with only a `backlog` is accepted
  // although it names no role. "2G" becomes 2 * 2^30 = 2147483648 bytes, while the bare 4096 is
  // taken as bytes. 1000 is the default timeout in milliseconds.
  const Case cases[] = {
      {"", ReplicationConfig{}},
      {"[replication]\n", ReplicationConfig{}},
      {"[replication]\nlisten = \"127.0.0.1:7000\"\nsyncreplicas = 1\nsynctimeout = 250\n",
       ReplicationConfig{HostPort{addr("127.0.0.1"), 7000}, std::nullopt, 1, 250}},
      {"[replication]\nprimary = \"[::1]:7000\"\n",
       ReplicationConfig{std::nullopt, HostPort{addr("::1"), 7000}, 0, 1000}},
      {"[replication]\nbacklog = \"2G\"\n",
       ReplicationConfig{std::nullopt, std::nullopt, 0, 1000, std::uint64_t{2} << 30}},
      {"[replication]\nbacklog = 4096\n",
       ReplicationConfig{std::nullopt, std::nullopt, 0, 1000, 4096}},
      {"[writelog]\nmode = \"always\"\n[replication]\nlisten = \"[::1]:7000\"\n",
       ReplicationConfig{HostPort{addr("::1"), 7000}, std::nullopt, 0, 1000, DEFAULT_REPLICA_BACKLOG}},
      // A replica with its own write log.
      {"[writelog]\nmode = \"always\"\n[replication]\nprimary = \"[::1]:7000\"\n",
       ReplicationConfig{std::nullopt, HostPort{addr("::1"), 7000}, 0, 1000, DEFAULT_REPLICA_BACKLOG}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // SERVER is a view and has to become a string before text can be appended to it.
    EXPECT_EQ(parse_ok(std::string(SERVER) + c.table).replication, c.expected);
  }
}

// Adds cases to the suite defined earlier; the prefix has to differ from the other groups so that
// the generated test names stay unique. The first seven concern a single key and carry a position:
// `synctimeout = 0` has 14 characters before the value, hence column 15. The last two concern
// combinations and have none. "64 M" fails because of the space between digits and suffix, and
// `backlog = 1.5` is a wrong type rather than a wrong value.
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
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[replication]\nbacklog = 0\n",
                syntax("invalid value for `replication.backlog`: expected a size of at least 1 "
                       "byte (an integer, or a string of digits with an optional K, M, G or "
                       "T suffix) at line 5, column 11")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[replication]\nbacklog = \"64 M\"\n",
                syntax("invalid value for `replication.backlog`: expected a size of at least 1 "
                       "byte (an integer, or a string of digits with an optional K, M, G or "
                       "T suffix) at line 5, column 11")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[replication]\nbacklog = 1.5\n",
                syntax("invalid type for `replication.backlog`: expected a size of at least 1 "
                       "byte (an integer, or a string of digits with an optional K, M, G or "
                       "T suffix), found a floating-point number at line 5, column 11")},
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

// A complete `[ssl]` table including the client CA, which replication over TLS requires. It starts
// with its own header, so it can follow SERVER directly and be followed by another table.
constexpr std::string_view SSL_WITH_CA =
    "[ssl]\nkey = \"k.pem\"\nchain = \"c.pem\"\nport = 2004\nclientca = \"ca.pem\"\n";

// The replication link has no file keys of its own; the names have to come out of `[ssl]`. Both
// roles are tried, since a primary and a replica need the same three files. The third case keeps
// the `[ssl]` table but sets `tls = false`, which shows that having certificates does not switch
// TLS on for the link.
TEST(ConfigFile, ReplicationTlsTakesTheSslFiles) {
  struct Case {
    // Owns its text, because the cases are joined at run time; a view or pointer would refer to a
    // temporary that is gone by the time the loop runs.
    std::string table;
    ReplicationConfig expected;
  };
  const Case cases[] = {
      {std::string(SSL_WITH_CA) + "[replication]\nlisten = \"127.0.0.1:7000\"\ntls = true\n",
       ReplicationConfig{HostPort{addr("127.0.0.1"), 7000}, std::nullopt, 0, 1000, DEFAULT_REPLICA_BACKLOG,
                         ReplicationTls{"k.pem", "c.pem", "ca.pem"}}},
      {std::string(SSL_WITH_CA) + "[replication]\nprimary = \"[::1]:7000\"\ntls = true\n",
       ReplicationConfig{std::nullopt, HostPort{addr("::1"), 7000}, 0, 1000, DEFAULT_REPLICA_BACKLOG,
                         ReplicationTls{"k.pem", "c.pem", "ca.pem"}}},
      {std::string(SSL_WITH_CA) + "[replication]\nlisten = \"127.0.0.1:7000\"\ntls = false\n",
       ReplicationConfig{HostPort{addr("127.0.0.1"), 7000}, std::nullopt, 0, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Only the replication part is compared; what the same `[ssl]` table does to the listeners is
    // covered by another test.
    EXPECT_EQ(parse_ok(std::string(SERVER) + c.table).replication, c.expected);
  }
}

// Each of the last three cases leaves out one requirement and meets those that are checked before
// it, so the expected message is the one for the missing piece. The second has an address but no
// `[ssl]`, the third has `[ssl]` without a client CA, and the fourth has complete TLS files but no
// link to secure. The first fails earlier, while the key is read, since 1 is not a boolean.
INSTANTIATE_TEST_SUITE_P(
    ReplicationTls, ConfigFileRefusal,
    ::testing::Values(
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[replication]\nlisten = \"[::1]:2\"\n"
                "tls = 1\n",
                syntax("invalid type for `replication.tls`: expected a boolean, found an integer "
                       "at line 6, column 7")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[replication]\nlisten = \"[::1]:2\"\n"
                "tls = true\n",
                configuration("`replication.tls` needs the [ssl] table with `key` and `chain`: "
                              "the replication link uses the server's own certificate")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[ssl]\nkey = \"k\"\nchain = \"c\"\n"
                "port = 2\n[replication]\nprimary = \"[::1]:2\"\ntls = true\n",
                configuration("`replication.tls` needs `ssl.clientca`: both ends of the "
                              "replication link check the other's certificate against it")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\n[ssl]\nkey = \"k\"\nchain = \"c\"\n"
                "port = 2\nclientca = \"ca\"\n[replication]\ntls = true\n",
                configuration("`replication.tls` needs `replication.listen` or "
                              "`replication.primary`: it secures the replication link")}));

}  // namespace
}  // namespace kord::config

namespace kord::config {
namespace {

// The companions cluster mode needs in a file.
constexpr std::string_view CLUSTER_BASE =
    "[server]\nhost = \"127.0.0.1\"\nport = 2003\n[metrics]\nlisten = \"127.0.0.1:9100\"\n"
    "[replication]\nlisten = \"127.0.0.1:7000\"\n";

// Covers accepted cluster tables, first with only the mandatory keys and then with the optional
// `group` and `ttl` as well.
TEST(ConfigFile, ClusterTable) {
  struct Case {
    const char* table;
    std::vector<HostPort> etcd;
    std::string group;
    std::uint64_t ttl;
  };
  // The first case expects the defaults, group "kord" and a ttl of 5. The second uses the lowest
  // ttl allowed, 2, and two endpoints that must come back in the order of the file. One of them is
  // an IPv6 address with a closing slash, which is accepted and leaves no trace in the result.
  const Case cases[] = {
      {"[cluster]\netcd = [\"http://127.0.0.1:2379\"]\nadvertise = \"127.0.0.1:2003\"\n",
       {{addr("127.0.0.1"), 2379}}, "kord", 5},
      {"[cluster]\netcd = [\"http://127.0.0.2:1\", \"http://[::1]:2/\"]\n"
       "advertise = \"127.0.0.1:2003\"\ngroup = \"g-2\"\nttl = 2\n",
       {{addr("127.0.0.2"), 1}, {addr("::1"), 2}}, "g-2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const auto cfg = parse_ok(std::string(CLUSTER_BASE) + c.table);
    // Stops the test if the table was not read, because the checks after it dereference the
    // optional.
    ASSERT_TRUE(cfg.cluster);
    EXPECT_EQ(cfg.cluster->etcd, c.etcd);
    EXPECT_EQ(cfg.cluster->group, c.group);
    EXPECT_EQ(cfg.cluster->ttl, c.ttl);
    EXPECT_EQ(cfg.cluster->advertise, (HostPort{addr("127.0.0.1"), 2003}));
    // An omitted `replicaadvertise` stays empty in the result; the reader does not fill in an
    // address derived from the other keys.
    EXPECT_EQ(cfg.cluster->replicaadvertise, std::nullopt);
  }
  // Without the table there is no cluster mode, even though `[metrics]` and a replication address,
  // which it would need, are both present.
  EXPECT_EQ(parse_ok(CLUSTER_BASE).cluster, std::nullopt);
}

// Here `replication.listen` and `cluster.advertise` are both wildcards, a combination that is
// refused unless `replicaadvertise` gives an address the other members can reach. The text is
// written out in full because CLUSTER_BASE already contains a `[replication]` table with a
// concrete address, and TOML does not allow a table to be defined twice.
TEST(ConfigFile, ClusterReplicationAddressAndSyncedLog) {
  const auto given = parse_ok(
      "[server]\nhost = \"127.0.0.1\"\nport = 2003\n[metrics]\nlisten = \"127.0.0.1:9100\"\n"
      "[replication]\nlisten = \"0.0.0.0:7000\"\n[writelog]\nmode = \"always\"\n"
      "[cluster]\netcd = [\"http://127.0.0.1:2379\"]\nadvertise = \"0.0.0.0:2003\"\n"
      "replicaadvertise = \"[fd00::2]:7000\"\n");
  ASSERT_TRUE(given.cluster);
  EXPECT_EQ(given.cluster->replicaadvertise, (HostPort{addr("fd00::2"), 7000}));
  // Shows that the write log setting is read as usual alongside cluster mode.
  EXPECT_EQ(given.writelog, WritelogMode::Always);
}

// Adds the header as well, so a case consists of the keys alone and its first key is always on the
// line after that header.
std::string with_cluster_table(const char* table) {
  return std::string(CLUSTER_BASE) + "[cluster]\n" + table;
}

TEST(ConfigFile, ClusterRefusalsNameTheKey) {
  struct Case {
    // A string rather than a pointer, as many cases are put together by with_cluster_table and
    // must outlive that call.
    std::string toml;
    ConfigError expected;
  };
  // CLUSTER_BASE is 7 lines long: "[cluster]" is line 8, the first key line 9.
  const Case cases[] = {
      {with_cluster_table("advertise = \"127.0.0.1:1\"\n"),
       syntax("missing field `etcd` in table `cluster` at line 8, column 1")},
      {with_cluster_table("etcd = \"http://127.0.0.1:2379\"\nadvertise = \"127.0.0.1:1\"\n"),
       syntax("invalid type for `cluster.etcd`: expected an array of strings "
              "\"http://HOST:PORT\", found a string at line 9, column 8")},
      {with_cluster_table("etcd = []\nadvertise = \"127.0.0.1:1\"\n"),
       syntax("invalid value for `cluster.etcd`: expected at least one endpoint at line 9, "
              "column 8")},
      {with_cluster_table("etcd = [\"http://127.0.0.1:1\", 5]\nadvertise = \"127.0.0.1:1\"\n"),
       syntax("invalid type for `cluster.etcd`: expected an array of strings "
              "\"http://HOST:PORT\", found an integer at line 9, column 31")},
      {with_cluster_table("etcd = [\"http://etcd:2379\"]\nadvertise = \"127.0.0.1:1\"\n"),
       syntax("invalid value for `cluster.etcd`: expected http://HOST:PORT with an IPv4 address "
              "or an IPv6 address in brackets at line 9, column 9")},
      {with_cluster_table("etcd = [\"http://127.0.0.1:1\"]\n"),
       syntax("missing field `advertise` in table `cluster` at line 8, column 1")},
      {with_cluster_table("etcd = [\"http://127.0.0.1:1\"]\nadvertise = \"127.0.0.1:0\"\n"),
       syntax("invalid value for `cluster.advertise`: expected a port from 1 to 65535 at line "
              "10, column 13")},
      {with_cluster_table("etcd = [\"http://127.0.0.1:1\"]\nadvertise = \"127.0.0.1:1\"\n"
                          "group = \"a b\"\n"),
       syntax("invalid value for `cluster.group`: expected 1 to 64 letters, digits, '-', '_' or "
              "'.' at line 11, column 9")},
      {with_cluster_table("etcd = [\"http://127.0.0.1:1\"]\nadvertise = \"127.0.0.1:1\"\n"
                          "ttl = 1\n"),
       syntax("invalid value 1 for `cluster.ttl`: expected an integer from 2 to 3600 (seconds) "
              "at line 11, column 7")},
      {with_cluster_table("etcd = [\"http://127.0.0.1:1\"]\nadvertise = \"127.0.0.1:1\"\n"
                          "ttl = 3601\n"),
       syntax("invalid value 3601 for `cluster.ttl`: expected an integer from 2 to 3600 "
              "(seconds) at line 11, column 7")},
      {"[server]\nhost = \"127.0.0.1\"\nport = 2003\n[metrics]\nlisten = \"127.0.0.1:9100\"\n"
       "[cluster]\netcd = [\"http://127.0.0.1:1\"]\nadvertise = \"127.0.0.1:1\"\n",
       configuration("`[cluster]` needs `replication.listen`: any member of the group may "
                     "become the primary that the others replicate")},
      {"[server]\nhost = \"127.0.0.1\"\nport = 2003\n[metrics]\nlisten = \"127.0.0.1:9100\"\n"
       "[replication]\nprimary = \"127.0.0.1:7000\"\n"
       "[cluster]\netcd = [\"http://127.0.0.1:1\"]\nadvertise = \"127.0.0.1:1\"\n",
       configuration("In cluster mode the group elects its primary: `[cluster]` cannot be used "
                     "with `replication.primary`")},
      {"[server]\nhost = \"127.0.0.1\"\nport = 2003\n[replication]\nlisten = \"127.0.0.1:7000\"\n"
       "[cluster]\netcd = [\"http://127.0.0.1:1\"]\nadvertise = \"127.0.0.1:1\"\n",
       configuration("`[cluster]` needs `metrics.listen`: the proxy's health checks are "
                     "answered there")},
      {with_cluster_table("etcd = [\"http://127.0.0.1:1\"]\nadvertise = \"127.0.0.1:1\"\n"
                          "replicaadvertise = \"127.0.0.1\"\n"),
       syntax("invalid value for `cluster.replicaadvertise`: expected HOST:PORT with an IPv4 "
              "address or an IPv6 address in brackets at line 11, column 20")},
      {with_cluster_table("etcd = [\"http://127.0.0.1:1\"]\nadvertise = \"127.0.0.1:1\"\n"
                          "replicaadvertise = \"127.0.0.1:0\"\n"),
       syntax("invalid value for `cluster.replicaadvertise`: expected a port from 1 to 65535 at "
              "line 11, column 20")},
      {with_cluster_table("etcd = [\"http://127.0.0.1:1\"]\nadvertise = \"127.0.0.1:1\"\n"
                          "replicaadvertise = \"[::]:7000\"\n"),
       syntax("invalid value for `cluster.replicaadvertise`: expected an address the other "
              "members can connect to, not a wildcard such as 0.0.0.0 or [::] at line 11, "
              "column 20")},
      {"[server]\nhost = \"127.0.0.1\"\nport = 2003\n[metrics]\nlisten = \"127.0.0.1:9100\"\n"
       "[replication]\nlisten = \"0.0.0.0:7000\"\n"
       "[cluster]\netcd = [\"http://127.0.0.1:1\"]\nadvertise = \"0.0.0.0:1\"\n",
       configuration("`replication.listen` and `cluster.advertise` both name a wildcard "
                     "address: set `cluster.replicaadvertise = \"HOST:PORT\"`, the replication "
                     "address the other members connect to")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto cfg = config_from_toml(c.toml, "kord.toml");
    ASSERT_FALSE(cfg);
    // Compares the displayed text. The kind of error is still covered, since syntax and
    // configuration errors start with different prefixes, and a failure prints readable text.
    EXPECT_EQ(cfg.error().display(), c.expected.display());
  }
}

}  // namespace
}  // namespace kord::config

namespace kord::config {
namespace {

// The key may hold an integer or text, and both forms have to give the same number of bytes.
TEST(ConfigFile, MaxmemoryAsSizeTextOrBytes) {
  struct Case {
    const char* line;
    std::optional<std::uint64_t> expected;
  };
  // An absent key stays empty while 0 is kept as a value, so the two can be told apart later.
  // Suffixes are powers of 1024: "512M" is 512 * 2^20 = 536870912. The lower-case "2g" shows that
  // the case of the suffix does not matter.
  const Case cases[] = {
      {"", std::nullopt},
      {"maxmemory = 0\n", 0},
      {"maxmemory = 123456\n", 123456},
      {"maxmemory = \"0\"\n", 0},
      {"maxmemory = \"512M\"\n", 512ull << 20},
      {"maxmemory = \"2g\"\n", 2ull << 30},
      {"maxmemory = \"1T\"\n", 1ull << 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The line is appended straight after SERVER's last key, so it lands in the `[server]` table
    // without a header of its own.
    EXPECT_EQ(parse_ok(std::string(SERVER) + c.line).maxmemory, c.expected);
  }
}

// One case for each way through the size reader. "1.5G" is text that does not parse, and is quoted
// in the message because it was a string. -5 is an integer and fails the range check, so it
// appears without quotes. `true` is neither and is reported as a wrong type. In all three the
// value starts at column 13, after the 12 characters of `maxmemory = `.
INSTANTIATE_TEST_SUITE_P(
    Memory, ConfigFileRefusal,
    ::testing::Values(
        Refusal{"[server]\nhost = \"::1\"\nport = 1\nmaxmemory = \"1.5G\"\n",
                syntax("invalid value \"1.5G\" for `server.maxmemory`: expected a size in bytes "
                       "(an integer, or a string of digits with an optional suffix K, M, G or T) "
                       "at line 4, column 13")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\nmaxmemory = -5\n",
                syntax("invalid value -5 for `server.maxmemory`: expected a size in bytes (an "
                       "integer, or a string of digits with an optional suffix K, M, G or T) at "
                       "line 4, column 13")},
        Refusal{"[server]\nhost = \"::1\"\nport = 1\nmaxmemory = true\n",
                syntax("invalid type for `server.maxmemory`: expected a size in bytes (an "
                       "integer, or a string of digits with an optional suffix K, M, G or T), "
                       "found a boolean at line 4, column 13")}));

}  // namespace
}  // namespace kord::config
