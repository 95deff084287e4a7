#pragma once
// Test helper: blocking I/O on the client end of a socket that talks to a server under test.
// Header-only, with no dependencies.

#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kord::testing {

// Bounds every blocking send and receive on `fd`, so that a server that never answers fails
// the test instead of hanging it.
inline void bound_blocking_calls(int fd, long seconds = 10) {
  timeval bound{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

// Sends all of `bytes`; false when the socket fails or times out first.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Receives `size` bytes, or fewer when the peer closes or the receive times out first.
inline std::string receive_exactly(int fd, std::size_t size) {
  std::string got(size, '\0');
  std::size_t at = 0;
  while (at < size) {
    auto n = ::recv(fd, got.data() + at, size - at, 0);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  got.resize(at);
  return got;
}

}  // namespace kord::testing
