#pragma once
// The one way the pool library ends the program: a failure that cannot be handed back to a
// caller (a destructor joining a failed worker, a thread the system refused to create).
//
// `fatal` flushes standard output, writes the message and a newline to standard error and ends
// the process with status 1 without running static destructors: other worker threads may still
// be running, and tearing down process-wide objects under them would be unsafe.

#include <string_view>

namespace workpool {

[[noreturn]] void fatal(std::string_view message);

}  // namespace workpool
