/*
 * Carries one query at a time over a blocking TCP socket and waits until its whole answer has
 * arrived. Opening resolves the host and hands the connected descriptor to the object, which owns
 * it until it is closed, moved from or destroyed. A round trip sends the packet, then alternates
 * between scanning and receiving; bytes left in the buffer, counted by filled_, carry over to the
 * next call. Failures come back as texts that name the address.
 */
#include "worker.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util.h"

namespace korbench {

namespace {

constexpr std::size_t RECEIVE_CHUNK = 1024;

std::string os_text(int err) { return std::strerror(err); }

}  // namespace

std::expected<BenchConnection, std::string> BenchConnection::open(const std::string& host,
                                                                  std::uint16_t port) {
  std::string address = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected("Cannot resolve " + address + ": " + ::gai_strerror(rc));
  }
  int last_error = 0;
  int fd = -1;
  // Addresses are tried in the resolver's order and the first that connects is kept; last_error
  // holds the latest failure for the message.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int r;
    do {
      r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r == 0) break;
    last_error = errno;
    ::close(fd);
    // Without this reset, a failure on the last address would pass the check after the loop as a
    // connection.
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    if (last_error == 0) return std::unexpected("Cannot resolve " + address + ": no addresses");
    return std::unexpected("Cannot connect to " + address + ": " + os_text(last_error));
  }
  // One packet is written per round trip, so there is nothing for Nagle's algorithm to merge.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return BenchConnection(fd, std::move(address));
}

BenchConnection::BenchConnection(int fd, std::string address)
    : fd_(fd), address_(std::move(address)), buffer_(RECEIVE_CHUNK) {}

// The source is left with -1, so its destructor closes nothing and the socket keeps a single
// owner.
BenchConnection::BenchConnection(BenchConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(std::move(other.address_)),
      buffer_(std::move(other.buffer_)),
      filled_(std::exchange(other.filled_, 0)) {}

BenchConnection::~BenchConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::string BenchConnection::failure(const char* what, int err) const {
  return std::string(what) + " " + address_ + " failed: " + os_text(err);
}

std::expected<void, std::string> BenchConnection::round_trip(const Packet& packet) {
  const auto* data = reinterpret_cast<const char*>(packet.data());
  std::size_t left = packet.size();
  while (left > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer return EPIPE instead of raising SIGPIPE, which
    // would end the process by default.
    ssize_t n = ::send(fd_, data, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("Sending to", errno));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  for (;;) {
    // Each pass scans from the start of the buffer, before any receive, because leftover bytes may
    // already hold a whole answer.
    FrameScan scan = scan_response(std::string_view(buffer_.data(), filled_));
    if (scan.status == FrameStatus::Complete) {
      // Bytes past this answer (none, for a server that answers one query at a time) stay
      // at the front for the next round trip.
      std::memmove(buffer_.data(), buffer_.data() + scan.length, filled_ - scan.length);
      filled_ -= scan.length;
      return {};
    }
    if (scan.status == FrameStatus::Malformed) {
      filled_ = 0;
      return std::unexpected("The server at " + address_ + " sent a malformed response");
    }
    // Keeps at least RECEIVE_CHUNK bytes free: with 700 of 1024 filled only 324 remain, so the
    // buffer doubles to 2048 and leaves 1348.
    if (buffer_.size() - filled_ < RECEIVE_CHUNK) buffer_.resize(buffer_.size() * 2);
    ssize_t n = ::recv(fd_, buffer_.data() + filled_, buffer_.size() - filled_, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("Receiving from", errno));
    }
    if (n == 0) return std::unexpected("The server at " + address_ + " closed the connection");
    filled_ += static_cast<std::size_t>(n);
  }
}

std::expected<void, std::string> BenchConnection::close() {
  if (fd_ < 0) return {};
  // Cleared before the calls below, so neither a second close nor the destructor can close a
  // descriptor number that may have been reused.
  int fd = std::exchange(fd_, -1);
  // A peer that has already gone makes shutdown fail with ENOTCONN; the socket is closed
  // either way, and there is nothing left to send on it.
  ::shutdown(fd, SHUT_RDWR);
  if (::close(fd) < 0 && errno != EINTR) return std::unexpected(failure("Closing", errno));
  return {};
}

}  // namespace korbench
