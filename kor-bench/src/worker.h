#pragma once
// The connection each benchmark worker thread owns, and the three worker functions built on it.
//
// A worker writes one ready-made query packet, then reads until one whole response packet has
// arrived (found by its framing, see util.h) and discards it. Reading the whole answer, not
// just whatever the first receive returns, keeps the worker in step with the server: a large
// answer can never be mistaken for the next one, and unread answers can never pile up until
// both sides block on full socket buffers.
//
// Ownership: a BenchConnection owns its socket (closed on destruction) and its receive buffer,
// which is reused for every answer. Move-only; used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace korbench {

using Packet = std::vector<std::uint8_t>;

class BenchConnection {
 public:
  // Resolves `host` and tries each address in turn. The error text names the address.
  static std::expected<BenchConnection, std::string> open(const std::string& host,
                                                          std::uint16_t port);

  BenchConnection(BenchConnection&& other) noexcept;
  BenchConnection& operator=(BenchConnection&&) = delete;
  BenchConnection(const BenchConnection&) = delete;
  BenchConnection& operator=(const BenchConnection&) = delete;
  ~BenchConnection();

  // Writes the whole packet, then receives until one whole response packet is in; the answer
  // itself is not looked at. Errors: the OS text of a failed send or receive, "connection
  // reset" when the server closed the connection, or a framing complaint.
  std::expected<void, std::string> round_trip(const Packet& packet);

  // Shuts the socket down in both directions and closes it.
  std::expected<void, std::string> close();

 private:
  BenchConnection(int fd, std::string address);
  std::string failure(const char* what, int err) const;

  int fd_ = -1;
  std::string address_;       // host:port, for messages
  std::vector<char> buffer_;  // received bytes; grows only for answers above 1024 bytes
  std::size_t filled_ = 0;
};

// The worker functions given to every pool of the tool.
struct WorkerInit {
  std::string host;
  std::uint16_t port;
  std::expected<BenchConnection, std::string> operator()() const {
    return BenchConnection::open(host, port);
  }
};

struct WorkerLoop {
  std::expected<void, std::string> operator()(BenchConnection& conn, Packet&& packet) const {
    return conn.round_trip(packet);
  }
};

struct WorkerExit {
  std::expected<void, std::string> operator()(BenchConnection& conn) const { return conn.close(); }
};

}  // namespace korbench
