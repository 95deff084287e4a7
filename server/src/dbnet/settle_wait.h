#pragma once
// Waiting, in a connection's task, until a settler (the write log, the replicas' tracker; see
// coredb/settler.h) has settled the position a held answer waits for.

#include <cstdint>
#include <functional>

#include "coredb/settler.h"
#include "dbnet/asio.h"

namespace kord::dbnet {

// Returns once `position` (held since `since`) is settled; the caller asks the settler how.
// The wait holds no thread: the settler's news is posted to the caller's executor.
asio::awaitable<void> wait_settled(coredb::Settler& settler, std::uint64_t position,
                                   coredb::Settler::Clock::time_point since);

// Runs `wake` on `executor` once `position` (held since `since`) is settled. The connections
// of one worker that wait on one settler like this are woken together: the settler is asked
// for one position at a time per worker (the lowest waited for; positions and times of one
// worker rise together), so it posts once per worker and settled round, not once per
// connection, and the worker is woken once. Call it from the worker's own thread, with the
// executor of that single-threaded worker. `single_answer`: the connection holds just one
// answer, as a client does that sends its next request only once it has the answer to the
// last (see single_answers_wait_here).
void wake_when_settled(coredb::Settler& settler, std::uint64_t position,
                       coredb::Settler::Clock::time_point since,
                       const asio::any_io_executor& executor, std::move_only_function<void()> wake,
                       bool single_answer);

// True while a connection of the calling worker thread that holds a single answer waits through
// wake_when_settled (until its wake has run).
bool single_answers_wait_here();

}  // namespace kord::dbnet
