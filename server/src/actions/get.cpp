// GET key: the stored value as a String, or nil.

#include "actions/actions.h"
#include "actions/arity.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void get(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::exactly(args, 1), con)) return;
  // The shared copy keeps the bytes alive after the shard lock is gone, so no lock is held
  // while the answer is written.
  if (auto value = db.table().get(args[0])) {
    con.write_response(resp::BytesWrapper{*value});
  } else {
    con.write_response(resp::Raw{resp::responses::groups::NIL});
  }
}

}  // namespace kord::actions
