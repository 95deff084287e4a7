#pragma once
// BlockingJob: the part of an action's answer that has to wait for the disk.
//
// An action that needs blocking work (MKSNAP) does not do it on the connection's worker
// thread, where it would stall every other client of that thread. It hands back a job
// instead; the connection runs the job once on the runtime's blocking pool, waits for it
// without holding its thread, and then writes the element the job returned.
//
// The job owns everything it uses (a database handle clone, its arguments) and returns a
// prepared response group, which lives for the whole process.

#include <functional>
#include <string_view>

namespace kord::admin {

using BlockingJob = std::move_only_function<std::string_view()>;

}  // namespace kord::admin
