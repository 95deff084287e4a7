/*
 * Opens, accepts and connects the link's TCP sockets and moves bytes over them. The waits happen
 * in poll(), which watches a stop eventfd next to the socket; sends and reads pass MSG_DONTWAIT,
 * so they return at once even on a blocking socket. A written eventfd stays readable, as nothing
 * here reads it, so it also ends waits that begin later. Errors come back as text, with "stopped"
 * marking a stop.
 */
#include "replication/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kord::replication::link {
namespace {

std::string os_error(int err) { return std::strerror(err); }

// Returns the length for the family in use, which bind() and connect() need. The port is converted
// here, but the address bytes are copied as they are, so HostAddr has to hold them in network
// order.
socklen_t to_sockaddr(const config::HostPort& at, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (at.host.family() == config::HostAddr::Family::V4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(at.port);
    std::memcpy(&sa->sin_addr, at.host.bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(at.port);
  std::memcpy(&sa->sin6_addr, at.host.bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

std::string peer_text(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
}

// The old flags are read first so that adding O_NONBLOCK keeps them.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number, which a
  // later open may reuse.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::string address_text(const config::HostPort& at) {
  if (at.host.family() == config::HostAddr::Family::V6) {
    return fmt::format("[{}]:{}", at.host.to_string(), at.port);
  }
  return fmt::format("{}:{}", at.host.to_string(), at.port);
}

bool is_loopback(const config::HostAddr& host) {
  const auto& b = host.bytes();
  if (host.family() == config::HostAddr::Family::V4) return b[0] == 127;
  static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), MAPPED, 12) == 0) return b[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

std::expected<Fd, std::string> make_eventfd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  return Fd(fd);
}

void wake(int eventfd) {
  const std::uint64_t one = 1;
  // An eventfd adds the 8 bytes written to its counter. If the counter is full the write fails,
  // but then the eventfd is readable already, so the result can be ignored.
  [[maybe_unused]] auto n = ::write(eventfd, &one, sizeof one);
}

std::expected<Fd, std::string> listen_on(const config::HostPort& at, std::uint16_t& bound) {
  sockaddr_storage sa;
  const socklen_t len = to_sockaddr(at, sa);
  Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return std::unexpected(os_error(errno));
  }
  sockaddr_storage got;
  socklen_t got_len = sizeof got;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &got_len);
  bound = ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  // A connection can vanish between poll() and accept4(); a blocking accept would then wait for
  // the next one without watching `stop`.
  set_nonblocking(fd.get());
  return fd;
}

std::expected<std::optional<Fd>, std::string> accept_one(int listener, int stop,
                                                         std::string& peer) {
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (p[1].revents != 0) return std::nullopt;
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // The peer may have gone before we took it, or descriptors may be short for a moment.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      // The untaken connection keeps the listener readable, so going straight back to the poll
      // above would spin. This waits up to 100 ms on the stop entry alone.
      if (errno == EMFILE || errno == ENFILE) {
        ::poll(p + 1, 1, 100);
        continue;
      }
      return std::unexpected(os_error(errno));
    }
    set_nodelay(fd);
    peer = peer_text(sa);
    return Fd(fd);
  }
}

std::expected<Fd, std::string> connect_to(const config::HostPort& at,
                                          std::chrono::milliseconds timeout, int stop) {
  sockaddr_storage sa;
  const socklen_t len = to_sockaddr(at, sa);
  Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(os_error(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error(errno));
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {stop, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(timeout.count()));
    if (n == 0) return std::unexpected(std::string("timed out"));
    if (n < 0) return std::unexpected(os_error(errno));
    if (p[1].revents != 0) return std::unexpected(std::string("stopped"));
    // POLLOUT says only that the attempt is over. SO_ERROR tells how: 0 when connected,
    // ECONNREFUSED when the peer refused.
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) return std::unexpected(os_error(err));
  }
  set_nodelay(fd.get());
  return fd;
}

Wait wait_readable(int fd, int stop, std::chrono::milliseconds timeout, int also,
                   bool* also_ready) {
  pollfd p[3] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}, {also, POLLIN, 0}};
  const nfds_t n = also >= 0 ? 3 : 2;
  int got;
  do {
    got = ::poll(p, n, static_cast<int>(timeout.count()));
  } while (got < 0 && errno == EINTR);
  if (also_ready != nullptr) *also_ready = n == 3 && p[2].revents != 0;
  if (got <= 0) return Wait::Timeout;
  // Stop is looked at before `fd`, so a peer that keeps sending cannot hold off a shutdown.
  if (p[1].revents != 0) return Wait::Stopped;
  if (p[0].revents != 0) return Wait::Ready;
  return Wait::Timeout;  // only `also` woke
}

// Tries to send first and polls only when the socket takes no more. The timeout starts afresh at
// each poll, so it limits how long the peer may take nothing, not the whole transfer.
std::expected<void, std::string> send_all(int fd, std::span<const char> bytes,
                                          std::chrono::milliseconds timeout, int stop) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; SIGPIPE would by default end
    // the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(os_error(errno));
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
    int got = ::poll(p, 2, static_cast<int>(timeout.count()));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) {
      return std::unexpected(fmt::format("the peer took nothing for {} s", timeout.count() / 1000));
    }
    if (got < 0) return std::unexpected(os_error(errno));
    if (p[1].revents != 0) return std::unexpected(std::string("stopped"));
  }
  return {};
}

std::expected<std::size_t, std::string> read_some(int fd, std::vector<char>& in,
                                                  std::size_t max) {
  const std::size_t at = in.size();
  // Grows the buffer first, then cuts it to what arrived: with 100 bytes held, a max of 4096 and
  // 20 received, it goes to 4196 and then 120. On an error or a closed peer it returns to its old
  // size, so bytes read earlier are kept.
  in.resize(at + max);
  ssize_t n;
  do {
    n = ::recv(fd, in.data() + at, max, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    in.resize(at);
    if (errno == EAGAIN) return std::unexpected(std::string("nothing to read"));
    return std::unexpected(os_error(errno));
  }
  in.resize(at + static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

}  // namespace kord::replication::link
