// The command line: precedence of the sources, every refusal text and the order of the checks.

#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace kord::config {
namespace {

using Args = std::vector<std::string>;

// Builds an argv as a C main() would receive it. The arguments are taken by value because "kord"
// is inserted in front as argv[0] and because the char* entries need writable strings that stay
// alive during the call. For {"--port", "80"} argc is 3 and argv has four entries, the last one
// null.
std::expected<ConfigOutcome, ConfigError> run(Args args) {
  args.insert(args.begin(), "kord");
  std::vector<char*> argv;
  // Iterates by reference so that the pointers refer to the strings inside args; a copy would die
  // at the end of its iteration. Nothing may be added to args after this loop: a reallocation
  // moves the strings, and short ones keep their characters inside the object itself.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The count comes from args and not from argv, so the closing null pointer is not counted as an
  // argument.
  return get_config_file_or_return_cfg(static_cast<int>(args.size()), argv.data());
}

// The settings of a successful run; fails the test on anything else.
StartConfig start_of(const Args& args) {
  // Every failure path reports with ADD_FAILURE and returns a default StartConfig, because the
  // fatal FAIL and ASSERT macros return void and cannot be used in a function with a result. The
  // caller therefore runs on, and its own checks may report follow-up failures after the real one.
  auto out = run(args);
  if (!out) {
    ADD_FAILURE() << "refused: " << out.error().display();
    return {};
  }
  // A successful outcome can also be an upgrade request, a switchover request or an exit status.
  // Without this check std::get would throw and the test would end with an exception instead of a
  // readable message.
  if (!std::holds_alternative<StartConfig>(*out)) {
    ADD_FAILURE() << "not a start configuration";
    return {};
  }
  return std::get<StartConfig>(*out);
}

// Reduces a run to one string, so that a table can compare complete texts. "<accepted>" begins
// with none of the prefixes that display() writes, so an unexpected success shows up as a clear
// mismatch.
std::string display_of(const Args& args) {
  auto out = run(args);
  if (out) return "<accepted>";
  return out.error().display();
}

// Dereferences the parse result unchecked, so it is only for literals known to be valid addresses.
// IPv6 is written without brackets here, as for --host.
HostAddr addr(const char* text) { return *HostAddr::parse(text); }

// The brackets keep empty arguments and blanks visible in a failure trace: {"--port", ""} becomes
// "[--port][]" and {"-p", " 80"} becomes "[-p][ 80]".
std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// A temporary configuration file, removed at the end of the test.
class TempFile {
 public:
  // The file is complete on disk when the constructor returns, so a test can pass path() to the
  // parser at once. The object must outlive that run, because its destructor deletes the file.
  explicit TempFile(const std::string& text) {
    // mkstemp writes the unique name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/kord_config_test_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it. A
    // named stream would still hold the text in its buffer until the constructor ended.
    std::ofstream(path_) << text;
  }
  // Also runs when an ASSERT macro leaves the test early, so a failing test does not leave its
  // file in /tmp.
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes the defaults out as literals. The with_... helpers below start from ParsedConfig{}, so a
// changed default would move both sides of their comparisons together; here it is noticed.
TEST(ConfigSource, NoOptionsGivesTheDefaults) {
  auto start = start_of({});
  EXPECT_EQ(start.origin, ConfigOrigin::Default);
  EXPECT_EQ(start.restore_file, std::nullopt);
  const auto& cfg = start.cfg;
  EXPECT_EQ(cfg.ports, PortConfig(InsecureOnly{addr("127.0.0.1"), 2003}));
  EXPECT_EQ(cfg.bgsave, (BgsaveConfig{true, 120}));
  EXPECT_FALSE(cfg.snapshot.enabled.has_value());
  EXPECT_EQ(cfg.maxcon, 50000u);
  EXPECT_FALSE(cfg.noart);
}

// Neither option counts as a setting: the origin stays Default and the configuration equals
// ParsedConfig{}. In that situation the value of --stop-write-on-fail is not even checked, which
// is why "bogus" passes here, while "--noart --stop-write-on-fail TRUE" is refused further down.
TEST(ConfigSource, RestoreAndStopWriteOnFailAloneKeepTheDefaultOrigin) {
  for (const Args& args : {Args{"--restore", "snap1"}, Args{"-r", "remote/x"},
                           Args{"-r", "snap1", "--stop-write-on-fail", "false"},
                           Args{"--stop-write-on-fail", "bogus"}}) {
    SCOPED_TRACE(joined(args));
    auto start = start_of(args);
    EXPECT_EQ(start.origin, ConfigOrigin::Default);
    EXPECT_EQ(start.cfg, ParsedConfig{});
  }
  // The name is handed on as typed; "remote/x" is neither split at the slash nor looked up on disk
  // here.
  EXPECT_EQ(start_of({"--restore", "snap1"}).restore_file, "snap1");
  EXPECT_EQ(start_of({"-r", "remote/x"}).restore_file, "remote/x");
}

// One setting option is enough to turn the origin to Custom, and the restore name travels beside
// the configuration rather than inside it. Only the port changes; the host keeps its default of
// 127.0.0.1.
TEST(ConfigSource, OptionsGiveCustomOriginAndKeepRestore) {
  auto start = start_of({"--port", "80", "-r", "snapshot-1"});
  EXPECT_EQ(start.origin, ConfigOrigin::Custom);
  EXPECT_EQ(start.restore_file, "snapshot-1");
  EXPECT_EQ(start.cfg.ports, PortConfig(InsecureOnly{addr("127.0.0.1"), 80}));
}

// --restore is not a setting, so it may accompany a file without raising the conflict between
// command line and file. The origin is Custom for a file too, the same value as for options.
TEST(ConfigSource, FileWithRestoreIsAccepted) {
  TempFile file("[server]\nhost = \"::1\"\nport = 3000\nnoart = true\n");
  auto start = start_of({"-c", file.path(), "--restore", "old"});
  EXPECT_EQ(start.origin, ConfigOrigin::Custom);
  EXPECT_EQ(start.restore_file, "old");
  EXPECT_EQ(start.cfg.ports, PortConfig(InsecureOnly{addr("::1"), 3000}));
  EXPECT_TRUE(start.cfg.noart);
}

// The file leaves the failsafe choice open and the command line says "false", yet the result is
// true. That shows the option being dropped without a refusal when a file is given, rather than
// overriding the file or conflicting with it.
TEST(ConfigSource, FileWithStopWriteOnFailIgnoresIt) {
  TempFile file("[server]\nhost = \"127.0.0.1\"\nport = 1\n[snapshot]\nevery = 5\natmost = 2\n");
  auto start = start_of({"--withconfig", file.path(), "--stop-write-on-fail", "false"});
  // Has to be an ASSERT: the next line dereferences the optional, which is undefined behaviour
  // when it is empty.
  ASSERT_TRUE(start.cfg.snapshot.enabled.has_value());
  EXPECT_TRUE(start.cfg.snapshot.enabled->failsafe);
}

// Pairs -c with one setting option at a time. The test never creates cfg.toml, so getting this
// text and not "No such file or directory" shows that the conflict is found before the file is
// opened. A new setting option needs a row here or in the similar tests below, otherwise nothing
// checks that it conflicts with a file.
TEST(ConfigSource, FileMixedWithSettingOptionsIsRefused) {
  const std::string mixed =
      "Configuration error: Either use command line arguments or use a configuration file";
  for (const Args& args :
       {Args{"-c", "cfg.toml", "--port", "80"}, Args{"-c", "cfg.toml", "--sslonly"},
        Args{"-c", "cfg.toml", "--noart"}, Args{"-c", "cfg.toml", "--nosave"},
        Args{"-c", "cfg.toml", "-h", "::1"}, Args{"-c", "cfg.toml", "-S", "5"},
        Args{"-c", "cfg.toml", "--snapevery", "5"}, Args{"-c", "cfg.toml", "--snapkeep", "5"},
        Args{"-c", "cfg.toml", "-k", "k"}, Args{"-c", "cfg.toml", "-z", "z"},
        Args{"-c", "cfg.toml", "--maxcon", "1"}, Args{"-c", "cfg.toml", "--sslclientca", "ca"},
        Args{"-c", "cfg.toml", "--noloadboard"},
        Args{"-c", "cfg.toml", "--metrics", "127.0.0.1:1"},
        // The conflict is found before any value is checked.
        Args{"--port", "bad", "-c", "cfg.toml"}}) {
    SCOPED_TRACE(joined(args));
    EXPECT_EQ(display_of(args), mixed);
  }
}

// Compares the whole error first. ConfigError's equality covers kind, message and file, so the
// path is checked as well. The two renderings follow: display() leaves the path out and detail()
// puts it in.
TEST(ConfigSource, MissingFileIsAnOsError) {
  auto out = run({"-c", "/nonexistent-dir/kord.toml"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            ConfigError::os("No such file or directory", "/nonexistent-dir/kord.toml"));
  EXPECT_EQ(out.error().display(), "error: No such file or directory\n");
  EXPECT_EQ(out.error().detail(),
            "Could not read the configuration file '/nonexistent-dir/kord.toml': No such file or "
            "directory");
}

// The path exists, so this is a different failure from a missing file. On Linux a directory can be
// opened read-only and it is the read that fails, so an error from reading has to reach the caller
// just as one from opening does.
TEST(ConfigSource, DirectoryAsFileIsAnOsError) {
  auto out = run({"-c", "/tmp"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "error: Is a directory\n");
  EXPECT_EQ(out.error().detail(), "Could not read the configuration file '/tmp': Is a directory");
}

// One row of the refusal tables: a command line and the complete text it must produce. The text
// includes the prefix from display(), so a row checks the error's kind together with its message.
struct Refusal {
  Args args;
  const char* display;
};

// The expected texts are spelled out instead of being taken from the configuration code, so
// rewording a message there fails here until both agree.
constexpr const char* BAD_PORT =
    "Argument error: Invalid value for `--port`. Expected an unsigned 16-bit integer";
constexpr const char* BAD_HOST =
    "Argument error: Invalid value for `--host`. Expected a valid IPv4 or IPv6 address";
constexpr const char* BAD_MAXCON =
    "Argument error: Invalid value for `--maxcon`. Expected a valid positive integer";
constexpr const char* BAD_METRICS =
    "Argument error: Invalid value for `--metrics`. Expected HOST:PORT with an IPv4 address or "
    "an IPv6 address in brackets";
// Refers to the combination and not to a value, so it wins over a bad duration: "--nosave
// --saveduration bad" gives this text and not the one for --saveduration.
constexpr const char* BAD_BGSAVE_OPTS =
    "Argument error: Invalid options for BGSAVE. Either supply `--nosave` or `--saveduration` "
    "or nothing";
constexpr const char* BAD_SAVEDURATION =
    "Argument error: Invalid value for `--saveduration`. Expected an unsigned 64-bit integer";
constexpr const char* BAD_SNAPEVERY =
    "Argument error: Invalid value for `--snapevery`. Expected an unsigned 64-bit integer";
constexpr const char* BAD_SNAPKEEP =
    "Argument error: Invalid value for `--snapkeep`. Expected an unsigned 64-bit integer";
constexpr const char* BAD_STOPWRITE =
    "Argument error: Please provide a boolean `true` or `false` value to --stop-write-on-fail";
// The two snapshot options only work as a pair. Each has its own text, naming the missing half:
// "--snapevery 5" alone asks for --snapkeep, and "--snapkeep 5" alone asks for --snapevery.
constexpr const char* NO_SNAPKEEP =
    "Argument error: No value supplied for `--snapkeep`. When you supply `--snapevery`, you "
    "also need to specify `--snapkeep`";
constexpr const char* NO_SNAPEVERY =
    "Argument error: No value supplied for `--snapevery`. When you supply `--snapkeep`, you "
    "also need to specify `--snapevery`";
// Given when exactly one of key and chain is present, whatever other SSL options accompany it.
// "--sslonly -z chain.pem" ends here and not at the --sslonly text, which is for the case where
// both are missing.
constexpr const char* HALF_SSL =
    "Argument error: To use SSL, pass values for both --sslkey and --sslchain";
constexpr const char* CLIENTCA_WITHOUT_SSL =
    "Argument error: To check client certificates, pass values for --sslkey and --sslchain "
    "with --sslclientca";
constexpr const char* SSLONLY_WITHOUT_SSL =
    "Argument error: You mast pass values for both --sslkey and --sslchain to use the --sslonly "
    "flag";

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Refusal. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << joined(r.args); }

// Shared by several tables, each with its own prefix, which must be unique for this fixture. The
// CheckOrder rows fix this sequence of checks: --restore, --port, --host, --maxcon, the --nosave
// conflict, --saveduration, --snapevery, --snapkeep, --stop-write-on-fail, the missing snapshot
// partner, then SSL. Moving a check in the parser changes which text an operator with two mistakes
// sees.
class ArgumentRefusal : public ::testing::TestWithParam<Refusal> {};

// A command line that is accepted by mistake fails here too, because display_of then returns
// "<accepted>".
TEST_P(ArgumentRefusal, GivesTheExactText) {
  EXPECT_EQ(display_of(GetParam().args), GetParam().display);
}

// Numbers may carry a single leading plus but no blank, sign pair, hexadecimal prefix, exponent or
// unit. The limits lie just outside the type: 65536 for a 16-bit port and 18446744073709551616,
// which is 2 to the power 64, for 64-bit values. --host takes a bare address, so "[::1]" is
// refused there, while --metrics requires the brackets and refuses "::1:9100". Bytes that are not
// valid UTF-8 in a port or host get the ordinary text for that option; file options have a text of
// their own.
INSTANTIATE_TEST_SUITE_P(
    Values, ArgumentRefusal,
    ::testing::Values(
        Refusal{{"--port", "65536"}, BAD_PORT}, Refusal{{"--port", "-1"}, BAD_PORT},
        Refusal{{"--port", ""}, BAD_PORT}, Refusal{{"-p", "80a"}, BAD_PORT},
        Refusal{{"-p", " 80"}, BAD_PORT}, Refusal{{"-p", "++80"}, BAD_PORT},
        Refusal{{"-p", "+"}, BAD_PORT}, Refusal{{"-p", "0x10"}, BAD_PORT},
        Refusal{{"-p", "99999999999999999999999"}, BAD_PORT},
        Refusal{{"-p", "\xff"}, BAD_PORT},
        Refusal{{"--host", "localhost"}, BAD_HOST}, Refusal{{"-h", "1.2.3"}, BAD_HOST},
        Refusal{{"-h", "256.0.0.1"}, BAD_HOST}, Refusal{{"-h", "[::1]"}, BAD_HOST},
        Refusal{{"-h", "127.0.0.1:80"}, BAD_HOST}, Refusal{{"-h", ""}, BAD_HOST},
        Refusal{{"-h", " 127.0.0.1"}, BAD_HOST}, Refusal{{"-h", "::1%lo"}, BAD_HOST},
        Refusal{{"-h", "\xc0\xaf"}, BAD_HOST},
        Refusal{{"--maxcon", "-5"}, BAD_MAXCON},
        Refusal{{"--metrics", "9100"}, BAD_METRICS},
        Refusal{{"--metrics", "localhost:9100"}, BAD_METRICS},
        Refusal{{"--metrics", "::1:9100"}, BAD_METRICS},
        Refusal{{"--metrics", "127.0.0.1:"}, BAD_METRICS},
        Refusal{{"--metrics", "127.0.0.1:65536"}, BAD_METRICS},
        Refusal{{"--maxcon", "18446744073709551616"}, BAD_MAXCON},
        Refusal{{"--maxcon", "1e3"}, BAD_MAXCON},
        Refusal{{"--nosave", "-S", "5"}, BAD_BGSAVE_OPTS},
        Refusal{{"--nosave", "--saveduration", "bad"}, BAD_BGSAVE_OPTS},
        Refusal{{"-S", "x"}, BAD_SAVEDURATION}, Refusal{{"-S", "-1"}, BAD_SAVEDURATION},
        Refusal{{"-S", "18446744073709551616"}, BAD_SAVEDURATION},
        Refusal{{"--snapevery", "1.5", "--snapkeep", "2"}, BAD_SNAPEVERY},
        Refusal{{"--snapevery", "5", "--snapkeep", "-2"}, BAD_SNAPKEEP},
        Refusal{{"--noart", "--stop-write-on-fail", "TRUE"}, BAD_STOPWRITE},
        Refusal{{"--noart", "--stop-write-on-fail", "1"}, BAD_STOPWRITE},
        Refusal{{"--noart", "--stop-write-on-fail", ""}, BAD_STOPWRITE},
        Refusal{{"--snapevery", "5"}, NO_SNAPKEEP}, Refusal{{"--snapkeep", "5"}, NO_SNAPEVERY},
        Refusal{{"-k", "key.pem"}, HALF_SSL}, Refusal{{"-z", "chain.pem"}, HALF_SSL},
        Refusal{{"--sslonly", "-z", "chain.pem"}, HALF_SSL},
        Refusal{{"--sslonly"}, SSLONLY_WITHOUT_SSL},
        Refusal{{"--sslclientca", "ca.pem"}, CLIENTCA_WITHOUT_SSL},
        Refusal{{"--sslclientca", "ca.pem", "--sslonly"}, CLIENTCA_WITHOUT_SSL},
        Refusal{{"--sslclientca", "ca.pem", "-k", "k"}, HALF_SSL},
        Refusal{{"-k", "k", "-z", "c", "--sslclientca", "ca\xff"},
                "Argument error: Invalid value for `--sslclientca`. Expected a file path in "
                "valid UTF-8"},
        // Text options that are not valid UTF-8.
        Refusal{{"-k", "\xff", "-z", "c"},
                "Argument error: Invalid value for `--sslkey`. Expected a file path in valid "
                "UTF-8"},
        Refusal{{"-k", "k", "-z", "\xed\xa0\x80"},
                "Argument error: Invalid value for `--sslchain`. Expected a file path in valid "
                "UTF-8"},
        Refusal{{"-r", "snap\xfe"},
                "Argument error: Invalid value for `--restore`. Expected a file name in valid "
                "UTF-8"},
        Refusal{{"-c", "cfg\x80.toml"},
                "Argument error: Invalid value for `--withconfig`. Expected a file path in valid "
                "UTF-8"}));

// Each case breaks two checks; the one that comes first must be the answer.
INSTANTIATE_TEST_SUITE_P(
    CheckOrder, ArgumentRefusal,
    ::testing::Values(Refusal{{"--host", "bad", "--port", "x"}, BAD_PORT},
                      Refusal{{"--maxcon", "x", "--host", "bad"}, BAD_HOST},
                      Refusal{{"--nosave", "-S", "1", "--maxcon", "x"}, BAD_MAXCON},
                      Refusal{{"-S", "x", "--nosave", "--snapevery", "x"}, BAD_BGSAVE_OPTS},
                      Refusal{{"--snapevery", "x", "-S", "x"}, BAD_SAVEDURATION},
                      Refusal{{"--snapkeep", "x", "--snapevery", "x"}, BAD_SNAPEVERY},
                      Refusal{{"--stop-write-on-fail", "x", "--snapkeep", "x"}, BAD_SNAPKEEP},
                      Refusal{{"--snapevery", "1", "--stop-write-on-fail", "x"}, BAD_STOPWRITE},
                      Refusal{{"-k", "k", "--snapevery", "1"}, NO_SNAPKEEP},
                      Refusal{{"--sslonly", "--snapkeep", "1"}, NO_SNAPEVERY},
                      Refusal{{"-r", "\xff", "--port", "x"},
                              "Argument error: Invalid value for `--restore`. Expected a file "
                              "name in valid UTF-8"}));

// The expected value is a complete ParsedConfig, so a row also fails when an option changes a
// setting it should leave alone.
struct Accepted {
  Args args;
  ParsedConfig expected;
};

void PrintTo(const Accepted& a, std::ostream* os) { *os << joined(a.args); }

// Each row needs at least one setting option, because the test expects the Custom origin. A row
// with nothing but --restore would report Default and fail.
class ArgumentAccepted : public ::testing::TestWithParam<Accepted> {};

// If the command line is refused, start_of reports the text and returns a default StartConfig, so
// the mismatches listed after that message are only its consequence.
TEST_P(ArgumentAccepted, BuildsTheSettings) {
  auto start = start_of(GetParam().args);
  EXPECT_EQ(start.origin, ConfigOrigin::Custom);
  EXPECT_EQ(start.cfg, GetParam().expected);
}

// Callers pass InsecureOnly, Multi or SecureOnly directly and the parameter converts it to
// PortConfig. Everything else keeps its default, as in the other with_... helpers.
ParsedConfig with_ports(PortConfig ports) {
  ParsedConfig cfg;
  cfg.ports = std::move(ports);
  return cfg;
}
// The period is given even when saving is off: --nosave only clears the flag and leaves the
// default of 120 seconds in place, hence with_bgsave(false, 120).
ParsedConfig with_bgsave(bool enabled, std::uint64_t every) {
  ParsedConfig cfg;
  cfg.bgsave = {enabled, every};
  return cfg;
}
// Assigning to the optional is what turns snapshots on. The failsafe flag is an argument because
// it is true unless --stop-write-on-fail says "false".
ParsedConfig with_snapshot(std::uint64_t every, std::uint64_t atmost, bool failsafe) {
  ParsedConfig cfg;
  cfg.snapshot.enabled = SnapshotConfig::Enabled{every, atmost, failsafe};
  return cfg;
}
// The host comes without brackets, since they belong to the HOST:PORT notation and not to the
// address: "[::1]:0" is expected as host "::1" and port 0. An unparsable host must not be passed,
// as the result is dereferenced unchecked.
ParsedConfig with_metrics(const char* host, std::uint16_t port) {
  ParsedConfig cfg;
  cfg.metrics = MetricsConfig{HostPort{*HostAddr::parse(host), port}};
  return cfg;
}
ParsedConfig with_maxcon(std::uint64_t maxcon) {
  ParsedConfig cfg;
  cfg.maxcon = maxcon;
  return cfg;
}

const HostAddr LOCAL = HostAddr::loopback_v4();

// Durations are clamped, not refused, as long as they fit 64 bits: 0 becomes 1 and anything above
// 315360000 seconds (10 years of 365 days) becomes MAX_DURATION_SECS. --snapkeep is a count and
// not a duration, so its 0 stays 0. --port sets the plain port only: with "-p 7" and SSL files the
// result is plain port 7 and SSL port 2004, and with --sslonly the 7 appears nowhere in the
// result.
INSTANTIATE_TEST_SUITE_P(
    Values, ArgumentAccepted,
    ::testing::Values(
        Accepted{{"--port", "65535"}, with_ports(InsecureOnly{LOCAL, 65535})},
        Accepted{{"--port", "+80"}, with_ports(InsecureOnly{LOCAL, 80})},
        Accepted{{"-p", "0"}, with_ports(InsecureOnly{LOCAL, 0})},
        Accepted{{"-p", "000443"}, with_ports(InsecureOnly{LOCAL, 443})},
        Accepted{{"--port=8080"}, with_ports(InsecureOnly{LOCAL, 8080})},
        Accepted{{"-h", "::1"}, with_ports(InsecureOnly{*HostAddr::parse("::1"), 2003})},
        Accepted{{"--host", "0.0.0.0", "-p", "9"},
                 with_ports(InsecureOnly{*HostAddr::parse("0.0.0.0"), 9})},
        Accepted{{"--maxcon", "0"}, with_maxcon(0)},
        Accepted{{"--metrics", "127.0.0.1:9100"}, with_metrics("127.0.0.1", 9100)},
        Accepted{{"--metrics", "[::1]:0"}, with_metrics("::1", 0)},
        Accepted{{"--maxcon", "+18446744073709551615"}, with_maxcon(18446744073709551615ull)},
        Accepted{{"--nosave"}, with_bgsave(false, 120)},
        Accepted{{"-S", "5"}, with_bgsave(true, 5)},
        Accepted{{"--saveduration", "0"}, with_bgsave(true, 1)},
        Accepted{{"-S", "315360000"}, with_bgsave(true, 315360000)},
        Accepted{{"-S", "315360001"}, with_bgsave(true, MAX_DURATION_SECS)},
        Accepted{{"-S", "18446744073709551615"}, with_bgsave(true, MAX_DURATION_SECS)},
        Accepted{{"--snapevery", "60", "--snapkeep", "3"}, with_snapshot(60, 3, true)},
        Accepted{{"--snapevery", "0", "--snapkeep", "0"}, with_snapshot(1, 0, true)},
        Accepted{{"--snapevery", "18446744073709551615", "--snapkeep", "1"},
                 with_snapshot(MAX_DURATION_SECS, 1, true)},
        Accepted{{"--snapevery", "5", "--snapkeep", "2", "--stop-write-on-fail", "false"},
                 with_snapshot(5, 2, false)},
        Accepted{{"--snapevery", "5", "--snapkeep", "2", "--stop-write-on-fail", "true"},
                 with_snapshot(5, 2, true)},
        Accepted{{"-k", "key.pem", "-z", "chain.pem"},
                 with_ports(Multi{LOCAL, 2003, SslOpts{"key.pem", "chain.pem", 2004}})},
        Accepted{{"--sslkey", "k", "--sslchain", "c", "--sslonly", "-p", "7"},
                 with_ports(SecureOnly{LOCAL, SslOpts{"k", "c", 2004}})},
        Accepted{{"-k", "k\xc3\xa9", "-z", "c", "-p", "7"},
                 with_ports(Multi{LOCAL, 7, SslOpts{"k\xc3\xa9", "c", 2004}})},
        Accepted{{"-k", "k", "-z", "c", "--sslclientca", "clients.pem"},
                 with_ports(Multi{LOCAL, 2003, SslOpts{"k", "c", 2004, "clients.pem"}})},
        Accepted{{"-k", "k", "-z", "c", "--sslclientca=ca.pem", "--sslonly"},
                 with_ports(SecureOnly{LOCAL, SslOpts{"k", "c", 2004, "ca.pem"}})}));

// The flag takes no value; naming it is what sets it. The comparison with a configuration built by
// hand shows that nothing else moved with it.
TEST(ConfigArguments, NoartIsItsPresence) {
  auto start = start_of({"--noart"});
  EXPECT_EQ(start.origin, ConfigOrigin::Custom);
  EXPECT_TRUE(start.cfg.noart);
  ParsedConfig expected;
  expected.noart = true;
  EXPECT_EQ(start.cfg, expected);
}

TEST(ConfigArguments, NoloadboardTurnsTheLoadBoardOff) {
  // Checks first that the board is on by default; otherwise the option could do nothing and the
  // test would still pass.
  EXPECT_TRUE(ParsedConfig{}.load_board);
  auto start = start_of({"--noloadboard"});
  EXPECT_EQ(start.origin, ConfigOrigin::Custom);
  ParsedConfig expected;
  expected.load_board = false;
  EXPECT_EQ(start.cfg, expected);
}

// Warnings accompany an accepted configuration: the value is corrected or kept, and the operator
// is told. The row with "-S 7" expects no lines at all, so a warning on ordinary values fails as
// well.
TEST(ConfigArguments, WarningsAreLoggedUnderTheConfigTarget) {
  struct Case {
    Args args;
    std::vector<std::string> warnings;
  };
  // The warning for a long duration quotes both the value given and the one used: 400000000
  // seconds exceeds the limit of 315360000, so the limit is applied.
  const Case cases[] = {
      {{"--nosave"}, {"BGSAVE is disabled. You might lose data if the host crashes"}},
      {{"-S", "0"}, {"A BGSAVE duration of 0 seconds is not possible; using 1 second"}},
      {{"--snapevery", "0", "--snapkeep", "1"},
       {"A snapshot duration of 0 seconds is not possible; using 1 second"}},
      {{"-S", "400000000"},
       {"A BGSAVE duration of 400000000 seconds is too long; using 315360000 seconds (10 "
        "years)"}},
      {{"-S", "7"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // Created anew for each row and before the run, so it sees the warnings of that run and none
    // from the row before.
    testing::LogCapture capture("kord::config");
    // The settings are ignored here because the tables above check them; start_of still fails the
    // test if the command line is refused.
    start_of(c.args);
    EXPECT_EQ(capture.lines(), c.warnings);
  }
}

// The last row puts "--port bad" before the subcommand and still succeeds: with a subcommand the
// server settings are not used, so they are not checked either. The format name comes back as
// typed.
TEST(ConfigArguments, UpgradeSubcommandHandsBackTheFormat) {
  for (const Args& args : {Args{"upgrade", "--from", "elstore"}, Args{"upgrade", "-f", "elstore"},
                           Args{"--port", "bad", "upgrade", "-f", "elstore"}}) {
    SCOPED_TRACE(joined(args));
    auto out = run(args);
    ASSERT_TRUE(out);
    // Guards the std::get below, which would throw if the outcome held another alternative.
    ASSERT_TRUE(std::holds_alternative<UpgradeRequest>(*out));
    EXPECT_EQ(std::get<UpgradeRequest>(*out).from, "elstore");
  }
}

// The first run sets every option; the second leaves out --group and --timeout to check their
// defaults. The option values arrive parsed, so the caller gets addresses and a duration and no
// text to check again.
TEST(ConfigArguments, SwitchoverSubcommandHandsBackItsCheckedOptions) {
  auto out = run({"switchover", "--cluster", "http://127.0.0.1:2379,http://[::1]:2380", "--group",
                  "g.1", "--to", "[::1]:7001", "--timeout", "250"});
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(std::holds_alternative<SwitchoverRequest>(*out));
  const auto& req = std::get<SwitchoverRequest>(*out);
  // The scheme is removed from each endpoint and the list keeps the order in which it was typed;
  // vector equality would notice a swap.
  EXPECT_EQ(req.etcd, (std::vector<HostPort>{*HostPort::parse("127.0.0.1:2379"),
                                             *HostPort::parse("[::1]:2380")}));
  EXPECT_EQ(req.group, "g.1");
  EXPECT_EQ(req.to, *HostPort::parse("[::1]:7001"));
  EXPECT_EQ(req.timeout, std::chrono::milliseconds(250));

  // Only --cluster and --to are required. The group then falls back to "kord" and the timeout to
  // 5000 milliseconds.
  auto defaults = run({"switchover", "--cluster", "http://127.0.0.1:2379", "--to", "127.0.0.1:7"});
  ASSERT_TRUE(defaults) << defaults.error().display();
  EXPECT_EQ(std::get<SwitchoverRequest>(*defaults).group, "kord");
  EXPECT_EQ(std::get<SwitchoverRequest>(*defaults).timeout, std::chrono::milliseconds(5000));
}

TEST(ConfigArguments, SwitchoverSubcommandRefusesBadValues) {
  struct Case {
    const char* cluster;
    const char* to;
    Args extra;
    // Only the beginning of the message, enough to identify the option; the explanation after it
    // is not fixed by this test.
    const char* message;
  };
  const char* etcd = "http://127.0.0.1:2379";
  for (const auto& c : {
           Case{"127.0.0.1:2379", "127.0.0.1:7", {}, "Invalid value for `--cluster`"},
           Case{"http://localhost:2379", "127.0.0.1:7", {}, "Invalid value for `--cluster`"},
           Case{etcd, "127.0.0.1", {}, "Invalid value for `--to`"},
           Case{etcd, "127.0.0.1:0", {}, "Invalid value for `--to`"},
           Case{etcd, "replica:7", {}, "Invalid value for `--to`"},
           Case{etcd, "127.0.0.1:7", {"--group", "a/b"}, "Invalid value for `--group`"},
           Case{etcd, "127.0.0.1:7", {"--timeout", "0"}, "Invalid value for `--timeout`"},
           Case{etcd, "127.0.0.1:7", {"--timeout", "60001"}, "Invalid value for `--timeout`"},
           Case{etcd, "127.0.0.1:7", {"--timeout", "1s"}, "Invalid value for `--timeout`"},
       }) {
    // The two required options come first in every row; otherwise the parser itself would stop
    // with an exit status and never reach the value checks. The extra options of a row follow
    // them.
    Args args{"switchover", "--cluster", c.cluster, "--to", c.to};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(joined(args));
    auto out = run(args);
    ASSERT_FALSE(out);
    // Checked apart from the text because message is the bare payload; the "Argument error: "
    // prefix exists only in display().
    EXPECT_EQ(out.error().kind, ConfigError::Kind::ArgumentError);
    EXPECT_TRUE(out.error().message.starts_with(c.message)) << out.error().message;
  }
}

// One row for command lines that the parser settles by itself, by printing something and asking
// the program to end with a status.
struct ParserExit {
  Args args;
  int status;
  bool on_stdout;   // where the parser printed
  const char* has;  // a piece of what it printed
};

void PrintTo(const ParserExit& p, std::ostream* os) { *os << joined(p.args); }

class ParserExits : public ::testing::TestWithParam<ParserExit> {};

// The parser hands the status back as an ExitWith value instead of ending the process, which is
// what lets these cases run inside the test program at all.
TEST_P(ParserExits, ReturnTheStatusAfterThePrinterRan) {
  const auto& p = GetParam();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both streams are captured around this call alone, so that text from the test framework does
  // not get mixed in.
  auto out = run(p.args);
  // Both captures are ended before the first ASSERT. An ASSERT that returned with a capture still
  // open would swallow the failure message, and the next row could not start its own capture.
  auto stdout_text = ::testing::internal::GetCapturedStdout();
  auto stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  ASSERT_TRUE(std::holds_alternative<ExitWith>(*out));
  EXPECT_EQ(std::get<ExitWith>(*out).status, p.status);
  // Requested output such as help and version belongs on stdout with status 0, and complaints on
  // stderr with status 1. Searching only the expected stream makes text on the wrong one a
  // failure.
  const auto& printed = p.on_stdout ? stdout_text : stderr_text;
  EXPECT_NE(printed.find(p.has), std::string::npos) << printed;
}

// Covers requested help, at the top level and for both subcommands, and the mistakes the parser
// finds itself: an unknown option, a missing value, a stray word and a missing required option.
// The --version row holds the version as text, so it has to change together with the version the
// program prints.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParserExits,
    ::testing::Values(
        ParserExit{{"--help"}, 0, true, "-h,--host"},
        ParserExit{{"--help"}, 0, true, "The Korvane Database server"},
        ParserExit{{"--help"}, 0, true, "Sets the host to which the server will bind"},
        ParserExit{{"--version"}, 0, true, "0.6.0"},
        ParserExit{{"upgrade", "--help"}, 0, true, "-f,--from"},
        ParserExit{{"--bogus"}, 1, false, "--bogus"},
        ParserExit{{"--port"}, 1, false, "--port"},
        ParserExit{{"stray"}, 1, false, "stray"},
        ParserExit{{"upgrade"}, 1, false, "--from"},
        ParserExit{{"switchover", "--help"}, 0, true, "--to HOST:PORT"},
        ParserExit{{"switchover", "--cluster", "http://127.0.0.1:1"}, 1, false, "--to"},
        ParserExit{{"switchover", "--to", "127.0.0.1:1"}, 1, false, "--cluster"}));

}  // namespace
}  // namespace kord::config

namespace kord::config {
namespace {

// Rows fill ReplicationConfig by position: listen address, primary to follow, number of sync
// replicas, timeout in milliseconds, backlog in bytes, TLS files. Rows that stop early leave the
// remaining members at their defaults, so inserting a member in the middle of the struct would
// shift the values here.
ParsedConfig with_replication(ReplicationConfig repl) {
  ParsedConfig cfg;
  cfg.replication = std::move(repl);
  return cfg;
}

// The host is an address without brackets and must be valid, as the parse result is dereferenced
// unchecked. Port 0 can be built here even though several options refuse it.
HostPort hp(const char* host, std::uint16_t port) { return HostPort{*HostAddr::parse(host), port}; }

// Wraps the result of another helper, so a row can add a write log mode to any configuration
// without a helper for each combination.
ParsedConfig logged(ParsedConfig cfg, WritelogMode mode) {
  cfg.writelog = mode;
  return cfg;
}

// The timeout is 1000 milliseconds when not given. Its upper limit, 315360000000, is the 10-year
// limit of the other durations expressed in milliseconds. Backlog suffixes are powers of 1024, so
// "512K" is 512 << 10 = 524288 bytes, and a plain "100" means 100 bytes.
INSTANTIATE_TEST_SUITE_P(
    Replication, ArgumentAccepted,
    ::testing::Values(
        Accepted{{"--replicalisten", "127.0.0.1:7000"},
                 with_replication({hp("127.0.0.1", 7000), std::nullopt, 0, 1000})},
        Accepted{{"--replicaof", "[::1]:7000"},
                 with_replication({std::nullopt, hp("::1", 7000), 0, 1000})},
        // A replica logs what it applies in its own write log.
        Accepted{{"--replicaof", "[::1]:7000", "--writelog", "everysec"},
                 logged(with_replication({std::nullopt, hp("::1", 7000), 0, 1000}),
                        WritelogMode::Everysec)},
        // A primary streams only what its log synced.
        Accepted{{"--replicalisten", "127.0.0.1:7000", "--writelog", "always"},
                 logged(with_replication({hp("127.0.0.1", 7000), std::nullopt, 0, 1000}),
                        WritelogMode::Always)},
        Accepted{{"--replicaof", "[::1]:7000", "--writelog", "always"},
                 logged(with_replication({std::nullopt, hp("::1", 7000), 0, 1000}),
                        WritelogMode::Always)},
        Accepted{{"--replicalisten", "127.0.0.1:7000", "--syncreplicas", "2", "--synctimeout",
                  "1"},
                 with_replication({hp("127.0.0.1", 7000), std::nullopt, 2, 1})},
        // A timeout alone is kept, though only a primary with sync replicas reads it.
        Accepted{{"--synctimeout", "315360000000"},
                 with_replication({std::nullopt, std::nullopt, 0, 315360000000ull})},
        Accepted{{"--replicalisten", "127.0.0.1:7000", "--replicabacklog", "512K"},
                 with_replication({hp("127.0.0.1", 7000), std::nullopt, 0, 1000, 512 << 10})},
        Accepted{{"--replicalisten", "127.0.0.1:7000", "--replicabacklog", "100"},
                 with_replication({hp("127.0.0.1", 7000), std::nullopt, 0, 1000, 100})}));

// Unlike --maxmemory, which accepts 0, the backlog must be at least one byte. The suffix is a
// single letter, so "64MB" is refused.
constexpr const char* BAD_BACKLOG =
    "Argument error: Invalid value for `--replicabacklog`. Expected a size of at least 1 byte: "
    "digits, optionally followed by K, M, G or T (powers of 1024)";

constexpr const char* BAD_TIMEOUT =
    "Argument error: Invalid value for `--synctimeout`. Expected a number of milliseconds from 1 "
    "to 315360000000";

// Value errors come first, then the rules between options. The row with "--syncreplicas -1" also
// passes a listen address, so the refusal can only come from the number. In the last row a replica
// asks for sync replicas, and the text is the same as with no replication at all, because what
// counts is the missing --replicalisten.
INSTANTIATE_TEST_SUITE_P(
    Replication, ArgumentRefusal,
    ::testing::Values(
        Refusal{{"--replicalisten", "localhost:7000"},
                "Argument error: Invalid value for `--replicalisten`. Expected HOST:PORT with an "
                "IPv4 address or an IPv6 address in brackets"},
        Refusal{{"--replicaof", "::1:7000"},
                "Argument error: Invalid value for `--replicaof`. Expected HOST:PORT with an IPv4 "
                "address or an IPv6 address in brackets"},
        Refusal{{"--replicalisten", "127.0.0.1:1", "--syncreplicas", "-1"},
                "Argument error: Invalid value for `--syncreplicas`. Expected an unsigned 64-bit "
                "integer"},
        Refusal{{"--synctimeout", "0"}, BAD_TIMEOUT},
        Refusal{{"--synctimeout", "1s"}, BAD_TIMEOUT},
        Refusal{{"--synctimeout", "315360000001"}, BAD_TIMEOUT},
        Refusal{{"--replicabacklog", "0"}, BAD_BACKLOG},
        Refusal{{"--replicabacklog", "64MB"}, BAD_BACKLOG},
        Refusal{{"--replicabacklog", "-1"}, BAD_BACKLOG},
        Refusal{{"--replicalisten", "127.0.0.1:1", "--replicaof", "127.0.0.1:2"},
                "Argument error: A server is either a primary or a replica: pass "
                "`--replicalisten` or `--replicaof`, not both"},
        Refusal{{"--syncreplicas", "1"},
                "Argument error: `--syncreplicas` needs `--replicalisten`: only a primary waits "
                "for its replicas"},
        Refusal{{"--replicaof", "127.0.0.1:2", "--syncreplicas", "1"},
                "Argument error: `--syncreplicas` needs `--replicalisten`: only a primary waits "
                "for its replicas"}));

// Some of these options would also break a rule of their own, such as --syncreplicas without
// --replicalisten or --group without --cluster. The mixed-source text is still expected, so that
// conflict is decided before any rule between options.
TEST(ConfigSource, ReplicationOptionsAreSettingOptions) {
  for (const Args& args : {Args{"-c", "cfg.toml", "--replicalisten", "127.0.0.1:1"},
                           Args{"-c", "cfg.toml", "--replicaof", "127.0.0.1:1"},
                           Args{"-c", "cfg.toml", "--syncreplicas", "1"},
                           Args{"-c", "cfg.toml", "--synctimeout", "1"},
                           Args{"-c", "cfg.toml", "--replicabacklog", "1M"},
                           Args{"-c", "cfg.toml", "--cluster", "http://127.0.0.1:2379"},
                           Args{"-c", "cfg.toml", "--group", "g"},
                           Args{"-c", "cfg.toml", "--advertise", "127.0.0.1:1"},
                           Args{"-c", "cfg.toml", "--clusterttl", "5"}}) {
    SCOPED_TRACE(joined(args));
    EXPECT_EQ(display_of(args),
              "Configuration error: Either use command line arguments or use a configuration "
              "file");
  }
}

// The same key, chain and CA files appear twice in the result, once for the client ports and once
// for the replication link, so a row has to state both parts.
ParsedConfig with_replication_tls(PortConfig ports, ReplicationConfig repl) {
  ParsedConfig cfg = with_replication(std::move(repl));
  cfg.ports = std::move(ports);
  return cfg;
}

// The link's TLS takes the [ssl] files; a primary and a replica alike.
INSTANTIATE_TEST_SUITE_P(
    ReplicationTls, ArgumentAccepted,
    ::testing::Values(
        Accepted{{"-k", "k", "-z", "c", "--sslclientca", "ca", "--replicalisten", "127.0.0.1:7000",
                  "--replicatls"},
                 with_replication_tls(
                     Multi{LOCAL, 2003, SslOpts{"k", "c", 2004, "ca"}},
                     {hp("127.0.0.1", 7000), std::nullopt, 0, 1000, DEFAULT_REPLICA_BACKLOG,
                      ReplicationTls{"k", "c", "ca"}})},
        Accepted{{"--replicatls", "--sslonly", "--replicaof", "[::1]:7000", "-z", "c", "-k", "k",
                  "--sslclientca", "ca"},
                 with_replication_tls(
                     SecureOnly{LOCAL, SslOpts{"k", "c", 2004, "ca"}},
                     {std::nullopt, hp("::1", 7000), 0, 1000, DEFAULT_REPLICA_BACKLOG,
                      ReplicationTls{"k", "c", "ca"}})}));

constexpr const char* TLS_WITHOUT_KEYS =
    "Argument error: `--replicatls` needs `--sslkey` and `--sslchain`: the replication link "
    "uses the server's own certificate";

// Several things are missing in most rows, and the text shows which is looked at first.
// "--replicatls" alone lacks a link and the keys, and the link is named. With a link and only
// "-k", the general rule that key and chain go together answers before the rule for replication.
// With key and chain present, the missing --sslclientca is what remains.
INSTANTIATE_TEST_SUITE_P(
    ReplicationTls, ArgumentRefusal,
    ::testing::Values(
        Refusal{{"--replicatls"},
                "Argument error: `--replicatls` needs `--replicalisten` or `--replicaof`: it "
                "secures the replication link"},
        Refusal{{"-k", "k", "-z", "c", "--sslclientca", "ca", "--replicatls"},
                "Argument error: `--replicatls` needs `--replicalisten` or `--replicaof`: it "
                "secures the replication link"},
        Refusal{{"--replicalisten", "127.0.0.1:1", "--replicatls"}, TLS_WITHOUT_KEYS},
        Refusal{{"--replicaof", "127.0.0.1:1", "--replicatls", "-k", "k"},
                "Argument error: To use SSL, pass values for both --sslkey and --sslchain"},
        Refusal{{"--replicaof", "127.0.0.1:1", "--replicatls", "-k", "k", "-z", "c"},
                "Argument error: `--replicatls` needs `--sslclientca`: both ends of the "
                "replication link check the other's certificate against it"}));

// The flag would be refused without -c as well, for want of a replication link; the text shows
// that the conflict with the file is found earlier.
TEST(ConfigSource, ReplicationTlsIsASettingOption) {
  EXPECT_EQ(display_of({"-c", "cfg.toml", "--replicatls"}),
            "Configuration error: Either use command line arguments or use a configuration "
            "file");
}

}  // namespace
}  // namespace kord::config

namespace kord::config {
namespace {

// The companions cluster mode needs, before the option under test.
Args clustered(Args extra) {
  // Cluster mode is refused if the listen address, the metrics address or the client address is
  // missing. Supplying all three here means a refused row fails for the option it adds. Rows that
  // need another value for one of the three, or leave one out, write their whole command line
  // instead.
  Args args{"--replicalisten", "127.0.0.1:7000", "--metrics", "127.0.0.1:9100",
            "--advertise",     "127.0.0.1:2003"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The counterpart of clustered(): the three addresses must match the ones given there, so change
// both together. The client address is set here, over whatever the passed ClusterConfig held.
ParsedConfig with_cluster(ClusterConfig cluster) {
  ParsedConfig cfg;
  cfg.replication.listen = hp("127.0.0.1", 7000);
  cfg.metrics = MetricsConfig{hp("127.0.0.1", 9100)};
  cluster.advertise = hp("127.0.0.1", 2003);
  cfg.cluster = std::move(cluster);
  return cfg;
}

// Gives the expected cluster settings without the client address, which with_cluster fills in. The
// defaults stand for a command line that names neither --group nor --clusterttl.
ClusterConfig cluster_of(std::vector<HostPort> etcd, std::string group = "kord",
                         std::uint64_t ttl = DEFAULT_CLUSTER_TTL) {
  ClusterConfig c;
  c.etcd = std::move(etcd);
  c.group = std::move(group);
  c.ttl = ttl;
  return c;
}

// Adds the replication address that the other members connect to. cluster_of leaves it unset,
// which is what a command line without --replicaadvertise must produce.
ClusterConfig replicas_reach(std::vector<HostPort> etcd, HostPort replicaadvertise) {
  ClusterConfig c = cluster_of(std::move(etcd));
  c.replicaadvertise = replicaadvertise;
  return c;
}

ParsedConfig synced_member(ClusterConfig cluster) {
  ParsedConfig cfg = with_cluster(std::move(cluster));
  cfg.writelog = WritelogMode::Always;
  return cfg;
}

// The listen address is replaced after with_cluster has run, since that helper sets it to
// 127.0.0.1. The replication address stays unset in the result: accepting the command line only
// requires that one can be derived, and the parser does not store the derived one.
ParsedConfig listening_everywhere(ClusterConfig cluster) {
  ParsedConfig cfg = with_cluster(std::move(cluster));
  cfg.replication.listen = hp("0.0.0.0", 7000);
  return cfg;
}

INSTANTIATE_TEST_SUITE_P(
    Cluster, ArgumentAccepted,
    ::testing::Values(
        Accepted{clustered({"--cluster", "http://127.0.0.1:2379"}),
                 with_cluster(cluster_of({hp("127.0.0.1", 2379)}))},
        // Endpoints keep their order: they are tried in it. A trailing slash is harmless.
        Accepted{clustered({"--cluster", "http://127.0.0.2:2379/,http://[::1]:1"}),
                 with_cluster(cluster_of({hp("127.0.0.2", 2379), hp("::1", 1)}))},
        Accepted{clustered({"--cluster", "http://127.0.0.1:2379", "--group", "shop-1.eu_west",
                            "--clusterttl", "2"}),
                 with_cluster(cluster_of({hp("127.0.0.1", 2379)}, "shop-1.eu_west", 2))},
        Accepted{clustered({"--cluster", "http://127.0.0.1:2379", "--clusterttl", "3600",
                            "--group", std::string(MAX_GROUP_NAME, 'g')}),
                 with_cluster(cluster_of({hp("127.0.0.1", 2379)}, std::string(64, 'g'), 3600))},
        Accepted{clustered({"--cluster", "http://127.0.0.1:2379", "--replicaadvertise",
                            "10.1.2.3:7100"}),
                 with_cluster(replicas_reach({hp("127.0.0.1", 2379)}, hp("10.1.2.3", 7100)))},
        Accepted{clustered({"--cluster", "http://127.0.0.1:2379", "--replicaadvertise",
                            "[fd00::7]:7000"}),
                 with_cluster(replicas_reach({hp("127.0.0.1", 2379)}, hp("fd00::7", 7000)))},
        // A member's write log may answer after each sync.
        Accepted{clustered({"--cluster", "http://127.0.0.1:2379", "--writelog", "always"}),
                 synced_member(cluster_of({hp("127.0.0.1", 2379)}))},
        // A wildcard listener with a concrete client address: the default is found later.
        Accepted{{"--cluster", "http://127.0.0.1:2379", "--replicalisten", "0.0.0.0:7000",
                  "--metrics", "127.0.0.1:9100", "--advertise", "127.0.0.1:2003"},
                 listening_everywhere(cluster_of({hp("127.0.0.1", 2379)}))}));

constexpr const char* BAD_CLUSTER =
    "Argument error: Invalid value for `--cluster`. Expected a comma-separated list of etcd "
    "endpoints http://HOST:PORT with an IPv4 address or an IPv6 address in brackets";
// Both ends belong to the range: 2 and 3600 are accepted above, while 1 and 3601 are refused. A
// unit as in "5s" is refused too.
constexpr const char* BAD_TTL =
    "Argument error: Invalid value for `--clusterttl`. Expected a number of seconds from 2 to "
    "3600";
constexpr const char* BAD_GROUP =
    "Argument error: Invalid value for `--group`. Expected 1 to 64 letters, digits, '-', '_' "
    "or '.'";
// A valid endpoint for rows whose error lies in another option.
constexpr const char* ONE = "http://127.0.0.1:2379";
// One of three different refusals for this option: text that is not HOST:PORT, port 0, and a
// wildcard host. A wildcard is meaningful for listening but gives other machines nothing to
// connect to.
constexpr const char* BAD_REPLICAADVERTISE_WILDCARD =
    "Argument error: Invalid value for `--replicaadvertise`. Expected an address the other "
    "members can connect to, not a wildcard such as 0.0.0.0 or [::]";

// One faulty endpoint refuses the entire list, and so does an empty item, be it from a trailing
// comma or a doubled one. A path such as "/v3" is refused although a lone trailing slash is
// accepted. The row with --replicaof also lacks --replicalisten, and it must get the text about
// the elected primary, so that rule comes before the one asking for a listener. The accented group
// name fails because only ASCII letters count.
INSTANTIATE_TEST_SUITE_P(
    Cluster, ArgumentRefusal,
    ::testing::Values(
        Refusal{clustered({"--cluster", ""}), BAD_CLUSTER},
        Refusal{clustered({"--cluster", "127.0.0.1:2379"}), BAD_CLUSTER},
        Refusal{clustered({"--cluster", "https://127.0.0.1:2379"}), BAD_CLUSTER},
        Refusal{clustered({"--cluster", "http://localhost:2379"}), BAD_CLUSTER},
        Refusal{clustered({"--cluster", "http://127.0.0.1"}), BAD_CLUSTER},
        Refusal{clustered({"--cluster", "http://127.0.0.1:0"}), BAD_CLUSTER},
        Refusal{clustered({"--cluster", "http://127.0.0.1:65536"}), BAD_CLUSTER},
        Refusal{clustered({"--cluster", "http://127.0.0.1:2379/v3"}), BAD_CLUSTER},
        Refusal{clustered({"--cluster", "http://::1:2379"}), BAD_CLUSTER},
        Refusal{clustered({"--cluster", "http://127.0.0.1:2379,"}), BAD_CLUSTER},
        Refusal{clustered({"--cluster", "http://127.0.0.1:2379,,http://127.0.0.1:2"}),
                BAD_CLUSTER},
        Refusal{clustered({"--cluster", ONE, "--clusterttl", "1"}), BAD_TTL},
        Refusal{clustered({"--cluster", ONE, "--clusterttl", "0"}), BAD_TTL},
        Refusal{clustered({"--cluster", ONE, "--clusterttl", "3601"}), BAD_TTL},
        Refusal{clustered({"--cluster", ONE, "--clusterttl", "5s"}), BAD_TTL},
        Refusal{clustered({"--cluster", ONE, "--replicaadvertise", "localhost:7000"}),
                "Argument error: Invalid value for `--replicaadvertise`. Expected HOST:PORT with "
                "an IPv4 address or an IPv6 address in brackets"},
        Refusal{clustered({"--cluster", ONE, "--replicaadvertise", "10.1.2.3"}),
                "Argument error: Invalid value for `--replicaadvertise`. Expected HOST:PORT with "
                "an IPv4 address or an IPv6 address in brackets"},
        Refusal{clustered({"--cluster", ONE, "--replicaadvertise", "10.1.2.3:0"}),
                "Argument error: Invalid value for `--replicaadvertise`. Expected HOST:PORT with "
                "a port from 1 to 65535"},
        Refusal{clustered({"--cluster", ONE, "--replicaadvertise", "0.0.0.0:7000"}),
                BAD_REPLICAADVERTISE_WILDCARD},
        Refusal{clustered({"--cluster", ONE, "--replicaadvertise", "[::]:7000"}),
                BAD_REPLICAADVERTISE_WILDCARD},
        // Nothing to derive the address from: the error names the setting that gives it.
        Refusal{{"--cluster", ONE, "--replicalisten", "[::]:7000", "--metrics", "127.0.0.1:9100",
                 "--advertise", "0.0.0.0:2003"},
                "Argument error: `--replicalisten` and `--advertise` both name a wildcard "
                "address: give `--replicaadvertise HOST:PORT`, the replication address the other "
                "members connect to"},
        Refusal{clustered({"--cluster", ONE, "--group", ""}), BAD_GROUP},
        Refusal{clustered({"--cluster", ONE, "--group", "a/b"}), BAD_GROUP},
        Refusal{clustered({"--cluster", ONE, "--group", "caf\xc3\xa9"}), BAD_GROUP},
        Refusal{clustered({"--cluster", ONE, "--group", std::string(MAX_GROUP_NAME + 1, 'g')}),
                BAD_GROUP},
        Refusal{{"--cluster", ONE, "--replicalisten", "127.0.0.1:7000", "--metrics",
                 "127.0.0.1:9100", "--advertise", "localhost:2003"},
                "Argument error: Invalid value for `--advertise`. Expected HOST:PORT with an IPv4 "
                "address or an IPv6 address in brackets"},
        Refusal{{"--cluster", ONE, "--replicalisten", "127.0.0.1:7000", "--metrics",
                 "127.0.0.1:9100", "--advertise", "127.0.0.1:0"},
                "Argument error: Invalid value for `--advertise`. Expected HOST:PORT with a port "
                "from 1 to 65535"},
        Refusal{{"--cluster", ONE, "--replicalisten", "127.0.0.1:7000", "--metrics",
                 "127.0.0.1:9100"},
                "Argument error: `--cluster` needs `--advertise`: the group must know this "
                "server's client address"},
        Refusal{{"--cluster", ONE, "--advertise", "127.0.0.1:2003", "--metrics",
                 "127.0.0.1:9100"},
                "Argument error: `--cluster` needs `--replicalisten`: any member of the group "
                "may become the primary that the others replicate"},
        Refusal{{"--cluster", ONE, "--advertise", "127.0.0.1:2003", "--metrics",
                 "127.0.0.1:9100", "--replicaof", "127.0.0.1:7000"},
                "Argument error: In cluster mode the group elects its primary: `--cluster` "
                "cannot be used with `--replicaof`"},
        Refusal{{"--cluster", ONE, "--advertise", "127.0.0.1:2003", "--replicalisten",
                 "127.0.0.1:7000"},
                "Argument error: `--cluster` needs `--metrics`: the proxy's health checks are "
                "answered there"},
        // Without --cluster its settings would be ignored: refused instead.
        Refusal{{"--group", "g"},
                "Argument error: `--group` needs `--cluster`: it is a setting of cluster mode"},
        Refusal{{"--advertise", "127.0.0.1:2003"},
                "Argument error: `--advertise` needs `--cluster`: it is a setting of cluster "
                "mode"},
        Refusal{{"--clusterttl", "5"},
                "Argument error: `--clusterttl` needs `--cluster`: it is a setting of cluster "
                "mode"},
        Refusal{{"--replicalisten", "0.0.0.0:7000", "--replicaadvertise", "10.1.2.3:7000"},
                "Argument error: `--replicaadvertise` needs `--cluster`: it is a setting of "
                "cluster mode"}));

// The replication address a member publishes: what it was given, else a concrete listen
// address, else the client host with the listen port; nothing when all it has is wildcards.
TEST(ClusterValues, PublishedReplicationAddress) {
  // The inputs are given directly and not through a command line, so combinations can be tested
  // without the other options cluster mode needs.
  struct Case {
    std::optional<HostPort> given;
    HostPort listen;
    HostPort advertise;
    std::optional<HostPort> expected;
  };
  const Case cases[] = {
      {std::nullopt, hp("127.0.0.2", 7000), hp("10.0.0.1", 2003), hp("127.0.0.2", 7000)},
      {std::nullopt, hp("0.0.0.0", 7000), hp("10.0.0.1", 2003), hp("10.0.0.1", 7000)},
      {std::nullopt, hp("::", 7001), hp("fd00::1", 2003), hp("fd00::1", 7001)},
      {std::nullopt, hp("::", 7001), hp("10.0.0.1", 2003), hp("10.0.0.1", 7001)},
      {hp("10.9.9.9", 17000), hp("0.0.0.0", 7000), hp("10.0.0.1", 2003), hp("10.9.9.9", 17000)},
      {hp("10.9.9.9", 17000), hp("127.0.0.2", 7000), hp("0.0.0.0", 2003),
       hp("10.9.9.9", 17000)},
      {std::nullopt, hp("0.0.0.0", 7000), hp("::", 2003), std::nullopt},
      {std::nullopt, hp("::", 7000), hp("0.0.0.0", 2003), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen.host.to_string() + " / " + c.advertise.host.to_string());
    EXPECT_EQ(published_replication(c.given, c.listen, c.advertise), c.expected);
  }
  // Near misses: each differs from the wildcard of its family only in the last bit, so a test that
  // looked at just the leading part of an address would fail here.
  EXPECT_FALSE(is_wildcard(*HostAddr::parse("0.0.0.1")));
  EXPECT_FALSE(is_wildcard(*HostAddr::parse("::1")));
}

}  // namespace
}  // namespace kord::config

namespace kord::config {
namespace {

// Takes the final number of bytes; the rows do the shifting themselves, so the suffix arithmetic
// of the parser is checked against independent values.
ParsedConfig with_maxmemory(std::uint64_t bytes) {
  ParsedConfig cfg;
  cfg.maxmemory = bytes;
  return cfg;
}

// The largest value with a suffix is 16777215T: 16777215 is 2 to the power 24 minus 1, and shifted
// left by 40 it still fits 64 bits. 16777216T would be exactly 2 to the power 64 and is refused
// below instead of wrapping round to 0. Suffixes are accepted in lower case too, as in "64k", and
// 0 is a valid size.
INSTANTIATE_TEST_SUITE_P(
    Memory, ArgumentAccepted,
    ::testing::Values(Accepted{{"--maxmemory", "0"}, with_maxmemory(0)},
                      Accepted{{"--maxmemory", "1000"}, with_maxmemory(1000)},
                      Accepted{{"--maxmemory", "64k"}, with_maxmemory(64ull << 10)},
                      Accepted{{"--maxmemory", "512M"}, with_maxmemory(512ull << 20)},
                      Accepted{{"--maxmemory", "3G"}, with_maxmemory(3ull << 30)},
                      Accepted{{"--maxmemory", "16777215T"}, with_maxmemory(16777215ull << 40)},
                      Accepted{{"--maxmemory", "18446744073709551615"},
                               with_maxmemory(18446744073709551615ull)}));

constexpr const char* BAD_SIZE =
    "Argument error: Invalid value for `--maxmemory`. Expected a size in bytes, optionally with a "
    "suffix K, M, G or T";

// The number must be whole and present, so "M" and "1.5G" fail, and exactly one suffix letter may
// follow it, so "10MB" fails. The last two rows overflow in different places: one in the
// multiplication by the suffix, the other already in the digits.
INSTANTIATE_TEST_SUITE_P(Memory, ArgumentRefusal,
                         ::testing::Values(Refusal{{"--maxmemory", ""}, BAD_SIZE},
                                           Refusal{{"--maxmemory", "M"}, BAD_SIZE},
                                           Refusal{{"--maxmemory", "-1"}, BAD_SIZE},
                                           Refusal{{"--maxmemory", "1.5G"}, BAD_SIZE},
                                           Refusal{{"--maxmemory", "10MB"}, BAD_SIZE},
                                           Refusal{{"--maxmemory", "2P"}, BAD_SIZE},
                                           Refusal{{"--maxmemory", "16777216T"}, BAD_SIZE},
                                           Refusal{{"--maxmemory", "18446744073709551616"},
                                                   BAD_SIZE}));

// "1G" is a valid size on its own, so the refusal can only come from combining the option with a
// file.
TEST(ConfigSource, MaxmemoryIsASettingOption) {
  EXPECT_EQ(display_of(Args{"-c", "cfg.toml", "--maxmemory", "1G"}),
            "Configuration error: Either use command line arguments or use a configuration file");
}

}  // namespace
}  // namespace kord::config
