#pragma once
// Waiting, in a connection's task, until the write log has synced a log position.

#include <cstdint>
#include <functional>

#include "dbnet/asio.h"
#include "writelog/writelog.h"

namespace kord::dbnet {

// True once the records up to `position` are on stable storage, false when their sync failed.
// The wait holds no thread: the flusher's completion is posted to the caller's executor.
asio::awaitable<bool> wait_for_log(writelog::WriteLog& log, std::uint64_t position);

// Runs `wake` on `executor` once the records up to `position` are settled (synced or failed;
// the caller asks the log which). The connections of one worker that wait like this are woken
// together: the log posts once per worker and settled round, not once per connection, so the
// flusher is back at its next round sooner and the worker is woken once. Call it from the
// worker's own thread, with the executor of that single-threaded worker. `single_answer`: the
// connection holds just one answer, as a client does that sends its next request only once it
// has the answer to the last (see single_answers_wait_here).
void wake_when_settled(writelog::WriteLog& log, std::uint64_t position,
                       const asio::any_io_executor& executor, std::move_only_function<void()> wake,
                       bool single_answer);

// True while a connection of the calling worker thread that holds a single answer waits through
// wake_when_settled (until its wake has run).
bool single_answers_wait_here();

}  // namespace kord::dbnet
