#pragma once
// For kor-bench's tests and benchmarks: a TCP listener on a free port of 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace korbench::testing {

// The listening socket (socket type flags such as SOCK_NONBLOCK added to SOCK_CLOEXEC), with the
// port the system chose written to `port`.
inline int listen_on_loopback(int flags, int backlog, std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  ::listen(listener, backlog);
  return listener;
}

}  // namespace korbench::testing
