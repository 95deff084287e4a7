#include "dbnet/terminator.h"

#include <cstdlib>
#include <cstdio>

namespace kord::dbnet {

struct SignalSender::Token {
  explicit Token(std::shared_ptr<SignalChannel> ch) : channel(std::move(ch)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  // Closing is what gives the signal: every pending and later receive completes with
  // channel_closed. Nothing is ever sent.
  ~Token() { channel->close(); }
  std::shared_ptr<SignalChannel> channel;
};

SignalSender SignalSender::create(const asio::any_io_executor& executor) {
  return SignalSender(std::make_shared<Token>(std::make_shared<SignalChannel>(executor, 1)));
}

Terminator SignalSender::subscribe() const {
  if (!token_) {
    std::fputs("SignalSender::subscribe called on a released sender\n", stderr);
    std::abort();
  }
  return Terminator(token_->channel);
}

asio::awaitable<void> Terminator::receive_signal() {
  if (terminated_) co_return;
  auto [ec] = co_await channel_->async_receive(AS_RESULT);
  // A received value would count like the closing, but none is ever sent; a cancelled wait
  // (channel_cancelled, operation_aborted) is not the signal.
  if (!ec || ec == asio::experimental::error::channel_closed) terminated_ = true;
}

}  // namespace kord::dbnet
