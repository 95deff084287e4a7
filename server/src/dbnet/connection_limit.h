#pragma once
// ConnectionLimit: the counting semaphore that bounds the live connections of all listeners
// together (maxcon permits).
//
// A listener takes a permit before each accept (`acquire`, waiting while none is free); the
// permit then belongs to the accepted connection and is added back by its handler's destructor
// (`release`), or by the listener when the accept gives up. Held through a shared_ptr by
// the listeners and every handler, so a handler destroyed late (when the runtime is torn down)
// still has a semaphore to return its permit to.
//
// Thread-safety: acquire and release may be called from any threads at the same time.

#include <cstdint>

#include "dbnet/asio.h"

namespace kord::dbnet {

class ConnectionLimit {
 public:
  ConnectionLimit(const asio::any_io_executor& executor, std::uint64_t permits);
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  // Takes one permit; true when taken, false when the wait was cancelled (no permit taken).
  asio::awaitable<bool> acquire();
  // Adds one permit back. Precondition: it was taken with acquire.
  void release() noexcept;

 private:
  // Each taken permit is one element buffered in the channel; a full buffer makes acquire
  // wait, and removing an element lets one waiting acquire in.
  asio::experimental::concurrent_channel<void(error_code)> taken_;
};

}  // namespace kord::dbnet
