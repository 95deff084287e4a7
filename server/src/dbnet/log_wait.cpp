#include "dbnet/log_wait.h"

#include <utility>

namespace kord::dbnet {

asio::awaitable<bool> wait_for_log(writelog::WriteLog& log, std::uint64_t position) {
  switch (log.settled(position)) {
    case writelog::Settled::Durable:
      co_return true;
    case writelog::Settled::Failed:
      co_return false;
    case writelog::Settled::Pending:
      break;
  }
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&log, position](auto handler) {
        // Counted as work of the caller's executor until the completion has been posted.
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        log.when_settled(position, [handler = std::move(handler),
                                    executor = std::move(executor)](bool ok) mutable {
          asio::post(executor,
                     [handler = std::move(handler), ok]() mutable { std::move(handler)(ok); });
        });
      },
      asio::use_awaitable);
}

}  // namespace kord::dbnet
