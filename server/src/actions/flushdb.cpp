// FLUSHDB: empties the table shard by shard (writers landing in a cleared shard survive); with
// the write log on, every shard at one moment, so that the log can replay it.

#include "actions/actions.h"
#include "actions/arity.h"
#include "actions/logged_writes.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void flushdb(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::exactly(args, 0), con)) return;
  if (!arity::accept_write(db, con)) return;
  TableWriter(db, con).clear();
  con.write_response(resp::Raw{resp::responses::groups::OKAY});
}

}  // namespace kord::actions
