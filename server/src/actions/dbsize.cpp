// DBSIZE: the number of entries, summed shard by shard.

#include "actions/actions.h"
#include "actions/arity.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void dbsize(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::exactly(args, 0), con)) return;
  con.write_response(resp::SizeInt{db.table().len()});
}

}  // namespace kord::actions
