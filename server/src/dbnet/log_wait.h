#pragma once
// Waiting, in a connection's task, until the write log has synced a log position.

#include <cstdint>

#include "dbnet/asio.h"
#include "writelog/writelog.h"

namespace kord::dbnet {

// True once the records up to `position` are on stable storage, false when their sync failed.
// The wait holds no thread: the flusher's completion is posted to the caller's executor.
asio::awaitable<bool> wait_for_log(writelog::WriteLog& log, std::uint64_t position);

}  // namespace kord::dbnet
