#pragma once
// The server-wide shutdown signal and its per-task receiver.
//
// A signal carries no data and is given exactly once: when the last share of its sender is
// released, the underlying channel is closed and every receiver sees the closing, also one that
// starts waiting later. The same pair serves as a listener's completion channel, whose receiver
// learns that every connection (each holding a sender share) is gone.
//
// Thread-safety: senders may be copied and released on any thread at the same time. A
// Terminator belongs to one task (it is not to be used from two threads at once).

#include <memory>

#include "dbnet/asio.h"

namespace kord::dbnet {

using SignalChannel = asio::experimental::concurrent_channel<void(error_code)>;

class Terminator {
 public:
  explicit Terminator(std::shared_ptr<SignalChannel> channel) : channel_(std::move(channel)) {}

  // True once receive_signal has seen the signal; never reset.
  bool terminated() const { return terminated_; }

  // Completes once the signal has been given (at once when this receiver saw it before). When
  // the wait is cancelled instead (per-operation or through the awaiting coroutine), it
  // returns without setting terminated().
  asio::awaitable<void> receive_signal();

 private:
  std::shared_ptr<SignalChannel> channel_;
  bool terminated_ = false;
};

// One share of a signal. Copies share the same token; the signal is given when the token's
// last share is released (or destroyed).
class SignalSender {
 public:
  // A new signal whose channel reports on `executor`, with this one share.
  static SignalSender create(const asio::any_io_executor& executor);

  SignalSender() = default;  // a released share

  bool held() const { return token_ != nullptr; }
  // A new receiver of this signal. Precondition: held().
  Terminator subscribe() const;
  // Drops this share; gives the signal when it was the last one.
  void release() noexcept { token_.reset(); }

 private:
  struct Token;
  explicit SignalSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
  std::shared_ptr<Token> token_;
};

}  // namespace kord::dbnet
