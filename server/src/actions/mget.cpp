// MGET key...: an array with, per key, its value or nil.

#include "actions/actions.h"
#include "actions/arity.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void mget(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::at_least_one(args), con)) return;
  con.write_array_length(args.size());
  for (const std::string& key : args) {
    if (auto value = db.table().get(key)) {
      con.write_response(resp::BytesWrapper{*value});
    } else {
      con.write_response(resp::Raw{resp::responses::groups::NIL});
    }
  }
}

}  // namespace kord::actions
