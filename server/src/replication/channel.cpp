#include "replication/channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "dbnet/tls_profile.h"

namespace kord::replication::link {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits until `fd` has `events`, `stop` is written or the time is up.
enum class Polled { Ready, Timeout, Stopped, Failed };
Polled poll_for(int fd, short events, int stop, milliseconds timeout) {
  pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
  int got;
  do {
    got = ::poll(p, 2, static_cast<int>(std::max<milliseconds::rep>(timeout.count(), 0)));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Polled::Failed;
  if (got == 0) return Polled::Timeout;
  if (p[1].revents != 0) return Polled::Stopped;
  return Polled::Ready;
}

// The poll events a library call that did not finish waits for; 0 for a real failure.
short wanted_events(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ) return POLLIN;
  if (ssl_error == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}

// Why a library call failed: the library's queue, the OS error, or the peer's leaving; for a
// refused certificate also the verification result.
std::string failure(SSL* ssl, int ssl_error, int os_error) {
  // After a fatal error the session must send nothing more, not even close_notify.
  SSL_set_quiet_shutdown(ssl, 1);
  std::string reason;
  if (ssl_error == SSL_ERROR_SSL) {
    reason = dbnet::tls::drain_library_errors();
  } else if (ssl_error == SSL_ERROR_SYSCALL && os_error != 0) {
    reason = std::strerror(os_error);
    ERR_clear_error();
  } else {
    reason = "the peer closed the connection";
    ERR_clear_error();
  }
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    reason += ": ";
    reason += X509_verify_cert_error_string(verified);
  }
  return reason;
}

// The peer's address in the form the certificate check compares (4 or 16 bytes).
bool expect_address(SSL* ssl, const config::HostAddr& peer) {
  const auto& bytes = peer.bytes();
  const std::size_t size = peer.family() == config::HostAddr::Family::V4 ? 4 : 16;
  return X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), bytes.data(), size) == 1;
}

// "5 s", "0.3 s".
std::string seconds_text(milliseconds t) {
  return fmt::format("{:g} s", static_cast<double>(t.count()) / 1000.0);
}

}  // namespace

Channel::~Channel() { close_session(); }

Channel::Channel(Channel&& other) noexcept
    : sock_(std::move(other.sock_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    close_session();
    sock_ = std::move(other.sock_);
    ssl_ = std::exchange(other.ssl_, nullptr);
  }
  return *this;
}

void Channel::close_session() {
  if (ssl_ == nullptr) return;
  // One attempt at close_notify, never waited for: the peer treats a bare close as an end too.
  if (sock_ && SSL_is_init_finished(ssl_) == 1) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ssl_ = nullptr;
  ERR_clear_error();
}

std::expected<Channel, std::string> Channel::accept_tls(Fd sock, SSL_CTX* ctx,
                                                        milliseconds timeout, int stop) {
  return handshake(std::move(sock), ctx, true, nullptr, timeout, stop);
}

std::expected<Channel, std::string> Channel::connect_tls(Fd sock, SSL_CTX* ctx,
                                                         const config::HostAddr& peer,
                                                         milliseconds timeout, int stop) {
  return handshake(std::move(sock), ctx, false, &peer, timeout, stop);
}

std::expected<Channel, std::string> Channel::handshake(Fd sock, SSL_CTX* ctx, bool server,
                                                       const config::HostAddr* peer,
                                                       milliseconds timeout, int stop) {
  // Every wait is a poll: a socket that blocked would let a silent peer hold the library's read
  // (an accepted socket does not inherit the listener's non-blocking mode).
  const int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return std::unexpected(dbnet::tls::drain_library_errors());
  // Owned by the channel from here on, so that every early return frees it.
  Channel channel(std::move(sock), ssl);
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_set_fd(ssl, channel.fd()) != 1) {
    return std::unexpected(dbnet::tls::drain_library_errors());
  }
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    if (!expect_address(ssl, *peer)) return std::unexpected(dbnet::tls::drain_library_errors());
    SSL_set_connect_state(ssl);
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl);
    if (r == 1) return channel;
    const int os_error = errno;
    const int err = SSL_get_error(ssl, r);
    const short events = wanted_events(err);
    if (events == 0) return std::unexpected(failure(ssl, err, os_error));
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    const auto limit = "no handshake within " + seconds_text(timeout);
    if (left.count() <= 0) return std::unexpected(limit);
    switch (poll_for(channel.fd(), events, stop, left)) {
      case Polled::Ready: break;
      case Polled::Timeout: return std::unexpected(limit);
      case Polled::Stopped: return std::unexpected(std::string("stopped"));
      case Polled::Failed: return std::unexpected(std::string(std::strerror(errno)));
    }
  }
}

Wait Channel::wait_readable(int stop, milliseconds timeout, int also, bool* also_ready) {
  // Decrypted bytes the socket no longer shows are readable now. Only those: a partial record
  // in the library's buffer (SSL_has_pending) would make every wait return at once, and a
  // peer that trickles would have the owner spin. Without read-ahead the library never reads
  // past the record it is on, so nothing else waits in it unseen.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
    const Wait w = link::wait_readable(sock_.get(), stop, milliseconds(0), also, also_ready);
    return w == Wait::Stopped ? w : Wait::Ready;
  }
  return link::wait_readable(sock_.get(), stop, timeout, also, also_ready);
}

std::expected<void, std::string> Channel::send_all(std::span<const char> bytes,
                                                   milliseconds timeout, int stop) {
  if (ssl_ == nullptr) return link::send_all(sock_.get(), bytes, timeout, stop);
  while (!bytes.empty()) {
    ERR_clear_error();
    errno = 0;
    std::size_t sent = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent) == 1) {
      bytes = bytes.subspan(sent);
      continue;
    }
    const int os_error = errno;
    const int err = SSL_get_error(ssl_, 0);
    const short events = wanted_events(err);
    if (events == 0) return std::unexpected(failure(ssl_, err, os_error));
    switch (poll_for(sock_.get(), events, stop, timeout)) {
      case Polled::Ready: break;
      case Polled::Timeout:
        return std::unexpected(
            fmt::format("the peer took nothing for {} s", timeout.count() / 1000));
      case Polled::Stopped: return std::unexpected(std::string("stopped"));
      case Polled::Failed: return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  return {};
}

std::expected<std::size_t, std::string> Channel::read_some(std::vector<char>& in,
                                                           std::size_t max) {
  if (ssl_ == nullptr) return link::read_some(sock_.get(), in, max);
  const std::size_t at = in.size();
  in.resize(at + max);
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  const int ok = SSL_read_ex(ssl_, in.data() + at, max, &got);
  const int os_error = errno;
  in.resize(at + (ok == 1 ? got : 0));
  if (ok == 1) return got;
  const int err = SSL_get_error(ssl_, 0);
  if (wanted_events(err) != 0) return std::unexpected(std::string("nothing to read"));
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (err == SSL_ERROR_SYSCALL && os_error == 0) return 0;
  return std::unexpected(failure(ssl_, err, os_error));
}

}  // namespace kord::replication::link
