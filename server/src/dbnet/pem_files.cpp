#include "dbnet/pem_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <regex>
#include <string_view>

namespace kord::dbnet::tls {
namespace {

// Enough for any real chain; the head of a larger file tells its kind just as well.
constexpr std::size_t MAX_LOOK = 1 << 20;

std::string_view role_name(PemRole role) {
  return role == PemRole::CertificateChain ? "TLS certificate chain file" : "TLS private key file";
}

// The first MAX_LOOK bytes, or the errno of the failed open or read.
std::expected<std::string, int> read_head(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buf[8192];
  while (text.size() < MAX_LOOK) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool has_block(const std::string& text, const char* pattern) {
  return std::regex_search(text, std::regex(pattern));
}

// What is wrong with the content of a file that could be read, for its role.
std::string content_problem(PemRole role, const std::string& text) {
  if (text.empty()) return "is empty";
  if (text.find("-----BEGIN ") == std::string::npos) {
    return "is not in PEM form (no \"-----BEGIN\" line; a DER file must be converted to PEM)";
  }
  if (role == PemRole::CertificateChain) {
    if (!has_block(text, "-----BEGIN (TRUSTED |X509 )?CERTIFICATE-----")) {
      return "holds no certificate (no \"-----BEGIN CERTIFICATE-----\" block)";
    }
    return "could not be parsed: a certificate in it is damaged";
  }
  if (has_block(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----") ||
      text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
    return "holds a key protected by a passphrase, which the server cannot ask for: store the "
           "key without one";
  }
  if (!has_block(text, "-----BEGIN ([A-Z0-9]+ )?PRIVATE KEY-----")) {
    return "holds no private key (no \"-----BEGIN ... PRIVATE KEY-----\" block)";
  }
  return "could not be parsed: the private key in it is damaged or of a kind the TLS library "
         "does not take";
}

std::string problem(PemRole role, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "does not exist";
    return fmt::format("cannot be read: {}", std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return "is a directory, not a file";
  auto text = read_head(path);
  if (!text) return fmt::format("cannot be read: {}", std::strerror(text.error()));
  return content_problem(role, *text);
}

}  // namespace

std::string describe_refused_pem(PemRole role, const std::string& path) {
  return fmt::format("{} '{}' {}", role_name(role), path, problem(role, path));
}

bool library_reports_key_mismatch() {
  const unsigned long last = ERR_peek_last_error();
  return ERR_GET_LIB(last) == ERR_LIB_X509 && ERR_GET_REASON(last) == X509_R_KEY_VALUES_MISMATCH;
}

std::string describe_key_mismatch(const std::string& key_file, const std::string& chain_file) {
  return fmt::format(
      "TLS private key file '{}' does not match the certificate in '{}' (its first one, the "
      "server's own)",
      key_file, chain_file);
}

}  // namespace kord::dbnet::tls
