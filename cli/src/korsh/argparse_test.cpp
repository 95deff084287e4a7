/*
 * Checks port conversion, option parsing and the client-certificate rules without starting a
 * process. Port cases run from a table, while the Args tests go through parse(), which builds an
 * argv from plain words and expects a ShellArgs back. Command lines that end in ExitNow are
 * therefore not usable with that helper.
 */
#include "korsh/argparse.h"

#include <gtest/gtest.h>

namespace korsh {
namespace {

struct PortCase {
  const char* text;
  std::optional<std::uint16_t> port;
};

// The rows sit on both sides of the limits: 65535 fits in 16 bits and 65536 does not, leading
// zeros add nothing to the value, and a sign needs digits after it.
const PortCase PORTS[] = {
    {"2003", 2003},
    {"+2003", 2003},
    {"0", 0},
    {"65535", 65535},
    {"0002003", 2003},
    {"65536", std::nullopt},
    {"70000", std::nullopt},
    {"-1", std::nullopt},
    {"", std::nullopt},
    {"+", std::nullopt},
    {"abc", std::nullopt},
    {"20 03", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"++1", std::nullopt},
};

TEST(Port, ParsesUnsigned16BitDecimal) {
  for (const auto& c : PORTS) EXPECT_EQ(parse_port(c.text), c.port) << "'" << c.text << "'";
}

// The argv pointers refer to the buffers of name and words, so both must stay alive and unresized
// until parse_args returns. If the result is an ExitNow, std::get throws after the failed
// expectation.
ShellArgs parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  std::string name = "korsh";
  argv.push_back(name.data());
  for (auto& w : words) argv.push_back(w.data());
  auto result = parse_args(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(std::holds_alternative<ShellArgs>(result));
  return std::get<ShellArgs>(result);
}

TEST(Args, DefaultsWithoutOptions) {
  const ShellArgs args = parse({});
  EXPECT_EQ(args.host, "127.0.0.1");
  EXPECT_FALSE(args.port || args.eval || args.cert);
}

TEST(Args, ShortAndLongFormsFillEveryOption) {
  // Port "-1" is kept as typed because parse_args does not validate it, and the empty expression
  // must come back as a set optional holding "", distinct from no -e at all.
  const ShellArgs a = parse({"-h", "::1", "-p", "-1", "-e", "", "-C", "ca.pem"});
  EXPECT_EQ(a.host, "::1");
  EXPECT_EQ(a.port, "-1");
  EXPECT_EQ(a.eval, "");
  EXPECT_EQ(a.cert, "ca.pem");
  const ShellArgs b =
      parse({"--host", "localhost", "--port", "", "--eval", "heya", "--sslcert", "x.pem"});
  EXPECT_EQ(b.host, "localhost");
  EXPECT_EQ(b.port, "");
  EXPECT_EQ(b.eval, "heya");
  EXPECT_EQ(b.cert, "x.pem");
}

TEST(Args, ClientCertificateOptionsAreRead) {
  const ShellArgs a = parse({"-C", "ca.pem", "--clientcert", "me.pem", "--clientkey", "me.key"});
  EXPECT_EQ(a.clientcert, "me.pem");
  EXPECT_EQ(a.clientkey, "me.key");
  EXPECT_EQ(client_identity_error(a), std::nullopt);
}

TEST(Args, ClientCertificateNeedsItsKeyAndTls) {
  const std::string half = "Pass both --clientcert and --clientkey to present a client certificate";
  const std::string plain =
      "--clientcert and --clientkey need -C/--sslcert: a client certificate is only presented "
      "over SSL";
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> error;
  };
  // The lone --clientkey row breaks both rules and pins which message wins: the incomplete pair is
  // reported before the missing -C.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"-C", "ca.pem"}, std::nullopt},
      {{"-C", "ca.pem", "--clientcert", "me.pem"}, half},
      {{"-C", "ca.pem", "--clientkey", "me.key"}, half},
      {{"--clientkey", "me.key"}, half},
      {{"--clientcert", "me.pem", "--clientkey", "me.key"}, plain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_identity_error(parse(c.words)), c.error) << c.words.size() << " words";
  }
}

}  // namespace
}  // namespace korsh
