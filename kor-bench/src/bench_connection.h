#pragma once
// The connection each benchmark worker opens: it writes one ready-made query packet, then reads
// until one whole response packet has arrived (found by its framing, see framer.h) and
// discards it. Reading the whole answer, not just whatever the first receive returns, keeps the
// worker in step with the server: a large answer can never be mistaken for the next one, and
// unread answers can never pile up until both sides block on full socket buffers.
//
// Ownership: a BenchConnection owns the client library's blocking connection (whose socket it
// writes the prepared packets to directly, past the library's query encoding) and its own
// receive buffer, which is reused for every answer. Move-only; used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framer.h"
#include "korclient/blocking_connection.h"

namespace korbench {

// A view of one ready-made query packet; the bytes belong to the run's packet list.
using Packet = std::span<const std::uint8_t>;

class BenchConnection {
 public:
  // Resolves `host` and tries each address in turn. The error text names the address.
  static std::expected<BenchConnection, std::string> open(const std::string& host,
                                                          std::uint16_t port);

  BenchConnection(BenchConnection&& other) noexcept = default;
  BenchConnection& operator=(BenchConnection&&) = delete;
  BenchConnection(const BenchConnection&) = delete;
  BenchConnection& operator=(const BenchConnection&) = delete;
  ~BenchConnection() = default;

  // Writes the whole packet, then receives until one whole response packet is in; the answer
  // itself is not looked at. Errors: the OS text of a failed send or receive, "connection
  // reset" when the server closed the connection, or a framing complaint.
  std::expected<void, std::string> round_trip(Packet packet);

  // The two halves of a round trip, for a thread that keeps several connections busy at once.
  // send_packet writes the whole packet; the socket stays blocking for writes, since a write
  // that waits only waits for the server to read, which needs nothing of this thread. take_answer
  // frames what has arrived and, if that is not yet a whole answer, receives; with `wait` it blocks
  // until one whole answer is in, without it it reads only what is there already. True once one
  // whole answer has been taken off the buffer, false when it is still incomplete. Errors as
  // round_trip.
  std::expected<void, std::string> send_packet(Packet packet);
  std::expected<bool, std::string> take_answer(bool wait);

  int native_handle() const { return fd(); }

  // Shuts the socket down in both directions and closes it.
  std::expected<void, std::string> close();

 private:
  BenchConnection(korclient::blocking::Connection conn, std::string address);
  std::string failure(const char* what, int err) const;
  int fd() const { return conn_->native_handle(); }

  std::optional<korclient::blocking::Connection> conn_;  // empty once closed
  std::string address_;                                  // host:port, for messages
  std::vector<char> buffer_;  // received bytes; grows only for answers above 1024 bytes
  std::size_t filled_ = 0;
  // Its place in the answer at the buffer's front, so that an answer arriving in many pieces
  // is walked once. It holds offsets only, so the buffer may grow under it.
  ResponseFramer framer_;
};

}  // namespace korbench
