// SET key value: inserts only when the key is absent.

#include "actions/actions.h"
#include "actions/arity.h"
#include "actions/logged_writes.h"
#include "actions/memory_gate.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

// A gate that refuses writes its own answer to con, so the bare returns keep it to one answer per
// query.
void set(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::exactly(args, 2), con)) return;
  if (!arity::accept_write(db, con)) return;
  if (!arity::accept_growth(con)) return;
  // The insert itself reports whether the key was absent, so no earlier lookup can go stale; a
  // second SET of "a" stores nothing and draws no number.
  const bool inserted =
      TableWriter(db, con).insert_if_absent(coredb::Data(args[0]), coredb::Data(args[1]));
  con.write_response(
      resp::Raw{inserted ? resp::responses::groups::OKAY : resp::responses::groups::OVERWRITE_ERR});
}

}  // namespace kord::actions
