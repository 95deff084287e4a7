#pragma once
// The fence between writes and a change of role at run time.
//
// A write action passes the gate (actions/arity.h) and then changes the table, all on one
// thread without suspending. When the role controller closes writes (the server steps down),
// writes that passed the gate just before must not change the table after the controller
// goes on (it notes the last number issued and asks the new primary to resume from there). So
// on a server whose role may change, each write marks itself under way on its thread's own
// cache line (enter) and checks the role once more after marking; closing sets the role and
// then waits until no thread has a write marked. Both sides use sequentially consistent
// operations, so at least one of them sees the other: a write either sees writes closed, or
// the closer sees it under way and waits for it. A server whose role never changes skips all
// of this.
//
// Thread-safety: enter and leave from the thread that runs the write; close_writes and
// open_writes from one thread at a time (the role controller's).

#include <chrono>

#include "coredb/coredb.h"

namespace kord::coredb::write_fence {

// Marks a write under way on this thread, then checks the role again: false (nothing marked)
// when writes were closed meanwhile. Only for a server whose role may change.
bool enter(const CoreDB& db);
// Ends the write this thread marked, if any (the dispatcher calls it after every action).
void leave();

// Sets `role` (not Primary), waits until every write under way has ended (at most `bound`,
// then goes on with an error logged: an action never takes that long) and notes the time.
// Returns false when the bound was hit.
bool close_writes(const CoreDB& db, WriteRole role,
                  std::chrono::milliseconds bound = std::chrono::seconds(10));
// A planned switch: sets WriteRole::Paused and waits as close_writes does (false when the bound
// was hit), but notes no closing time, so that answers already held for replicas settle as on
// a primary. open_writes ends the pause; close_writes may follow it.
bool pause_writes(const CoreDB& db, std::chrono::milliseconds bound = std::chrono::seconds(10));
// Writes are accepted from now on.
void open_writes(const CoreDB& db);

}  // namespace kord::coredb::write_fence
