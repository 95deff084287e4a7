#pragma once
// The entry point that runs one parsed query against the database and writes its response.
//
// `execute_query` writes one whole response packet into the connection's output and marks its
// end with exactly one `flush_output`:
//   Single     "*1\n", then the one element answered by `execute_simple`.
//   Pipelined  '*', the element count, LF, then each element answered in order exactly as
//              `execute_simple` answers a lone one (so a batch of m queries gets one packet of
//              m answers).
// Every data or argument problem is answered with a response code; nothing here fails.
//
// Thread-safety: as the actions (actions/actions.h); the connection belongs to the caller's
// task alone.

#include "coredb/coredb.h"
#include "protocol/query.h"
#include "resp/output.h"

namespace kord::queryengine {

void execute_query(const coredb::CoreDB& db, protocol::Query&& query,
                   resp::ProtocolConnectionExt& con);

// Answers one element, with the packet header already written: "!1\n7\n" when it is not a flat
// array, "!1\n4\n" when the flat array is empty, "!14\nUnknown action\n" when the first item
// names no action (matched after ASCII upper-casing in place), else the action's answer with
// the remaining items as its arguments.
void execute_simple(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con,
                    protocol::Element&& element);

}  // namespace kord::queryengine
