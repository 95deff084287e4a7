#pragma once
// spawn_tracked: starts a task whose end another task can wait for.
//
// The returned Terminator sees its signal once the task has ended, however it ended (returned,
// threw, or was destroyed with the runtime). An exception that escapes the task ends it
// silently: a task's own failures are its to report. With a connected `stop` slot the task can
// be cancelled from outside: emitting on the slot's signal cancels whatever the task awaits.

#include "dbnet/asio.h"
#include "dbnet/terminator.h"

namespace kord::dbnet {

Terminator spawn_tracked(const asio::any_io_executor& executor, asio::awaitable<void> task,
                         asio::cancellation_slot stop = {});

}  // namespace kord::dbnet
