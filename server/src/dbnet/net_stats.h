#pragma once
// NetStats: process-wide counts of client connections, for the metrics endpoint.
//
// Each count changes once per connection (never per query), so plain relaxed atomics cost
// nothing that matters; a reader sees each count exactly or slightly behind.
//
// Thread-safety: any thread.

#include <atomic>
#include <cstdint>

namespace kord::dbnet {

struct NetStats {
  std::atomic<std::uint64_t> accepted{0};  // connection handlers built (plain and TLS)
  std::atomic<std::uint64_t> ended{0};     // connection handlers gone
  std::atomic<std::uint64_t> tls_handshake_failures{0};
  // Times a client was waiting to be accepted while every maxcon permit was taken: the server
  // refuses no one, it accepts the client once a connection has ended.
  std::atomic<std::uint64_t> limit_waits{0};
};

NetStats& net_stats();

}  // namespace kord::dbnet
