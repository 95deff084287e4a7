// UPDATE key value: replaces the value of an existing key; never creates one.

#include "actions/actions.h"
#include "actions/arity.h"
#include "actions/logged_writes.h"
#include "actions/memory_gate.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void update(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::exactly(args, 2), con)) return;
  if (!arity::accept_write(db, con)) return;
  if (!arity::accept_updates(db, con, args)) return;
  const bool updated =
      TableWriter(db, con).update_if_present(coredb::Data(args[0]), coredb::Data(args[1]));
  con.write_response(
      resp::Raw{updated ? resp::responses::groups::OKAY : resp::responses::groups::NIL});
}

}  // namespace kord::actions
