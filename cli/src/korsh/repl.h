#pragma once
// The shell's session: connect, then one evaluation or the interactive loop.

#include <boost/asio/awaitable.hpp>

#include "korsh/argparse.h"

namespace korsh {

// Runs the whole session on the calling coroutine's executor and gives the exit status: 0
// after an orderly end, 1 after a start-up, line-editor, query or output failure (already
// reported on standard error). Every way out of the interactive loop saves the history and
// gives the terminal back.
boost::asio::awaitable<int> start_repl(ShellArgs args);

}  // namespace korsh
