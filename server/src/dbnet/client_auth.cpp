#include "dbnet/client_auth.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dbnet/tls_profile.h"

namespace kord::dbnet::tls {
namespace {

// Sessions are only resumed by the context that made them; OpenSSL refuses to resume a
// verified session at all without this identifier.
constexpr unsigned char SESSION_ID_CONTEXT[] = "kord-tls-client-auth";

// Far above any real list of authorities; keeps a mistaken device path from filling memory.
constexpr std::size_t MAX_CA_FILE_BYTES = 16 << 20;

// The whole file, or the operating system's reason it cannot be read.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MAX_CA_FILE_BYTES) {
      ::close(fd);
      return std::unexpected("larger than 16 MiB");
    }
  }
  ::close(fd);
  return text;
}

struct BioCloser {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Freer {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Reading stops at the first certificate that cannot be read. At the end of the file the
// library's only complaint is "no start line"; anything queued before it (a read error, say
// of a directory, or a damaged block) is a fault of the file.
bool stopped_at_end_of_file() {
  const unsigned long first = ERR_peek_error();
  return first == 0 ||
         (ERR_GET_LIB(first) == ERR_LIB_PEM && ERR_GET_REASON(first) == PEM_R_NO_START_LINE);
}

}  // namespace

std::expected<void, std::string> load_authorities(SSL_CTX* ctx, const std::string& ca_file,
                                                 bool name_to_clients) {
  auto unreadable = [&](const std::string& why) {
    return std::unexpected(fmt::format("cannot read the client CA file {}: {}", ca_file, why));
  };
  auto text = read_whole_file(ca_file);
  if (!text) return unreadable(text.error());
  ERR_clear_error();
  std::unique_ptr<BIO, BioCloser> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  if (!bio) return unreadable(drain_library_errors());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int certificates = 0;
  // Certificates marked "TRUSTED CERTIFICATE" are read as well as plain ones.
  while (std::unique_ptr<X509, X509Freer> cert{
      PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, cert.get()) != 1 ||
        (name_to_clients && SSL_CTX_add_client_CA(ctx, cert.get()) != 1)) {
      return unreadable(drain_library_errors());
    }
    ++certificates;
  }
  if (!stopped_at_end_of_file()) {
    return unreadable("a certificate in it is damaged (" + drain_library_errors() + ")");
  }
  ERR_clear_error();
  if (certificates == 0) {
    return std::unexpected(fmt::format("the client CA file {} holds no certificate", ca_file));
  }
  return {};
}

std::expected<void, std::string> load_client_authorities(SSL_CTX* ctx, const std::string& ca_file) {
  if (auto loaded = load_authorities(ctx, ca_file, true); !loaded) return loaded;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (SSL_CTX_set_session_id_context(ctx, SESSION_ID_CONTEXT, sizeof SESSION_ID_CONTEXT - 1) != 1) {
    return std::unexpected(drain_library_errors());
  }
  return {};
}

std::string handshake_failure_reason(SSL* session, const boost::system::error_code& ec) {
  std::string reason = ec.message();
  const long verified = session ? SSL_get_verify_result(session) : X509_V_OK;
  if (verified != X509_V_OK) {
    reason += ": ";
    reason += X509_verify_cert_error_string(verified);
  }
  return reason;
}

}  // namespace kord::dbnet::tls
