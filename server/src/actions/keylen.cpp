// KEYLEN key: the byte length of the stored value, or nil.

#include "actions/actions.h"
#include "actions/arity.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void keylen(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::exactly(args, 1), con)) return;
  if (auto value = db.table().get(args[0])) {
    con.write_response(resp::SizeInt{value->size()});
  } else {
    con.write_response(resp::Raw{resp::responses::groups::NIL});
  }
}

}  // namespace kord::actions
