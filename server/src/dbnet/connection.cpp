#include "dbnet/connection.h"

#include <boost/asio/ssl/error.hpp>

namespace kord::dbnet::connection {

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::dbnet::connection");
  return logger;
}

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

asio::awaitable<void> watch_for_shutdown(std::shared_ptr<IdleWait> idle) {
  co_await idle->terminator.receive_signal();
  if (idle->terminator.terminated() && idle->waiting) {
    idle->wait_cancel.emit(asio::cancellation_type::terminal);
  }
}

}  // namespace kord::dbnet::connection
