/*
 * Opens a TCP socket to the first address that accepts, then sends a query and reads until one
 * complete response can be taken from the receive buffer. Calls block the thread and are repeated
 * when a signal interrupts them. Bytes past the first response stay buffered for the next query,
 * so the buffer moves together with the descriptor.
 */
#include "korclient/blocking_connection.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace korclient::blocking {
namespace {

// Upper limit for a single recv, even when more space is free; a 2500-byte answer takes at least
// three calls.
constexpr std::size_t RECV_CHUNK = 1024;

// Must run right after the failing call, because any later library call may overwrite errno.
std::error_code last_os_error() { return {errno, std::system_category()}; }

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

std::expected<Connection, std::error_code> Connection::connect(const std::string& host,
                                                               std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw); rc != 0) {
    // EAI_SYSTEM means the real cause is in errno. The other resolver codes are not errno values,
    // so they all become NoAddresses.
    if (rc == EAI_SYSTEM) return std::unexpected(last_os_error());
    return std::unexpected(make_error_code(ClientErrc::NoAddresses));
  }
  // Ownership is taken only after success, since a failed lookup gives no list to free. From here
  // every return releases it.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  std::error_code last = make_error_code(ClientErrc::NoAddresses);
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = last_os_error();
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Connection(fd);
    // Saved before the close, which could change errno.
    last = last_os_error();
    ::close(fd);
  }
  return std::unexpected(last);
}

// The source is left with descriptor -1, which its destructor skips, so the socket is closed
// exactly once.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check a self-move would close the connection's own socket.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code Connection::send_all(const Query& query) {
  // The pieces go out in one gathered send: separate small sends would stall on Nagle's
  // algorithm against the server's delayed acknowledgement.
  if (query.arg_count() == 0) return make_error_code(ClientErrc::ZeroLengthQuery);
  const PacketPieces packet(query);
  // The array size must match the number of views in PacketPieces, as the loop below indexes both.
  iovec pieces[5];
  const std::size_t count = std::size(pieces);
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i] = {const_cast<char*>(packet.views()[i].data()), packet.views()[i].size()};
  }
  std::size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = pieces + first;
    msg.msg_iovlen = count - first;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // Skip what went out; a partial send resumes inside the piece it stopped in.
    auto left = static_cast<std::size_t>(sent);
    while (first < count && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    // For lengths 6, 4 and 10 with 8 bytes sent, the first piece is skipped, leaving 2; the second
    // then starts 2 bytes in with 2 to go. Empty pieces are skipped too, since 0 >= 0, so they
    // cannot keep the loop running.
    if (first < count) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return {};
}

std::expected<Response, std::error_code> Connection::run_simple_query(const Query& query) {
  if (auto ec = send_all(query)) return std::unexpected(ec);
  while (true) {
    // Bytes left over from an earlier packet may already hold the answer.
    if (buffer_.size() > 0) {
      if (auto response = take_response(buffer_)) return std::move(*response);
    }
    std::span<char> space = buffer_.free_space();
    const ssize_t got = ::recv(fd_, space.data(), std::min(space.size(), RECV_CHUNK), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // Zero means the peer closed, even halfway through an answer. The space passed to recv must
    // not be empty, because a zero-length read also returns 0.
    if (got == 0) return std::unexpected(make_error_code(ClientErrc::ConnectionReset));
    buffer_.commit(static_cast<std::size_t>(got));
  }
}

}  // namespace korclient::blocking
