#include "bench_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "framer.h"

namespace korbench {

namespace {

constexpr std::size_t RECEIVE_CHUNK = 1024;

}  // namespace

std::expected<BenchConnection, std::string> BenchConnection::open(const std::string& host,
                                                                  std::uint16_t port) {
  std::string address = host + ":" + std::to_string(port);
  auto conn = korclient::blocking::Connection::connect(host, port);
  if (!conn) {
    if (conn.error() == korclient::make_error_code(korclient::ClientErrc::NoAddresses)) {
      return std::unexpected("Cannot resolve " + address + ": " + conn.error().message());
    }
    return std::unexpected("Cannot connect to " + address + ": " + conn.error().message());
  }
  // One packet is written per round trip, so there is nothing for Nagle's algorithm to merge.
  int one = 1;
  ::setsockopt(conn->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return BenchConnection(std::move(*conn), std::move(address));
}

BenchConnection::BenchConnection(korclient::blocking::Connection conn, std::string address)
    : conn_(std::move(conn)), address_(std::move(address)), buffer_(RECEIVE_CHUNK) {}

std::string BenchConnection::failure(const char* what, int err) const {
  return std::string(what) + " " + address_ + " failed: " + std::strerror(err);
}

std::expected<void, std::string> BenchConnection::round_trip(Packet packet) {
  auto sent = send_packet(packet);
  if (!sent) return sent;
  auto taken = take_answer(true);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return {};
}

std::expected<void, std::string> BenchConnection::send_packet(Packet packet) {
  const auto* data = reinterpret_cast<const char*>(packet.data());
  std::size_t left = packet.size();
  while (left > 0) {
    ssize_t n = ::send(fd(), data, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("Sending to", errno));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<bool, std::string> BenchConnection::take_answer(bool wait) {
  for (;;) {
    FrameScan scan = framer_.scan(std::string_view(buffer_.data(), filled_));
    if (scan.status == FrameStatus::Complete) {
      // Bytes past this answer (none, for a server that answers one query at a time) stay
      // at the front for the next round trip.
      std::memmove(buffer_.data(), buffer_.data() + scan.length, filled_ - scan.length);
      filled_ -= scan.length;
      return true;
    }
    if (scan.status == FrameStatus::Malformed) {
      filled_ = 0;
      return std::unexpected("The server at " + address_ + " sent a malformed response");
    }
    if (buffer_.size() - filled_ < RECEIVE_CHUNK) buffer_.resize(buffer_.size() * 2);
    ssize_t n =
        ::recv(fd(), buffer_.data() + filled_, buffer_.size() - filled_, wait ? 0 : MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      return std::unexpected(failure("Receiving from", errno));
    }
    if (n == 0) return std::unexpected("The server at " + address_ + " closed the connection");
    filled_ += static_cast<std::size_t>(n);
  }
}

std::expected<void, std::string> BenchConnection::close() {
  if (!conn_) return {};
  // A peer that has already gone makes shutdown fail with ENOTCONN; the socket is closed
  // either way (by the connection), and there is nothing left to send on it.
  ::shutdown(fd(), SHUT_RDWR);
  conn_.reset();
  return {};
}

}  // namespace korbench
