#pragma once
// The shell's session: connect, then one evaluation or the interactive loop.

#include <boost/asio/awaitable.hpp>

#include "korsh/argparse.h"

namespace korsh {

// Runs the whole session on the calling coroutine's executor and gives the exit status: 0
// after an orderly end, 1 after a start-up or line-editor failure (already reported on
// standard error). An I/O error during a query ends the process from inside the query.
boost::asio::awaitable<int> start_repl(ShellArgs args);

}  // namespace korsh
