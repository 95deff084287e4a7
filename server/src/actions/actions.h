#pragma once
// The key/value actions that the dispatcher runs by name.
//
// Every action has the same shape: it receives the database handle, the connection's output
// side and its arguments (the query's items after the action name), and writes exactly one
// element after the packet header that the caller has already written. Data and argument
// problems are answered with response codes, never raised; writes into the connection cannot
// fail, so actions return nothing.
//
// Arguments: owned by the action for the duration of the call (it may move out of them or
// change them). Keys and values are stored as coredb::Data holding the argument's bytes.
//
// Order of checks: arity first ("!1\n3\n"), then, for actions that write the table, the
// poisoned flag or a write log that cannot sync ("!1\n5\n", nothing touched). Writes go
// through TableWriter (logged_writes.h), which logs what took effect when the log is on. No table lock is held while writing the answer.
//
// Thread-safety: any number of connections may run actions on the same handle at once; each
// table operation takes its own shard lock, so multi-key actions are not atomic as a whole.

#include <span>
#include <string>

#include "coredb/coredb.h"
#include "resp/output.h"

namespace kord::actions {

using Args = std::span<std::string>;

// Single-key and table actions.
void get(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void set(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void update(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void keylen(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void del(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void exists(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void heya(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void dbsize(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void flushdb(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void lskeys(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);

// Multi-key actions: one answer item per key, or a count over pairs.
void mget(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void pop(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void mset(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void mupdate(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void uset(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);

// Strong actions: every key is checked before anything is written, so against their own
// failure condition they write all or nothing unless another client races them.
void sset(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void supdate(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);
void sdel(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args);

}  // namespace kord::actions
