#include "dbnet/pem_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kord::dbnet::tls {
namespace {

namespace fs = std::filesystem;

class PemFilesTest : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    auto pattern = (fs::temp_directory_path() / "kord_pem_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string file(const std::string& name, const std::string& content) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
};

constexpr const char* CERT_BLOCK =
    "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* KEY_BLOCK =
    "-----BEGIN PRIVATE KEY-----\nnot base64 either\n"
    "-----END PRIVATE KEY-----\n";

TEST_F(PemFilesTest, NamesTheFileAndThePlaceItCannotBeFoundOrOpened) {
  const auto missing = (dir / "absent.pem").string();
  EXPECT_EQ(describe_refused_pem(PemRole::CertificateChain, missing),
            fmt::format("TLS certificate chain file '{}' does not exist", missing));
  const auto below_a_file = fmt::format("{}/key.pem", file("plain", "x"));
  EXPECT_EQ(describe_refused_pem(PemRole::PrivateKey, below_a_file),
            fmt::format("TLS private key file '{}' cannot be read: Not a directory", below_a_file));
  fs::create_directory(dir / "sub");
  const auto sub = (dir / "sub").string();
  EXPECT_EQ(describe_refused_pem(PemRole::PrivateKey, sub),
            fmt::format("TLS private key file '{}' is a directory, not a file", sub));
}

TEST_F(PemFilesTest, SaysWhatIsWrongWithTheContentForEachRole) {
  struct Case {
    PemRole role;
    std::string content;
    std::string problem;
  };
  const std::string no_cert = "holds no certificate (no \"-----BEGIN CERTIFICATE-----\" block)";
  const std::string no_key = "holds no private key (no \"-----BEGIN ... PRIVATE KEY-----\" block)";
  const std::string protected_key =
      "holds a key protected by a passphrase, which the server cannot ask for: store the key "
      "without one";
  const std::string not_pem =
      "is not in PEM form (no \"-----BEGIN\" line; a DER file must be converted to PEM)";
  const Case cases[] = {
      {PemRole::CertificateChain, "", "is empty"},
      {PemRole::PrivateKey, "", "is empty"},
      {PemRole::CertificateChain, std::string("\x30\x82\x03\x00", 4), not_pem},
      {PemRole::PrivateKey, "hello\n", not_pem},
      {PemRole::CertificateChain, KEY_BLOCK, no_cert},
      {PemRole::PrivateKey, CERT_BLOCK, no_key},
      {PemRole::CertificateChain, CERT_BLOCK,
       "could not be parsed: a certificate in it is damaged"},
      {PemRole::CertificateChain, "-----BEGIN TRUSTED CERTIFICATE-----\n",
       "could not be parsed: a certificate in it is damaged"},
      {PemRole::PrivateKey, KEY_BLOCK,
       "could not be parsed: the private key in it is damaged or of a kind the TLS library does "
       "not take"},
      {PemRole::PrivateKey, "-----BEGIN EC PRIVATE KEY-----\nxx\n",
       "could not be parsed: the private key in it is damaged or of a kind the TLS library does "
       "not take"},
      {PemRole::PrivateKey, "-----BEGIN ENCRYPTED PRIVATE KEY-----\nxx\n", protected_key},
      {PemRole::PrivateKey,
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n",
       protected_key},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = file(fmt::format("f{}", n++), c.content);
    const std::string role =
        c.role == PemRole::CertificateChain ? "TLS certificate chain file" : "TLS private key file";
    EXPECT_EQ(describe_refused_pem(c.role, path), fmt::format("{} '{}' {}", role, path, c.problem))
        << "content: " << c.content;
  }
}

TEST_F(PemFilesTest, MismatchNamesBothFiles) {
  EXPECT_EQ(describe_key_mismatch("k.pem", "c.pem"),
            "TLS private key file 'k.pem' does not match the certificate in 'c.pem' (its first "
            "one, the server's own)");
}

}  // namespace
}  // namespace kord::dbnet::tls
