#pragma once
// The pace of a periodic service: waits out one interval at a time and ends early at the
// shutdown signal.
//
// The watcher of the signal runs as its own task on the executor given at construction (the
// service's own worker), so it never overlaps the service; it shares the timer and the
// receiver with this object, so either may end first. A signal given while the service is
// busy between two waits is seen at the start of the next wait.
//
// Thread-safety: one service uses it from its own worker only.

#include <chrono>
#include <memory>

#include "dbnet/asio.h"
#include "dbnet/terminator.h"

namespace kord::services {

class IntervalTimer {
 public:
  IntervalTimer(const dbnet::asio::any_io_executor& executor, dbnet::Terminator terminator);

  // Waits `period` from now. False once the shutdown signal has been seen, whether before the
  // wait or during it: the service is to end.
  dbnet::asio::awaitable<bool> wait(std::chrono::seconds period);

 private:
  std::shared_ptr<dbnet::asio::steady_timer> timer_;
  std::shared_ptr<dbnet::Terminator> shutdown_;
};

}  // namespace kord::services
